// Decay arithmetic of the load-tracking sums.
#include "pelt_math.h"

// y^n * 2^32 with y^32 = 1/2. The values are the ones every stored sum was
// computed with, so they are kept as listed rather than recomputed.
const u32 runnable_avg_yN_inv[LOAD_AVG_PERIOD] = {
	0xffffffff, 4202935002, 4112874772, 4024744346, 3938502374, 3854108390, 3771522795,
	3690706838, 3611622601, 3534232977, 3458501652, 3384393093, 3311872528, 3240905929,
	3171459998, 3103502150, 3037000499, 2971923841, 2908241641, 2845924020, 2784941737,
	2725266178, 2666869343, 2609723833, 2553802832, 2499080104, 2445529971, 2393127306,
	2341847523, 2291666560, 2242560871, 2194507416,
};

u64 decay_load(u64 val, u64 n)
{
	if (unlikely(n > LOAD_AVG_MAX_N))
		return 0;
	unsigned local_n = static_cast<unsigned>(n);
	if (unlikely(local_n >= LOAD_AVG_PERIOD)) {
		val >>= local_n / LOAD_AVG_PERIOD;
		local_n %= LOAD_AVG_PERIOD;
	}
	return static_cast<u64>((static_cast<unsigned __int128>(val) * runnable_avg_yN_inv[local_n]) >> 32);
}

// d1 finishes the old period, periods - 1 whole periods follow, d3 starts
// the new one; the whole periods come from the closed form of the series.
u32 __accumulate_pelt_segments(u64 periods, u32 d1, u32 d3)
{
	u32 c1 = static_cast<u32>(decay_load(d1, periods));
	u32 c2 = LOAD_AVG_MAX - static_cast<u32>(decay_load(LOAD_AVG_MAX, periods)) - 1024;
	return c1 + c2 + d3;
}

int __update_load_sum_slow(u64 now, sched_avg *sa, unsigned long load, unsigned long runnable,
			   int running)
{
	s64 sdelta = static_cast<s64>(now - sa->last_update_time);
	if (sdelta < 0) {
		sa->last_update_time = now;
		return 0;
	}
	u64 delta = static_cast<u64>(sdelta) >> 10;
	if (!delta)
		return 0;
	sa->last_update_time += delta << 10;

	if (!load)
		runnable = running = 0;

	u64 contrib = delta;
	delta += sa->period_contrib;
	u64 periods = delta / 1024;
	if (periods) {
		sa->load_sum = decay_load(sa->load_sum, periods);
		sa->runnable_load_sum = decay_load(sa->runnable_load_sum, periods);
		sa->util_sum = static_cast<u32>(decay_load(sa->util_sum, periods));
		delta %= 1024;
		contrib = __accumulate_pelt_segments(periods, 1024 - sa->period_contrib,
						     static_cast<u32>(delta));
	}
	sa->period_contrib = static_cast<u32>(delta);

	if (load) {
		sa->load_sum += load * contrib;
		sa->runnable_load_sum += runnable * contrib;
	}
	if (running)
		sa->util_sum += static_cast<u32>(contrib * 1024);
	return periods ? 1 : 0;
}

void ___update_load_avg(sched_avg *sa, unsigned long load, unsigned long runnable)
{
	u32 divider = pelt_divider(sa);
	sa->load_avg = load * sa->load_sum / divider;
	sa->runnable_load_avg = runnable * sa->runnable_load_sum / divider;
	WRITE_ONCE(sa->util_avg, sa->util_sum / divider);
}
