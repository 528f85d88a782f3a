#pragma once
// Geometric load tracking: time in 1024-ns units, periods of 1024 units,
// a contribution halving every 32 periods.
#include <korva/sched.h>

constexpr u32 LOAD_AVG_PERIOD = 32;
constexpr u32 LOAD_AVG_MAX = 47742;
constexpr u32 LOAD_AVG_MAX_N = 2016; // 63 half-lives: every value is 0 by then

extern const u32 runnable_avg_yN_inv[LOAD_AVG_PERIOD];

inline u32 pelt_divider(const sched_avg *sa) { return LOAD_AVG_MAX - 1024 + sa->period_contrib; }

u64 decay_load(u64 val, u64 n);
u32 __accumulate_pelt_segments(u64 periods, u32 d1, u32 d3);
int __update_load_sum_slow(u64 now, sched_avg *sa, unsigned long load, unsigned long runnable,
			   int running);

// Less than one 1024-ns unit since the last update: nothing changes, and
// the caller need not even work out the weights.
__always_inline bool pelt_same_unit(u64 now, const sched_avg *sa) { return now - sa->last_update_time < 1024; }

// Every enqueue, dequeue and pick brings two sums up to date, mostly less
// than a period after the last time: that case (nothing to decay, the
// period only grows) stays inline; decaying and clock steps go the long way.
__always_inline int ___update_load_sum(u64 now, sched_avg *sa, unsigned long load, unsigned long runnable,
				       int running)
{
	s64 sdelta = static_cast<s64>(now - sa->last_update_time);
	u64 delta = static_cast<u64>(sdelta) >> 10;
	if (unlikely(sdelta < 0 || delta + sa->period_contrib >= 1024))
		return __update_load_sum_slow(now, sa, load, runnable, running);
	if (!delta)
		return 0;
	sa->last_update_time += delta << 10;
	sa->period_contrib += static_cast<u32>(delta);
	if (load) {
		sa->load_sum += load * delta;
		sa->runnable_load_sum += runnable * delta;
		if (running)
			sa->util_sum += static_cast<u32>(delta * 1024);
	}
	return 0;
}
void ___update_load_avg(sched_avg *sa, unsigned long load, unsigned long runnable);
