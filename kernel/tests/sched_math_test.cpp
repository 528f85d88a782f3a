// The scheduler's fixed-point arithmetic: weights and their inverses, the
// weight-ratio multiply, the load-tracking decay, the load averages and the
// constant-bandwidth server.
#include <korva/ktest.h>
#include "../sched/deadline_math.h"
#include "../sched/loadavg_math.h"
#include "../sched/loadweight.h"
#include "../sched/pelt_math.h"

using u128 = unsigned __int128;

KTEST(sched_weight, table_steps_and_inverses)
{
	KEXPECT_EQ(sched_prio_to_weight[20], 1024);
	KEXPECT_EQ(sched_prio_to_wmult[20], 4194304u);
	for (int i = 0; i < 40; i++) {
		u64 w = static_cast<u64>(sched_prio_to_weight[i]);
		u64 inv = sched_prio_to_wmult[i];
		// The listed inverse is within one unit of 2^32 / w (the values
		// are kept as listed: not every one is the rounded quotient).
		u64 prod = w * inv, two32 = 1ull << 32;
		u64 err = prod > two32 ? prod - two32 : two32 - prod;
		KEXPECT_LT(err, w);
		if (i) {
			// Each nice step moves the weight by about 1.25.
			u64 prev = static_cast<u64>(sched_prio_to_weight[i - 1]);
			KEXPECT_GT(prev * 100, w * 115);
			KEXPECT_LT(prev * 100, w * 135);
		}
	}
	KEXPECT_EQ(scale_load(1024), NICE_0_LOAD);
	KEXPECT_EQ(scale_load_down(0), 0ul);
	KEXPECT_EQ(scale_load_down(1), 2ul);
	KEXPECT_EQ(scale_load_down(NICE_0_LOAD), 1024ul);
}

// delta * weight / lw: the fast path never exceeds the exact quotient and
// loses at most the precision of the cached inverse.
static void check_calc_delta(u64 delta, unsigned long weight, unsigned long lw_weight)
{
	load_weight lw = {lw_weight, 0};
	u64 got = __calc_delta(delta, weight, &lw);
	u64 w = scale_load_down(weight), l = scale_load_down(lw_weight);
	// Exact floor(delta * w / l) without a 128-bit division.
	u64 exact = (delta / l) * w + (delta % l) * w / l;
	KEXPECT_LE(got, exact);
	// Error budget: the inverse's truncation (l / 2^32 relative) plus the
	// bits shifted out of the two factors.
	u64 slack = static_cast<u64>(static_cast<u128>(exact) * (l + 4) >> 31) + 2;
	KEXPECT_LE(exact - got, slack);
	KEXPECT_NE(lw.inv_weight, 0u);
}

KTEST(sched_weight, calc_delta_against_exact)
{
	static const struct {
		u64 delta;
		unsigned long weight, lw;
	} cases[] = {
		{6000000, NICE_0_LOAD, NICE_0_LOAD},
		{6000000, NICE_0_LOAD, 2 * NICE_0_LOAD},
		{4000000, scale_load(15), scale_load(88761)},
		{4000000, scale_load(88761), scale_load(15)},
		{1ull << 40, scale_load(88761), scale_load(88761 * 1000)},
		{1, NICE_0_LOAD, scale_load(3)},
		{123456789, scale_load(3), scale_load(1024 + 3)},
		{~0ull >> 20, NICE_0_LOAD, scale_load(1ul << 22)},
	};
	for (auto &c : cases)
		check_calc_delta(c.delta, c.weight, c.lw);
	u64 x = 0x9e3779b97f4a7c15ull;
	for (int i = 0; i < 2000; i++) {
		x ^= x << 13;
		x ^= x >> 7;
		x ^= x << 17;
		u64 delta = x >> (x & 31);
		unsigned long w = scale_load(static_cast<unsigned long>(sched_prio_to_weight[x % 40]));
		unsigned long l = scale_load(static_cast<unsigned long>(sched_prio_to_weight[(x >> 8) % 40]) *
					     (1 + (x >> 16) % 200));
		check_calc_delta(delta & ((1ull << 44) - 1), w, l);
	}
	// A weight of zero divides by "all ones", not by zero.
	load_weight zero = {0, 0};
	KEXPECT_EQ(__calc_delta(1000, NICE_0_LOAD, &zero), (1000ull * 1024 * 0xffffffffull) >> 32);
}

KTEST(sched_pelt, decay_table_halves_every_32)
{
	KEXPECT_EQ(runnable_avg_yN_inv[0], 0xffffffffu);
	for (unsigned n = 1; n < LOAD_AVG_PERIOD; n++) {
		KEXPECT_LT(runnable_avg_yN_inv[n], runnable_avg_yN_inv[n - 1]);
		// y^n * y^(32 - n) = y^32 = 1/2, to the table's precision.
		u128 prod = static_cast<u128>(runnable_avg_yN_inv[n]) *
			    (n == 0 ? 0xffffffffull : runnable_avg_yN_inv[LOAD_AVG_PERIOD - n]);
		u128 half = static_cast<u128>(1) << 63;
		u128 diff = prod > half ? prod - half : half - prod;
		KEXPECT_LT(static_cast<u64>(diff >> 32), 8ull);
	}
	// Whole half-lives are shifts; y^32 of a value is its half.
	KEXPECT_EQ(decay_load(1ull << 20, 32), (1ull << 19) - 1);
	KEXPECT_EQ(decay_load(1ull << 20, 64), (1ull << 18) - 1);
	KEXPECT_EQ(decay_load(1000, 0), 999ull);
	KEXPECT_EQ(decay_load(~0ull, LOAD_AVG_MAX_N + 1), 0ull);
	KEXPECT_EQ(decay_load(47742, LOAD_AVG_MAX_N), 0ull);
}

KTEST(sched_pelt, converges_to_max_and_decays_to_zero)
{
	sched_avg sa = {};
	u64 now = 0;
	// Always runnable and running, updated every period: the sum climbs
	// to the maximum and the averages to full scale.
	for (int i = 0; i < 4000; i++) {
		now += 1024 * 1024;
		___update_load_sum(now, &sa, 1, 1, 1);
		___update_load_avg(&sa, 1024, 1024);
	}
	// At a period boundary the sum settles just under the divider (the
	// maximum less the open period); 1023 more units bring it to its
	// peak, which the series bound 47742 caps.
	KEXPECT_EQ(sa.load_sum, 46715ull);
	KEXPECT_EQ(sa.period_contrib, 0u);
	KEXPECT_LE(sa.load_sum, static_cast<u64>(pelt_divider(&sa)));
	{
		sched_avg peak = sa;
		___update_load_sum(now + 1023 * 1024, &peak, 1, 1, 1);
		KEXPECT_EQ(peak.load_sum, 46715ull + 1023);
		KEXPECT_LE(peak.load_sum, static_cast<u64>(LOAD_AVG_MAX));
		KEXPECT_EQ(__accumulate_pelt_segments(1, 1024, 0) + decay_load(46715, 1), 46715u);
	}
	KEXPECT_GE(sa.util_avg, 1023ul);
	KEXPECT_LE(sa.util_avg, 1024ul);
	KEXPECT_GE(sa.load_avg, 1023ul);
	// Under one unit of time changes nothing.
	sched_avg before = sa;
	KEXPECT_EQ(___update_load_sum(now + 1023, &sa, 1, 1, 1), 0);
	KEXPECT_EQ(sa.load_sum, before.load_sum);
	KEXPECT_EQ(sa.last_update_time, before.last_update_time);
	// A clock that went backwards only resets the reference.
	KEXPECT_EQ(___update_load_sum(now - 5000, &sa, 1, 1, 1), 0);
	KEXPECT_EQ(sa.last_update_time, now - 5000);
	KEXPECT_EQ(sa.load_sum, before.load_sum);
	// 2016 idle periods later nothing is left.
	now -= 5000;
	___update_load_sum(now + (LOAD_AVG_MAX_N + 1) * 1024ull * 1024, &sa, 0, 0, 0);
	___update_load_avg(&sa, 1024, 1024);
	KEXPECT_EQ(sa.load_sum, 0ull);
	KEXPECT_EQ(sa.util_sum, 0u);
	KEXPECT_EQ(sa.util_avg, 0ul);
}

KTEST(sched_pelt, partial_periods_accumulate)
{
	sched_avg sa = {};
	// 500 units, then 600 more: the second update crosses one boundary.
	KEXPECT_EQ(___update_load_sum(500 * 1024, &sa, 1, 1, 0), 0);
	KEXPECT_EQ(sa.period_contrib, 500u);
	KEXPECT_EQ(sa.load_sum, 500ull);
	KEXPECT_EQ(___update_load_sum(1100 * 1024, &sa, 1, 1, 0), 1);
	KEXPECT_EQ(sa.period_contrib, 76u);
	// 500 decayed once, plus the 524 that closed the period, plus 76.
	KEXPECT_EQ(sa.load_sum, decay_load(500, 1) + decay_load(524, 1) + 76);
	KEXPECT_EQ(sa.util_sum, 0u);
	KEXPECT_EQ(pelt_divider(&sa), 46718u + 76);
}

// The update within one period is done inline and everything else the
// long way: both must give the same sums, dates and return value, on
// either side of a period boundary and for every input that changes what
// is added.
KTEST(sched_pelt, inline_update_matches_the_full_one)
{
	struct pelt_case {
		u32 contrib;	  // units already in the open period
		u64 delta_ns;	  // time since the last update
		unsigned long load, runnable;
		int running;
	} cases[] = {
		{0, 1024, 1, 1, 1},	    // one unit
		{0, 1023, 1, 1, 1},	    // under one unit: nothing
		{100, 1500, 1, 1, 1},	    // a part unit stays in the date
		{1022, 1024, 1, 1, 1},	    // fills the period to its last unit
		{1023, 1024, 1, 1, 1},	    // closes the period
		{1000, 30 * 1024, 1, 1, 0}, // crosses into the next period
		{5, 7 * 1024, 0, 0, 1},	    // no load: running counts for nothing
		{5, 7 * 1024, 3, 2, 0},	    // weighted, not running
		{0, 2048ull * 1024 * 1024, 1, 1, 1}, // long enough to decay to nothing
	};
	for (const pelt_case &c : cases) {
		sched_avg a = {};
		a.last_update_time = 1ull << 30;
		a.period_contrib = c.contrib;
		a.load_sum = a.runnable_load_sum = 40000;
		a.util_sum = 40000 * 1024;
		sched_avg b = a;
		u64 now = a.last_update_time + c.delta_ns;
		int ra = ___update_load_sum(now, &a, c.load, c.runnable, c.running);
		int rb = __update_load_sum_slow(now, &b, c.load, c.runnable, c.running);
		KEXPECT_EQ(ra, rb);
		KEXPECT_EQ(a.last_update_time, b.last_update_time);
		KEXPECT_EQ(a.period_contrib, b.period_contrib);
		KEXPECT_EQ(a.load_sum, b.load_sum);
		KEXPECT_EQ(a.runnable_load_sum, b.runnable_load_sum);
		KEXPECT_EQ(a.util_sum, b.util_sum);
	}
	// The callers' early test: less than a unit, and only forwards.
	sched_avg sa = {};
	sa.last_update_time = 1ull << 30;
	KEXPECT_TRUE(pelt_same_unit(sa.last_update_time + 1023, &sa));
	KEXPECT_FALSE(pelt_same_unit(sa.last_update_time + 1024, &sa));
	KEXPECT_FALSE(pelt_same_unit(sa.last_update_time - 1, &sa));
}

KTEST(sched_loadavg, one_task_reaches_one)
{
	unsigned long load = 0;
	int samples = 0;
	while (load < FIXED_1 && samples < 10000) {
		load = calc_load(load, EXP_1, FIXED_1);
		samples++;
	}
	KEXPECT_EQ(load, FIXED_1);
	KEXPECT_LT(samples, 500);
	// Falling loads round down to zero.
	unsigned long fall = FIXED_1;
	for (int i = 0; i < 2000; i++)
		fall = calc_load(fall, EXP_15, 0);
	KEXPECT_EQ(fall, 0ul);
	// n samples at once match n single samples closely.
	unsigned long one = 512, many;
	for (int i = 0; i < 12; i++)
		one = calc_load(one, EXP_5, 3 * FIXED_1);
	many = calc_load_n(512, EXP_5, 3 * FIXED_1, 12);
	KEXPECT_LE(one > many ? one - many : many - one, 12ul);
	KEXPECT_EQ(fixed_power_int(EXP_1, FSHIFT, 0), FIXED_1);
	KEXPECT_EQ(fixed_power_int(EXP_1, FSHIFT, 1), EXP_1);
}

KTEST(sched_deadline, wakeup_keeps_or_renews_the_instance)
{
	constexpr u64 ms = 1000000;
	// Runtime 10 ms, deadline = period = 100 ms, waking 50 ms before the
	// deadline: 4 ms left fits 10/100, 6 ms does not.
	u64 now = 1000 * ms, deadline = now + 50 * ms;
	KEXPECT_FALSE(dl_overflow_math(100 * ms, 10 * ms, 4 * ms, deadline, now));
	KEXPECT_TRUE(dl_overflow_math(100 * ms, 10 * ms, 6 * ms, deadline, now));
	// Constrained: runtime 6 ms, deadline 30 ms, period 100 ms, waking
	// 10 ms before the deadline with 5 ms left: overflow, so the budget
	// becomes the density (0.2) times the 10 ms left.
	KEXPECT_TRUE(dl_overflow_math(30 * ms, 6 * ms, 5 * ms, now + 10 * ms, now));
	u64 density = dl_to_ratio(30 * ms, 6 * ms);
	s64 revised = dl_revised_runtime(density, 10 * ms);
	KEXPECT_GE(revised, static_cast<s64>(1999000));
	KEXPECT_LE(revised, static_cast<s64>(2000000));
}

KTEST(sched_deadline, replenish_postpones_by_whole_periods)
{
	constexpr u64 ms = 1000000;
	s64 runtime = -25 * static_cast<s64>(ms); // 2.5 periods' worth of a 10 ms budget
	u64 deadline = 500 * ms;
	KEXPECT_EQ(dl_replenish_periods(&runtime, &deadline, 10 * ms, 100 * ms), 3u);
	KEXPECT_EQ(deadline, 800 * ms);
	KEXPECT_EQ(runtime, static_cast<s64>(5 * ms));
	s64 exact = 0;
	u64 d2 = 0;
	KEXPECT_EQ(dl_replenish_periods(&exact, &d2, 10 * ms, 100 * ms), 1u);
}

KTEST(sched_deadline, bandwidth_ratios_and_reclaiming)
{
	// Defaults: real-time runtime 950 ms of every 1000 ms.
	u64 bw_ratio = dl_to_ratio(950000000, 1000000000) >> (DL_BW_SHIFT - 8);
	u64 extra = dl_to_ratio(1000000000, 950000000);
	KEXPECT_EQ(bw_ratio, 269ull);
	KEXPECT_EQ(extra, 996147ull);
	KEXPECT_EQ(dl_to_ratio(0, 5), 0ull);
	KEXPECT_EQ(dl_to_ratio(5, ~0ull), DL_BW_UNIT);
	// A reclaiming task of bandwidth 0.25 alone on the processor: charged
	// 314573 / 2^20 of each nanosecond.
	u64 bw = DL_BW_UNIT / 4;
	KEXPECT_EQ(grub_reclaim_math(DL_BW_UNIT, bw, bw, extra - bw, bw, bw_ratio), 314573ull);
	// With much inactive bandwidth the charge never drops below the
	// task's own share scaled by the ratio.
	KEXPECT_EQ(grub_reclaim_math(DL_BW_UNIT, DL_BW_UNIT, bw, extra - bw, bw, bw_ratio), (bw * bw_ratio) >> 8);
}
