// A null system call round trip from ring 3: SYSCALL to a number without a
// handler, the SYSRET return, and the user loop around it.
#include <korva/kbench.h>

unsigned long run_null_syscalls(unsigned long iterations);

KBENCH_GOAL(null_syscall, 150)
{
	run_null_syscalls(ops);
}

unsigned long run_null_syscalls_int80(unsigned long iterations);

// The same through INT 0x80 from 32-bit code and the IRET return.
KBENCH_GOAL(null_syscall_int80, 150)
{
	run_null_syscalls_int80(ops);
}
