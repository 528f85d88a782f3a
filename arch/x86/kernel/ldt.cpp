// The local descriptor table of an address space: modify_ldt reads it and
// replaces it entry by entry, a new table each time, so that processors
// still using the old one keep a consistent table until they switch.
#include <asm/cpufeature.h>
#include <asm/entry.h>
#include <asm/ldt.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/pti.h>
#include <asm/ptrace.h>
#include <asm/setup.h>
#include <korva/bug.h>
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
#include <korva/vmalloc.h>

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

// With page-table isolation the processor reads the table while the user
// half is loaded, so the table is also mapped read-only in one of two
// 64 KiB slots of an area both halves share; a replacement takes the other
// slot, so processors still on the old table keep it mapped.
constexpr unsigned long LDT_BASE_ADDR = 0xffff880000000000ul;
constexpr unsigned long LDT_SLOT_STRIDE = LDT_ENTRIES * LDT_ENTRY_SIZE;
static_assert(LDT_SLOT_STRIDE == 0x10000);

unsigned long ldt_slot_va(int slot) { return LDT_BASE_ADDR + slot * LDT_SLOT_STRIDE; }

unsigned long ldt_pages(const ldt_struct *t)
{
	return (static_cast<unsigned long>(t->nr_entries) * LDT_ENTRY_SIZE + PAGE_SIZE_LDT - 1) / PAGE_SIZE_LDT;
}

// The kernel page-table entry of an alias address, with the tables above
// it made as needed.
u64 *ldt_alias_pte(unsigned long va)
{
	constexpr u64 TABLE = 0x63;
	u64 *e = &init_top_pgt[(va >> 39) & 511];
	for (int shift = 30; shift >= 12; shift -= 9) {
		if (!*e) {
			unsigned long page = get_zeroed_page(GFP_KERNEL);
			if (!page)
				return nullptr;
			*e = __pa(reinterpret_cast<void *>(page)) | TABLE;
		}
		e = &static_cast<u64 *>(__va(*e & PTE_ADDR_MASK))[(va >> shift) & 511];
	}
	return e;
}

int map_ldt_struct(ldt_struct *t, int slot, bool had_ldt)
{
	if (!boot_cpu_has(X86_FEATURE_PTI))
		return 0;
	WARN_ON(t->slot != -1);
	unsigned idx = (LDT_BASE_ADDR >> 39) & 511;
	WARN_ON((init_top_pgt[idx] & 1) != had_ldt || (init_top_pgt_user[idx] & 1) != had_ldt);
	// Set first, so that unmapping after a failure clears what was done.
	t->slot = slot;
	// Present, accessed, dirty, read-only, not executable, not global.
	u64 prot = 0x61 | pte_nx_mask();
	bool vmalloced = static_cast<unsigned long>(t->nr_entries) * LDT_ENTRY_SIZE > PAGE_SIZE_LDT;
	for (unsigned long i = 0; i < ldt_pages(t); i++) {
		const char *p = reinterpret_cast<const char *>(t->entries) + i * PAGE_SIZE_LDT;
		u64 pa = vmalloced ? static_cast<u64>(vmalloc_to_pfn(p)) << 12 : __pa(p);
		u64 *pte = ldt_alias_pte(ldt_slot_va(slot) + i * PAGE_SIZE_LDT);
		if (!pte)
			return -ENOMEM;
		*pte = pa | prot;
	}
	// The area's top-level entry is shared with the user half.
	init_top_pgt_user[idx] = init_top_pgt[idx];
	return 0;
}

void unmap_ldt_struct(ldt_struct *t)
{
	if (!t || t->slot < 0)
		return;
	unsigned long start = ldt_slot_va(t->slot);
	for (unsigned long i = 0; i < ldt_pages(t); i++)
		if (u64 *pte = ldt_alias_pte(start + i * PAGE_SIZE_LDT))
			*pte = 0;
	flush_tlb_kernel_range(start, start + ldt_pages(t) * PAGE_SIZE_LDT);
	t->slot = -1;
}

// The alias area's tables go with the address space.
void free_ldt_pgtables(void)
{
	unsigned idx = (LDT_BASE_ADDR >> 39) & 511;
	u64 top = init_top_pgt[idx];
	if (!(top & 1))
		return;
	init_top_pgt[idx] = 0;
	init_top_pgt_user[idx] = 0;
	u64 *pud = static_cast<u64 *>(__va(top & PTE_ADDR_MASK));
	u64 *pmd = pud[0] ? static_cast<u64 *>(__va(pud[0] & PTE_ADDR_MASK)) : nullptr;
	if (pmd && pmd[0])
		free_page(reinterpret_cast<unsigned long>(__va(pmd[0] & PTE_ADDR_MASK)));
	if (pmd)
		free_page(reinterpret_cast<unsigned long>(pmd));
	free_page(reinterpret_cast<unsigned long>(pud));
	flush_tlb_kernel_range(LDT_BASE_ADDR, LDT_BASE_ADDR + 2 * LDT_SLOT_STRIDE);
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
		if (boot_cpu_has(X86_FEATURE_PTI)) {
			if (WARN_ON_ONCE(t->slot != 0 && t->slot != 1)) {
				asm volatile("lldt %w0" ::"r"(0));
				return;
			}
			base = ldt_slot_va(t->slot);
		}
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
		ret = map_ldt_struct(t, old && old->slot == 0 ? 1 : 0, old != nullptr);
		if (ret) {
			WARN_ON_ONCE(old);
			unmap_ldt_struct(t);
			free_ldt_struct(t);
			if (!old)
				free_ldt_pgtables();
		} else {
			install_ldt(ctx, t);
			unmap_ldt_struct(old);
			free_ldt_struct(old);
		}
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
	unmap_ldt_struct(old);
	free_ldt_struct(old);
	free_ldt_pgtables();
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
