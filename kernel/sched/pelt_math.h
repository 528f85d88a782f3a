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
int ___update_load_sum(u64 now, sched_avg *sa, unsigned long load, unsigned long runnable,
		       int running);
void ___update_load_avg(sched_avg *sa, unsigned long load, unsigned long runnable);
