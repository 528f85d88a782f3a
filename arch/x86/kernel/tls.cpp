// Thread-local segments: the three GDT slots each thread may fill for
// itself, loaded into this processor's GDT by the task switch.
#include <asm/entry.h>
#include <asm/ldt.h>
#include <asm/ptrace.h>
#include <korva/errno.h>
#include <korva/preempt.h>
#include <korva/sched.h>
#include <korva/smp.h>
#include <korva/string.h>
#include <korva/uaccess.h>

void load_TLS(const task_struct *t, unsigned int cpu)
{
	u64 *gdt = get_cpu_gdt_rw(cpu);
	// Three descriptors on every switch: a fixed-size copy the compiler
	// turns into plain moves instead of a call to the copy routine.
	static_assert(sizeof(t->thread.tls_array) == GDT_ENTRY_TLS_ENTRIES * sizeof(u64));
	__builtin_memcpy(&gdt[GDT_ENTRY_TLS_MIN], t->thread.tls_array, sizeof(t->thread.tls_array));
}

// With preemption off, so that the switch never loads a half-written slot.
void set_tls_desc(task_struct *p, int idx, const user_desc *info, int n)
{
	preempt_disable();
	desc_struct *desc = &p->thread.tls_array[idx - GDT_ENTRY_TLS_MIN];
	while (n-- > 0) {
		if (LDT_empty(*info) || LDT_zero(*info))
			*desc = desc_struct{};
		else
			*desc = fill_ldt(*info);
		++info;
		++desc;
	}
	if (p == current)
		load_TLS(p, smp_processor_id());
	preempt_enable();
}

extern "C" void native_load_gs_index(unsigned int selector);

namespace {
int get_free_idx(void)
{
	for (unsigned i = 0; i < GDT_ENTRY_TLS_ENTRIES; i++)
		if (desc_is_zero(current->thread.tls_array[i]))
			return static_cast<int>(i + GDT_ENTRY_TLS_MIN);
	return -ESRCH;
}

u16 read_seg(int which)
{
	u16 v = 0;
	switch (which) {
	case 0: asm volatile("mov %%ds, %0" : "=r"(v)); break;
	case 1: asm volatile("mov %%es, %0" : "=r"(v)); break;
	case 2: asm volatile("mov %%fs, %0" : "=r"(v)); break;
	default: asm volatile("mov %%gs, %0" : "=r"(v)); break;
	}
	return v;
}

// Segment registers cache the descriptor they were loaded from: a selector
// of the changed slot is loaded again.
void refresh_selector(task_struct *p, int idx, const user_desc &info)
{
	u16 sel = static_cast<u16>(idx * 8 + 3);
	if (p == current) {
		if (read_seg(0) == sel)
			asm volatile("movl %k0, %%ds" ::"r"(sel));
		if (read_seg(1) == sel)
			asm volatile("movl %k0, %%es" ::"r"(sel));
		if (read_seg(2) == sel)
			asm volatile("movl %k0, %%fs" ::"r"(sel));
		if (read_seg(3) == sel)
			native_load_gs_index(sel);
	} else {
		if (p->thread.fsindex == sel)
			p->thread.fsbase = info.base_addr;
		if (p->thread.gsindex == sel)
			p->thread.gsbase = info.base_addr;
	}
}
} // namespace

int do_set_thread_area(task_struct *p, int idx, user_ptr<user_desc> u_info, int can_allocate)
{
	user_desc info;
	if (copy_from_user(&info, u_info, sizeof(info)))
		return -EFAULT;
	if (!tls_desc_okay(info))
		return -EINVAL;
	if (idx == -1)
		idx = static_cast<int>(info.entry_number);
	if (idx == -1 && can_allocate) {
		idx = get_free_idx();
		if (idx < 0)
			return idx;
		if (put_user(static_cast<u32>(idx), u_info.cast<u32>()))
			return -EFAULT;
	}
	if (idx < static_cast<int>(GDT_ENTRY_TLS_MIN) || idx > static_cast<int>(GDT_ENTRY_TLS_MAX))
		return -EINVAL;
	set_tls_desc(p, idx, &info, 1);
	refresh_selector(p, idx, info);
	return 0;
}

int do_get_thread_area(task_struct *p, int idx, user_ptr<user_desc> u_info)
{
	if (idx == -1 && get_user(idx, u_info.cast<u32>()))
		return -EFAULT;
	if (idx < static_cast<int>(GDT_ENTRY_TLS_MIN) || idx > static_cast<int>(GDT_ENTRY_TLS_MAX))
		return -EINVAL;
	user_desc info = fill_user_desc(static_cast<unsigned>(idx),
					p->thread.tls_array[idx - GDT_ENTRY_TLS_MIN]);
	if (copy_to_user(u_info, &info, sizeof(info)))
		return -EFAULT;
	return 0;
}

extern "C" long __ia32_sys_set_thread_area(const pt_regs *regs)
{
	return do_set_thread_area(current, -1, user_ptr<user_desc>::from_addr(static_cast<u32>(regs->bx)), 1);
}

extern "C" long __ia32_sys_get_thread_area(const pt_regs *regs)
{
	return do_get_thread_area(current, -1, user_ptr<user_desc>::from_addr(static_cast<u32>(regs->bx)));
}

// The TLS register set of a 32-bit tracer's view.
int regset_tls_active(task_struct *target)
{
	int n = GDT_ENTRY_TLS_ENTRIES;
	while (n > 0 && desc_is_zero(target->thread.tls_array[n - 1]))
		--n;
	return n;
}

int regset_tls_get(task_struct *target, unsigned int pos, unsigned int count, void *kbuf)
{
	if (pos % sizeof(user_desc) || count % sizeof(user_desc))
		return -EINVAL;
	auto *info = static_cast<user_desc *>(kbuf);
	unsigned first = pos / sizeof(user_desc);
	for (unsigned i = 0; i < count / sizeof(user_desc); i++)
		info[i] = fill_user_desc(GDT_ENTRY_TLS_MIN + first + i, target->thread.tls_array[first + i]);
	return 0;
}

int regset_tls_set(task_struct *target, unsigned int pos, unsigned int count, const void *kbuf)
{
	if (pos % sizeof(user_desc) || count % sizeof(user_desc))
		return -EINVAL;
	user_desc infobuf[GDT_ENTRY_TLS_ENTRIES];
	memcpy(infobuf, kbuf, count);
	unsigned n = count / sizeof(user_desc);
	for (unsigned i = 0; i < n; i++)
		if (!tls_desc_okay(infobuf[i]))
			return -EINVAL;
	set_tls_desc(target, GDT_ENTRY_TLS_MIN + static_cast<int>(pos / sizeof(user_desc)), infobuf,
		     static_cast<int>(n));
	return 0;
}
