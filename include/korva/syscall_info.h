#pragma once
// The system call a task is in: its number (-1 for none), up to six
// arguments, and the user stack and instruction pointers. 0, -22 for more
// than six arguments, or -11 when the task ran meanwhile.
struct task_struct;
int task_current_syscall(task_struct *target, long *callno, unsigned long args[6],
			 unsigned int maxargs, unsigned long *sp, unsigned long *pc);
