// The C half of system-call entry and exit, and of the return to user mode.
#include <asm/entry.h>
#include <asm/processor.h>
#include <asm/thread_flags.h>
#include <asm/uaccess.h>
#include <korva/bug.h>
#include <korva/context_tracking.h>
#include <korva/errno.h>
#include <korva/irqflags.h>
#include <korva/preempt.h>
#include <korva/sched.h>
#include <korva/string.h>

namespace {
constexpr unsigned long X86_EFLAGS_TF = 0x100, X86_EFLAGS_RF = 0x10000;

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
			clear_current_thread_flag(TIF_NOTIFY_RESUME);
			tracehook_notify_resume(regs);
		}
		local_irq_disable();
		cached_flags = current_thread_flags();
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

// Every way in from user mode ends the user-mode stretch of a tracked CPU
// before anything else runs, with interrupts still off. The entry stubs
// call it too, so it checks the static key itself.
extern "C" void enter_from_user_mode(void)
{
	if (!context_tracking_is_enabled())
		return;
	WARN_ON_ONCE(this_cpu_ptr(&cpu_context_tracking)->state != CONTEXT_USER);
	__context_tracking_exit(CONTEXT_USER);
}

extern "C" void prepare_exit_to_usermode(pt_regs *regs)
{
	unsigned long cached_flags = current_thread_flags();
	if (cached_flags & EXIT_TO_USERMODE_LOOP_FLAGS)
		exit_to_usermode_loop(regs, cached_flags);
	current->thread_info.status &= ~(TS_COMPAT_CALL | TS_REGS_POKED);
	// From here to the return nothing may set work: the CPU counts as in
	// user mode (an extended quiescent state for RCU when it has no tick).
	if (context_tracking_is_enabled())
		__context_tracking_enter(CONTEXT_USER);
}

extern "C" void syscall_return_slowpath(pt_regs *regs)
{
	if (context_tracking_is_enabled())
		WARN_ON_ONCE(this_cpu_ptr(&cpu_context_tracking)->state != CONTEXT_KERNEL);
	unsigned long flags = current_thread_flags();
	if (flags & SYSCALL_EXIT_WORK_FLAGS)
		syscall_slow_exit_work(regs, flags);
	local_irq_disable();
	prepare_exit_to_usermode(regs);
}

extern "C" void do_syscall_64(unsigned long nr, pt_regs *regs)
{
	enter_from_user_mode();
	local_irq_enable();
	if (current_thread_flags() & SYSCALL_ENTER_WORK_FLAGS)
		nr = syscall_trace_enter(regs);
	if (likely(nr < NR_syscalls)) {
		nr &= array_index_mask_nospec(nr, NR_syscalls);
		regs->ax = sys_call_table[nr](regs);
	}
	syscall_return_slowpath(regs);
}

namespace {
// Only the low 32 bits of the number count; a skip request from the entry
// work (-1) becomes a number out of range.
__always_inline void do_syscall_32_irqs_on(pt_regs *regs)
{
	current->thread_info.status |= TS_COMPAT_CALL;
	unsigned int nr = static_cast<unsigned int>(regs->orig_ax);
	if (current_thread_flags() & SYSCALL_ENTER_WORK_FLAGS)
		nr = static_cast<unsigned int>(syscall_trace_enter(regs));
	if (likely(nr < IA32_NR_syscalls)) {
		unsigned long i = nr & array_index_mask_nospec(nr, IA32_NR_syscalls);
		regs->ax = ia32_sys_call_table[i](regs);
	}
	syscall_return_slowpath(regs);
}
} // namespace

// INTERIM (docs/interim.md): stands for the address space's 32-bit vDSO base
// plus its INT 0x80 landing-pad offset until programs get a vDSO mapped.
unsigned long vdso32_int80_landing_pad_interim;

extern "C" void do_int80_syscall_32(pt_regs *regs)
{
	enter_from_user_mode();
	local_irq_enable();
	do_syscall_32_irqs_on(regs);
}

extern "C" long do_fast_syscall_32(pt_regs *regs)
{
	unsigned long landing = vdso32_int80_landing_pad_interim;
	// Both fast entries return where the vDSO's INT 0x80 fallback would.
	regs->ip = landing;
	enter_from_user_mode();
	local_irq_enable();

	u32 arg6;
	unsigned long usp = static_cast<u32>(regs->sp);
	if (!access_ok_addr(usp, sizeof(arg6)) || __get_user_raw(arg6, usp)) {
		local_irq_disable();
		regs->ax = -EFAULT;
		prepare_exit_to_usermode(regs);
		return 0;
	}
	regs->bp = (regs->bp & ~0xfffffffful) | arg6;
	do_syscall_32_irqs_on(regs);

	// SYSRET restores only what the frame says when nobody (a tracer, a
	// signal) moved the return point and no single-step is pending.
	return regs->cs == __USER32_CS && regs->ss == __USER_DS && regs->ip == landing &&
	       !(regs->flags & (X86_EFLAGS_RF | X86_EFLAGS_TF));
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
		if (pc == PREEMPT_ENABLED && current_preempt_lazy_count() == 0 &&
		    (current_thread_flags() & _TIF_NEED_RESCHED_LAZY)) {
			preempt_schedule_irq();
			continue;
		}
		return;
	}
}
