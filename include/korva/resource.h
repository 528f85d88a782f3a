#pragma once
// Resource usage as programs see it (64-bit layout).
#include <korva/types.h>

struct task_struct;

struct kernel_timeval {
	long tv_sec;
	long tv_usec;
};
struct rusage {
	kernel_timeval ru_utime;
	kernel_timeval ru_stime;
	long ru_maxrss, ru_ixrss, ru_idrss, ru_isrss, ru_minflt, ru_majflt, ru_nswap, ru_inblock, ru_oublock,
		ru_msgsnd, ru_msgrcv, ru_nsignals, ru_nvcsw, ru_nivcsw;
};
static_assert(sizeof(rusage) == 144 && __builtin_offsetof(rusage, ru_maxrss) == 32 &&
	      __builtin_offsetof(rusage, ru_nivcsw) == 136);

constexpr int RUSAGE_SELF = 0, RUSAGE_CHILDREN = -1, RUSAGE_BOTH = -2, RUSAGE_THREAD = 1;
void getrusage(task_struct *p, int who, rusage *r);
