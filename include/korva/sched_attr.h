#pragma once
// The scheduling attributes exchanged with programs.
#include <korva/types.h>

struct sched_param {
	int sched_priority;
};
static_assert(sizeof(sched_param) == 4);

struct sched_attr {
	u32 size;
	u32 sched_policy;
	u64 sched_flags;
	s32 sched_nice;
	u32 sched_priority;
	u64 sched_runtime;
	u64 sched_deadline;
	u64 sched_period;
};
static_assert(sizeof(sched_attr) == 48);
static_assert(__builtin_offsetof(sched_attr, sched_priority) == 20);
static_assert(__builtin_offsetof(sched_attr, sched_period) == 40);

constexpr u32 SCHED_ATTR_SIZE_VER0 = 48;
constexpr u64 SCHED_FLAG_RESET_ON_FORK = 0x01;
constexpr u64 SCHED_FLAG_RECLAIM = 0x02;
constexpr u64 SCHED_FLAG_DL_OVERRUN = 0x04;
constexpr u64 SCHED_FLAG_SUGOV = 0x10000000;
constexpr u64 SCHED_FLAG_ALL = SCHED_FLAG_RESET_ON_FORK | SCHED_FLAG_RECLAIM | SCHED_FLAG_DL_OVERRUN;
