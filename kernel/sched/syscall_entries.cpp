// The scheduling calls' entries in the system-call tables. The 32-bit forms
// take the same arguments, so they share the calls; the affinity masks and
// the interval have compat layouts of their own and are not entered here.
#include "sched.h"
#include <korva/syscall_wrapper.h>

long sys_sched_rr_get_interval(int pid, user_ptr<__kernel_timespec_sched> interval);

#define SCHED_CALLS(X)                                                                           \
	X(sched_setattr, sys_sched_setattr)                                                      \
	X(sched_getattr, sys_sched_getattr)                                                      \
	X(sched_setscheduler, sys_sched_setscheduler)                                            \
	X(sched_setparam, sys_sched_setparam)                                                    \
	X(sched_getscheduler, sys_sched_getscheduler)                                            \
	X(sched_getparam, sys_sched_getparam)                                                    \
	X(sched_get_priority_max, sys_sched_get_priority_max)                                    \
	X(sched_get_priority_min, sys_sched_get_priority_min)                                    \
	X(sched_yield, __x64_sys_sched_yield)

#define BOTH(name, fn) SYSCALL_WRAPPER_64(name, fn) SYSCALL_WRAPPER_IA32(name, fn)
SCHED_CALLS(BOTH)
SYSCALL_WRAPPER_IA32(nice, sys_nice)
SYSCALL_WRAPPER_64(sched_setaffinity, sys_sched_setaffinity)
SYSCALL_WRAPPER_64(sched_getaffinity, sys_sched_getaffinity)
SYSCALL_WRAPPER_64(sched_rr_get_interval, sys_sched_rr_get_interval)
