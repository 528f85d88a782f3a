// Identity and limit calls from ring 3, with the user loop around them.
#include <korva/kbench.h>

unsigned long run_user_syscalls(unsigned nr, unsigned long iterations);
unsigned long run_user_syscalls_noargs(unsigned nr, unsigned long iterations);

KBENCH_GOAL(getppid_syscall, 150)
{
	run_user_syscalls_noargs(110, ops);
}

KBENCH_GOAL(getuid_syscall, 150)
{
	run_user_syscalls_noargs(102, ops);
}

// A read of one resource limit into user memory.
KBENCH_GOAL(prlimit64_get, 300)
{
	run_user_syscalls(302, ops);
}

