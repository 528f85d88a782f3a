// The C half of system-call entry and exit, and of the return to user mode.
#include <asm/entry.h>
#include <asm/processor.h>
#include <asm/thread_flags_interim.h>
#include <korva/bug.h>
#include <korva/irqflags.h>
#include <korva/preempt.h>
#include <korva/sched.h>
#include <korva/string.h>

namespace {
// An index below size stays, any other becomes 0, without a branch a
// mispredicted bounds check could speculate past.
__always_inline unsigned long array_index_mask_nospec(unsigned long index, unsigned long size)
{
	unsigned long mask;
	asm volatile("cmp %1, %2; sbb %0, %0" : "=r"(mask) : "g"(size), "r"(index) : "cc");
	return mask;
}

void exit_to_usermode_loop(pt_regs *regs, unsigned long cached_flags)
{
	for (;;) {
		local_irq_enable();
		if (cached_flags & (_TIF_NEED_RESCHED | _TIF_NEED_RESCHED_LAZY))
			schedule();
		if (cached_flags & _TIF_SIGNAL_PENDING)
			do_signal(regs);
		if (cached_flags & _TIF_NOTIFY_RESUME) {
			clear_thread_flag_interim(TIF_NOTIFY_RESUME);
			tracehook_notify_resume(regs);
		}
		local_irq_disable();
		cached_flags = current_thread_flags_interim();
		if (!(cached_flags & EXIT_TO_USERMODE_LOOP_FLAGS))
			break;
	}
}

void syscall_slow_exit_work(pt_regs *regs, unsigned long flags)
{
	// INTERIM (docs/interim.md): audit, trace events and ptrace stops
	// come with their subsystems; nothing reports the exit yet.
	(void)regs;
	(void)flags;
}
} // namespace

extern "C" void prepare_exit_to_usermode(pt_regs *regs)
{
	unsigned long cached_flags = current_thread_flags_interim();
	if (cached_flags & EXIT_TO_USERMODE_LOOP_FLAGS)
		exit_to_usermode_loop(regs, cached_flags);
}

extern "C" void syscall_return_slowpath(pt_regs *regs)
{
	unsigned long flags = current_thread_flags_interim();
	if (flags & SYSCALL_EXIT_WORK_FLAGS)
		syscall_slow_exit_work(regs, flags);
	local_irq_disable();
	prepare_exit_to_usermode(regs);
}

extern "C" void do_syscall_64(unsigned long nr, pt_regs *regs)
{
	local_irq_enable();
	if (current_thread_flags_interim() & SYSCALL_ENTER_WORK_FLAGS)
		nr = syscall_trace_enter(regs);
	if (likely(nr < NR_syscalls)) {
		nr &= array_index_mask_nospec(nr, NR_syscalls);
		regs->ax = sys_call_table[nr](regs);
	}
	syscall_return_slowpath(regs);
}

// The frame an exception from user mode built on the entry stack, moved
// to the task stack.
extern "C" pt_regs *sync_regs(pt_regs *eregs)
{
	pt_regs *regs = reinterpret_cast<pt_regs *>(current_task_stack_top()) - 1;
	if (regs != eregs)
		*regs = *eregs;
	return regs;
}

struct bad_iret_stack {
	void *error_entry_ret;
	pt_regs regs;
};

// IRET to user mode faulted: rebuild the frame as if the fault came from
// the instruction IRET was returning to.
extern "C" bad_iret_stack *fixup_bad_iret(bad_iret_stack *s)
{
	bad_iret_stack *n = reinterpret_cast<bad_iret_stack *>(current_task_stack_top()) - 1;
	bad_iret_stack tmp;
	memcpy(&tmp.regs.ip, reinterpret_cast<void *>(s->regs.sp), 5 * 8);
	memcpy(&tmp, s, __builtin_offsetof(bad_iret_stack, regs.ip));
	memcpy(n, &tmp, sizeof(tmp));
	BUG_ON(!(n->regs.cs & 3));
	return n;
}
static_assert(__builtin_offsetof(bad_iret_stack, regs.ip) == 136);
static_assert(sizeof(bad_iret_stack) == 176);

// Preemption on the way back to interrupted kernel code.
extern "C" void retint_kernel_preempt(void)
{
	for (;;) {
		int pc = raw_cpu_read(__preempt_count);
		if (pc == 0) {
			preempt_schedule_irq();
			continue;
		}
		if (pc == PREEMPT_ENABLED && preempt_lazy_count_interim() == 0 &&
		    (current_thread_flags_interim() & _TIF_NEED_RESCHED_LAZY)) {
			preempt_schedule_irq();
			continue;
		}
		return;
	}
}
