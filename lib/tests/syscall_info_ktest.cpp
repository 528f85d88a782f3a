// The system call a task is in, read from its saved user registers.
#include <asm/stacktrace.h>
#include <asm/thread_info.h>
#include <korva/ktest.h>
#include <korva/sched.h>
#include <korva/syscall_info.h>

KTEST(syscall_info, current_task_frame)
{
	pt_regs *regs = task_pt_regs(current);
	const pt_regs saved = *regs;
	const u32 saved_status = current->thread_info.status;
	*regs = {};
	regs->orig_ax = 39;
	regs->di = 1, regs->si = 2, regs->dx = 3, regs->r10 = 4, regs->r8 = 5, regs->r9 = 6;
	regs->bx = 11, regs->cx = 12, regs->bp = 16;
	regs->ip = 0x401000;
	regs->sp = 0x7ffff000;

	long nr = 0;
	unsigned long args[6] = {}, sp = 0, pc = 0;
	KEXPECT_EQ(task_current_syscall(current, &nr, args, 7, &sp, &pc), -22);
	current->thread_info.status &= ~TS_COMPAT_CALL;
	KEXPECT_EQ(task_current_syscall(current, &nr, args, 6, &sp, &pc), 0);
	KEXPECT_EQ(nr, 39);
	KEXPECT_EQ(sp, 0x7ffff000ul);
	KEXPECT_EQ(pc, 0x401000ul);
	for (int i = 0; i < 6; i++)
		KEXPECT_EQ(args[i], static_cast<unsigned long>(i + 1));

	// A 32-bit call takes its arguments from the other registers.
	current->thread_info.status |= TS_COMPAT_CALL;
	unsigned long three[6] = {};
	KEXPECT_EQ(task_current_syscall(current, &nr, three, 3, &sp, &pc), 0);
	KEXPECT_EQ(three[0], 11ul);
	KEXPECT_EQ(three[1], 12ul);
	KEXPECT_EQ(three[2], 3ul);
	KEXPECT_EQ(three[3], 0ul);

	// Not in a system call: the number is -1 and no argument is written.
	regs->orig_ax = ~0ul;
	unsigned long none[6] = {7, 7, 7, 7, 7, 7};
	KEXPECT_EQ(task_current_syscall(current, &nr, none, 6, &sp, &pc), 0);
	KEXPECT_EQ(nr, -1);
	KEXPECT_EQ(none[0], 7ul);

	current->thread_info.status = saved_status;
	*regs = saved;
}
