#pragma once
// Changing the task that runs on this processor.
#include <asm/ptrace.h>
#include <asm/thread_struct.h>

struct task_struct;

// Saves the callee-saved registers and flags of prev on its stack, moves to
// next's stack and restores next's; returns the task switched away from on
// this processor (which, for a task switched back in later, is not prev).
extern "C" task_struct *__switch_to_asm(task_struct *prev, task_struct *next);
extern "C" task_struct *__switch_to(task_struct *prev, task_struct *next);
extern "C" void ret_from_fork(void);

#define switch_to(prev, next, last) ((last) = __switch_to_asm((prev), (next)))

// A new task's first frame: what the switch restores, then its register frame.
struct fork_frame {
	inactive_task_frame frame;
	struct pt_regs regs;
};

int copy_thread_tls(unsigned long clone_flags, unsigned long sp, unsigned long arg,
		    task_struct *p, unsigned long tls);
int arch_dup_task_struct(task_struct *dst, task_struct *src);
void exit_thread(task_struct *tsk);
void release_thread(task_struct *dead_task);
