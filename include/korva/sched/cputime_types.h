#pragma once
// Records of a task's CPU time: what was handed out by the scaling, and the
// virtual-accounting state of a CPU without a tick.
#include <korva/seqlock.h>
#include <korva/spinlock_types.h>
#include <korva/types.h>

// The last user and system times cputime_adjust reported for one task or
// thread group; the lock serialises concurrent readers' updates.
struct prev_cputime {
	u64 utime;
	u64 stime;
	raw_spinlock_t lock;
};

// A snapshot of sampled and exact run time.
struct task_cputime {
	u64 utime;
	u64 stime;
	u64 sum_exec_runtime;
};

enum vtime_state : int {
	VTIME_INACTIVE = 0,
	VTIME_USER = 1,
	VTIME_SYS = 2,
};

struct vtime {
	seqcount_t seqcount;
	unsigned long long starttime;
	vtime_state state;
	u64 utime;
	u64 stime;
	u64 gtime;
};
