// The local descriptor table of an address space: modify_ldt reads it and
// replaces it entry by entry, a new table each time, so that processors
// still using the old one keep a consistent table until they switch.
#include <asm/entry.h>
#include <asm/ldt.h>
#include <asm/ptrace.h>
#include <korva/errno.h>
#include <korva/mm_types.h>
#include <korva/mutex.h>
#include <korva/preempt.h>
#include <korva/rwlock.h>
#include <korva/slab.h>
#include <korva/smp.h>
#include <korva/smp_call.h>
#include <korva/string.h>
#include <korva/uaccess.h>

namespace {
constexpr unsigned long PAGE_SIZE_LDT = 4096;

// INTERIM (docs/interim.md): the LDT half of an address space's context,
// one for the whole machine until address spaces exist.
struct ldt_context {
	ldt_struct *ldt;
	rw_semaphore ldt_usr_sem;
	mutex lock;
};
ldt_context init_ldt_context = {nullptr, __RWSEM_INITIALIZER(init_ldt_context.ldt_usr_sem),
				__MUTEX_INITIALIZER(init_ldt_context.lock)};

ldt_struct *alloc_ldt_struct(unsigned int num_entries)
{
	if (num_entries > LDT_ENTRIES)
		return nullptr;
	auto *t = static_cast<ldt_struct *>(kmalloc(sizeof(ldt_struct), GFP_KERNEL));
	if (!t)
		return nullptr;
	unsigned long alloc_size = static_cast<unsigned long>(num_entries) * LDT_ENTRY_SIZE;
	if (alloc_size > PAGE_SIZE_LDT)
		t->entries = static_cast<desc_struct *>(vzalloc(alloc_size));
	else
		t->entries = reinterpret_cast<desc_struct *>(get_zeroed_page(GFP_KERNEL));
	if (!t->entries) {
		kfree(t);
		return nullptr;
	}
	t->nr_entries = num_entries;
	t->slot = -1;
	return t;
}

void free_ldt_struct(ldt_struct *t)
{
	if (!t)
		return;
	if (static_cast<unsigned long>(t->nr_entries) * LDT_ENTRY_SIZE > PAGE_SIZE_LDT)
		vfree(t->entries);
	else
		free_page(reinterpret_cast<unsigned long>(t->entries));
	kfree(t);
}

u16 read_ds()
{
	u16 v;
	asm volatile("mov %%ds, %0" : "=r"(v));
	return v;
}
u16 read_es()
{
	u16 v;
	asm volatile("mov %%es, %0" : "=r"(v));
	return v;
}

// Loads the table into this processor's LDT register through the 16-byte
// system descriptor in its GDT.
void load_ldt(const ldt_struct *t)
{
	if (!t || !t->nr_entries) {
		asm volatile("lldt %w0" ::"r"(0));
	} else {
		u64 *gdt = get_cpu_gdt_rw(smp_processor_id());
		unsigned long base = reinterpret_cast<unsigned long>(t->entries);
		unsigned long limit = static_cast<unsigned long>(t->nr_entries) * LDT_ENTRY_SIZE - 1;
		gdt[GDT_ENTRY_LDT] = (limit & 0xffff) | ((base & 0xffffff) << 16) | (0x82ull << 40) |
				     (((limit >> 16) & 0xf) << 48) | (((base >> 24) & 0xff) << 56);
		gdt[GDT_ENTRY_LDT + 1] = base >> 32;
		asm volatile("lldt %w0" ::"r"(GDT_ENTRY_LDT * 8));
	}
	// Data segment registers cache the descriptor they were loaded from.
	u16 ds = read_ds(), es = read_es();
	if (ds & 4)
		asm volatile("movl %k0, %%ds" ::"r"(ds));
	if (es & 4)
		asm volatile("movl %k0, %%es" ::"r"(es));
}

void flush_ldt(void *info)
{
	auto *ctx = static_cast<ldt_context *>(info);
	load_ldt(__atomic_load_n(&ctx->ldt, __ATOMIC_ACQUIRE));
}

void install_ldt(ldt_context *ctx, ldt_struct *t)
{
	mutex_guard guard(&ctx->lock);
	__atomic_store_n(&ctx->ldt, t, __ATOMIC_RELEASE);
	on_each_cpu(flush_ldt, ctx, 1);
}

long read_ldt(ldt_context *ctx, user_ptr<void> ptr, unsigned long bytecount)
{
	down_read(&ctx->ldt_usr_sem);
	long ret = 0;
	if (ctx->ldt) {
		if (bytecount > LDT_ENTRIES * LDT_ENTRY_SIZE)
			bytecount = LDT_ENTRIES * LDT_ENTRY_SIZE;
		unsigned long entries_size = static_cast<unsigned long>(ctx->ldt->nr_entries) * LDT_ENTRY_SIZE;
		if (entries_size > bytecount)
			entries_size = bytecount;
		if (copy_to_user(ptr, ctx->ldt->entries, entries_size) ||
		    clear_user(ptr.cast<u8>() + static_cast<long>(entries_size), bytecount - entries_size))
			ret = -EFAULT;
		else
			ret = static_cast<long>(bytecount);
	}
	up_read(&ctx->ldt_usr_sem);
	return ret;
}

long read_default_ldt(user_ptr<void> ptr, unsigned long bytecount)
{
	if (bytecount > 128)
		bytecount = 128;
	if (clear_user(ptr, bytecount))
		return -EFAULT;
	return static_cast<long>(bytecount);
}

long write_ldt(ldt_context *ctx, user_ptr<void> ptr, unsigned long bytecount, bool oldmode)
{
	user_desc info;
	if (bytecount != sizeof(info))
		return -EINVAL;
	if (copy_from_user(&info, ptr, sizeof(info)))
		return -EFAULT;
	desc_struct ldt;
	if (int err = ldt_desc_from_user(info, oldmode, &ldt))
		return err;

	if (down_write_killable(&ctx->ldt_usr_sem))
		return -EINTR;
	ldt_struct *old = ctx->ldt;
	unsigned int old_nr = old ? old->nr_entries : 0;
	unsigned int new_nr = info.entry_number + 1 > old_nr ? info.entry_number + 1 : old_nr;
	long ret = -ENOMEM;
	ldt_struct *t = alloc_ldt_struct(new_nr);
	if (t) {
		if (old_nr)
			memcpy(t->entries, old->entries, old_nr * LDT_ENTRY_SIZE);
		t->entries[info.entry_number] = ldt;
		// INTERIM (docs/interim.md): no page-table isolation, so there is
		// no alias slot to map the table in.
		install_ldt(ctx, t);
		free_ldt_struct(old);
		ret = 0;
	}
	up_write(&ctx->ldt_usr_sem);
	return ret;
}
} // namespace

long modify_ldt(int func, user_ptr<void> ptr, unsigned long bytecount)
{
	ldt_context *ctx = &init_ldt_context;
	long ret;
	switch (func) {
	case 0: ret = read_ldt(ctx, ptr, bytecount); break;
	case 1: ret = write_ldt(ctx, ptr, bytecount, true); break;
	case 2: ret = read_default_ldt(ptr, bytecount); break;
	case 0x11: ret = write_ldt(ctx, ptr, bytecount, false); break;
	default: ret = -ENOSYS; break;
	}
	// The call's ABI result is an int: a negative error arrives with the
	// upper half of the register clear.
	return static_cast<long>(static_cast<unsigned int>(ret));
}

bool ldt_read_entry(unsigned int index, desc_struct *out)
{
	ldt_context *ctx = &init_ldt_context;
	mutex_guard guard(&ctx->lock);
	ldt_struct *t = ctx->ldt;
	if (!t || index >= t->nr_entries)
		return false;
	*out = t->entries[index];
	return true;
}

// INTERIM (docs/interim.md): stands for destroying the address space.
void destroy_context_ldt_interim(void)
{
	ldt_context *ctx = &init_ldt_context;
	down_write(&ctx->ldt_usr_sem);
	ldt_struct *old = ctx->ldt;
	install_ldt(ctx, nullptr);
	free_ldt_struct(old);
	up_write(&ctx->ldt_usr_sem);
}

extern "C" long __x64_sys_modify_ldt(const pt_regs *regs)
{
	return modify_ldt(static_cast<int>(regs->di), user_ptr<void>::from_addr(regs->si), regs->dx);
}

extern "C" long __ia32_sys_modify_ldt(const pt_regs *regs)
{
	return modify_ldt(static_cast<int>(regs->bx), user_ptr<void>::from_addr(static_cast<u32>(regs->cx)),
			  static_cast<u32>(regs->dx));
}
