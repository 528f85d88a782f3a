#pragma once
// Scheduler feature switches: bit i of sysctl_sched_features is feature i.
// INTERIM (docs/interim.md): tests read the word; the patched branches and
// the debugfs file come with static keys and debugfs.

enum sched_feature_bit : unsigned {
	__SCHED_FEAT_GENTLE_FAIR_SLEEPERS,
	__SCHED_FEAT_START_DEBIT,
	__SCHED_FEAT_NEXT_BUDDY,
	__SCHED_FEAT_LAST_BUDDY,
	__SCHED_FEAT_CACHE_HOT_BUDDY,
	__SCHED_FEAT_WAKEUP_PREEMPTION,
	__SCHED_FEAT_HRTICK,
	__SCHED_FEAT_DOUBLE_TICK,
	__SCHED_FEAT_LB_BIAS,
	__SCHED_FEAT_NONTASK_CAPACITY,
	__SCHED_FEAT_TTWU_QUEUE,
	__SCHED_FEAT_PREEMPT_LAZY,
	__SCHED_FEAT_SIS_AVG_CPU,
	__SCHED_FEAT_SIS_PROP,
	__SCHED_FEAT_WARN_DOUBLE_CLOCK,
	__SCHED_FEAT_RT_PUSH_IPI,
	__SCHED_FEAT_RT_RUNTIME_SHARE,
	__SCHED_FEAT_RT_RUNTIME_GREED,
	__SCHED_FEAT_LB_MIN,
	__SCHED_FEAT_ATTACH_AGE_LOAD,
	__SCHED_FEAT_WA_IDLE,
	__SCHED_FEAT_WA_WEIGHT,
	__SCHED_FEAT_WA_BIAS,
	__SCHED_FEAT_UTIL_EST,
	__SCHED_FEAT_NR,
};
static_assert(__SCHED_FEAT_NR == 24);

constexpr unsigned SCHED_FEAT_DEFAULT = 0xf8ab3b;
extern unsigned int sysctl_sched_features;
extern const char *const sched_feat_names[__SCHED_FEAT_NR];

#define sched_feat(x) ((sysctl_sched_features >> __SCHED_FEAT_##x) & 1u)
