#pragma once
// The arithmetic of the constant-bandwidth server, on plain values.
#include <korva/types.h>

constexpr u64 DL_BW_UNIT = 1ull << 20;
constexpr int DL_BW_SHIFT = 20;

constexpr bool dl_time_before(u64 a, u64 b) { return static_cast<s64>(a - b) < 0; }

// Bandwidth runtime/period with 20 fraction bits.
constexpr u64 dl_to_ratio(u64 period, u64 runtime)
{
	if (runtime == ~0ull)
		return DL_BW_UNIT;
	if (period == 0)
		return 0;
	return (runtime << DL_BW_SHIFT) / period;
}

// Whether running the remaining budget before the current deadline would
// exceed the reserved bandwidth runtime/deadline; the products are taken
// in microseconds to stay within 64 bits.
constexpr bool dl_overflow_math(u64 pi_dl_deadline, u64 pi_dl_runtime, s64 runtime, u64 deadline, u64 now)
{
	u64 left = (pi_dl_deadline >> 10) * (static_cast<u64>(runtime) >> 10);
	u64 right = ((deadline - now) >> 10) * (pi_dl_runtime >> 10);
	return dl_time_before(right, left);
}

// Budget of a constrained task that wakes before its deadline: the rest of
// the window at the task's density.
constexpr s64 dl_revised_runtime(u64 dl_density, u64 laxity)
{
	return static_cast<s64>((dl_density * laxity) >> DL_BW_SHIFT);
}

// Postpone by whole periods until the budget is positive again; returns
// the number of periods added.
constexpr unsigned dl_replenish_periods(s64 *runtime, u64 *deadline, u64 dl_runtime, u64 dl_period)
{
	unsigned n = 0;
	while (*runtime <= 0) {
		*deadline += dl_period;
		*runtime += static_cast<s64>(dl_runtime);
		n++;
	}
	return n;
}

// Reclaiming: the share of each nanosecond charged to a task of bandwidth
// dl_bw, given the processor's total, active and spare bandwidth.
constexpr u64 grub_reclaim_math(u64 delta, u64 this_bw, u64 running_bw, u64 extra_bw, u64 dl_bw, u64 bw_ratio)
{
	u64 u_inact = this_bw - running_bw;
	u64 u_act_min = (dl_bw * bw_ratio) >> 8;
	u64 u_act = (u_inact + extra_bw > DL_BW_UNIT - u_act_min) ? u_act_min : DL_BW_UNIT - u_inact - extra_bw;
	return (delta * u_act) >> DL_BW_SHIFT;
}
