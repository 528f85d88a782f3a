// Which system call a task is blocked in, for /proc/PID/syscall and the
// lock-up reports.
#include <asm/stacktrace.h>
#include <asm/thread_info.h>
#include <korva/errno.h>
#include <korva/sched.h>
#include <korva/syscall_info.h>
#include <korva/task_stack.h>

namespace {
int collect_syscall(task_struct *target, long *callno, unsigned long args[6], unsigned int maxargs,
		    unsigned long *sp, unsigned long *pc)
{
	if (!try_get_task_stack(target)) {
		// The task is exiting: it is in no system call any more.
		*callno = -1;
		*sp = *pc = 0;
		return 0;
	}
	const pt_regs *regs = task_pt_regs(target);
	*sp = regs->sp;
	*pc = regs->ip;
	*callno = static_cast<long>(regs->orig_ax);
	if (*callno != -1 && maxargs > 0) {
		unsigned long all[6];
		if (target->thread_info.status & TS_COMPAT_CALL) {
			const unsigned long compat[6] = {regs->bx, regs->cx, regs->dx,
							 regs->si, regs->di, regs->bp};
			for (int i = 0; i < 6; i++)
				all[i] = compat[i];
		} else {
			const unsigned long native[6] = {regs->di, regs->si, regs->dx,
							 regs->r10, regs->r8, regs->r9};
			for (int i = 0; i < 6; i++)
				all[i] = native[i];
		}
		for (unsigned int i = 0; i < maxargs; i++)
			args[i] = all[i];
	}
	put_task_stack(target);
	return 0;
}
} // namespace

int task_current_syscall(task_struct *target, long *callno, unsigned long args[6],
			 unsigned int maxargs, unsigned long *sp, unsigned long *pc)
{
	if (maxargs > 6)
		return -EINVAL;
	if (target == current)
		return collect_syscall(target, callno, args, maxargs, sp, pc);

	long state = target->state;
	if (!state)
		return -EAGAIN; // running: its registers are not saved
	unsigned long ncsw = wait_task_inactive(target, state);
	// It must not have run between the two looks.
	if (!ncsw || collect_syscall(target, callno, args, maxargs, sp, pc) ||
	    wait_task_inactive(target, state) != ncsw)
		return -EAGAIN;
	return 0;
}
