// High-resolution timers as data: which base a timer lands on, the order
// of a base's queue, cancel results and the forwarding arithmetic.
#include <korva/hrtimer.h>
#include <korva/ktest.h>
#include <korva/smp.h>

static hrtimer_restart never_runs(hrtimer *) { return HRTIMER_NORESTART; }

// Host programs have no start-up to prepare this CPU's bases.
static void bases_ready(void)
{
	if (!this_cpu_ptr(&hrtimer_bases)->clock_base[0].cpu_base)
		hrtimers_prepare_cpu(smp_processor_id());
}

KTEST(hrtimer, base_choice_by_clock_and_mode)
{
	bases_ready();
	static const struct {
		clockid_t clock;
		hrtimer_mode mode;
		unsigned int index;
		bool soft;
	} cases[] = {
		{CLOCK_MONOTONIC, HRTIMER_MODE_ABS, HRTIMER_BASE_MONOTONIC_SOFT, true},
		{CLOCK_MONOTONIC, HRTIMER_MODE_ABS_HARD, HRTIMER_BASE_MONOTONIC, false},
		{CLOCK_REALTIME, HRTIMER_MODE_ABS, HRTIMER_BASE_REALTIME_SOFT, true},
		// Relative real-time timers follow the monotonic clock.
		{CLOCK_REALTIME, HRTIMER_MODE_REL, HRTIMER_BASE_MONOTONIC_SOFT, true},
		{CLOCK_REALTIME, HRTIMER_MODE_REL_HARD, HRTIMER_BASE_MONOTONIC, false},
		{CLOCK_BOOTTIME, HRTIMER_MODE_ABS_SOFT, HRTIMER_BASE_BOOTTIME_SOFT, true},
		{CLOCK_TAI, HRTIMER_MODE_REL_PINNED_HARD, HRTIMER_BASE_TAI, false},
	};
	for (auto &c : cases) {
		hrtimer t;
		hrtimer_init(&t, c.clock, c.mode);
		KTEST_INFO("clock %d mode %u\n", c.clock, c.mode);
		KEXPECT_EQ(t.base->index, c.index);
		KEXPECT_EQ(t.is_soft != 0, c.soft);
		KEXPECT_EQ(t.state, HRTIMER_STATE_INACTIVE);
		KEXPECT_FALSE(hrtimer_active(&t));
	}
	KEXPECT_EQ(hrtimer_clockid_to_base(CLOCK_REALTIME), static_cast<int>(HRTIMER_BASE_REALTIME));
	KEXPECT_EQ(hrtimer_clockid_to_base(CLOCK_TAI), static_cast<int>(HRTIMER_BASE_TAI));
}

KTEST(hrtimer, queue_is_ordered_and_cancel_empties_it)
{
	bases_ready();
	// The hard TAI base: nothing else in the system queues there.
	constexpr int N = 16;
	hrtimer timers[N];
	ktime_t far = ktime_get_clocktai() + 1000 * NSEC_PER_SEC;
	u32 seed = 12345;
	for (int i = 0; i < N; i++) {
		hrtimer_init(&timers[i], CLOCK_TAI, HRTIMER_MODE_ABS_HARD);
		timers[i].function = never_runs;
		seed = seed * 1103515245u + 12345u;
		hrtimer_start_range_ns(&timers[i], far + (seed >> 8) % 1000000, 500, HRTIMER_MODE_ABS_HARD);
		KEXPECT_TRUE(hrtimer_is_queued(&timers[i]));
		KEXPECT_EQ(hrtimer_get_expires(&timers[i]) - hrtimer_get_softexpires(&timers[i]), 500);
	}
	hrtimer_clock_base *base = timers[0].base;
	KEXPECT_TRUE(base->cpu_base->active_bases & (1u << HRTIMER_BASE_TAI));
	int seen = 0;
	ktime_t last = 0;
	for (timerqueue_node *n = timerqueue_getnext(&base->active); n; n = timerqueue_iterate_next(n), seen++) {
		KEXPECT_GE(n->expires, last);
		last = n->expires;
	}
	KEXPECT_EQ(seen, N);
	// Re-arming keeps it queued; cancelling twice gives 1 then 0.
	hrtimer_start(&timers[3], far - 5, HRTIMER_MODE_ABS_HARD);
	KEXPECT_EQ(container_of(timerqueue_getnext(&base->active), hrtimer, node), &timers[3]);
	for (int i = 0; i < N; i++)
		KEXPECT_EQ(hrtimer_try_to_cancel(&timers[i]), 1);
	KEXPECT_EQ(hrtimer_cancel(&timers[0]), 0);
	KEXPECT_TRUE(timerqueue_getnext(&base->active) == nullptr);
	KEXPECT_FALSE(base->cpu_base->active_bases & (1u << HRTIMER_BASE_TAI));
}

KTEST(hrtimer, relative_overflow_saturates)
{
	bases_ready();
	hrtimer t;
	hrtimer_init(&t, CLOCK_TAI, HRTIMER_MODE_REL_HARD);
	t.function = never_runs;
	hrtimer_start_range_ns(&t, KTIME_LIMIT - 10, 1000, HRTIMER_MODE_REL_HARD);
	// A host clock may still read below 10 ns; the slack still saturates.
	if (ktime_get_clocktai() > 10)
		KEXPECT_EQ(hrtimer_get_softexpires(&t), KTIME_LIMIT);
	KEXPECT_EQ(hrtimer_get_expires(&t), KTIME_LIMIT);
	KEXPECT_EQ(hrtimer_cancel(&t), 1);
}

KTEST(hrtimer, forward_arithmetic)
{
	bases_ready();
	static const struct {
		ktime_t expires, now, interval;
		unsigned int resolution;
		u64 overruns;
		ktime_t new_expires;
	} cases[] = {
		{1000, 999, 100, 1, 0, 1000},                 // not yet due
		{1000, 1000, 100, 1, 1, 1100},                // due now
		{1000, 1050, 100, 1, 1, 1100},                // less than an interval late
		{1000, 1300, 100, 1, 4, 1400},                // exact multiple: one past now
		{1000, 1350, 100, 1, 4, 1400},
		{0, 4000000, 1, 4000000, 2, 8000000},         // interval raised to the resolution
		{KTIME_LIMIT - 150, KTIME_LIMIT - 100, 200, 1, 1, KTIME_LIMIT}, // saturates
	};
	unsigned int res = hrtimer_resolution;
	for (auto &c : cases) {
		hrtimer_resolution = c.resolution;
		hrtimer t;
		hrtimer_init(&t, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_HARD);
		hrtimer_set_expires_range_ns(&t, c.expires, 0);
		KTEST_INFO("expires %lld now %lld interval %lld\n", static_cast<long long>(c.expires),
			   static_cast<long long>(c.now), static_cast<long long>(c.interval));
		KEXPECT_EQ(hrtimer_forward(&t, c.now, c.interval), c.overruns);
		KEXPECT_EQ(hrtimer_get_expires(&t), c.new_expires);
		KEXPECT_EQ(hrtimer_get_softexpires(&t), c.new_expires);
	}
	hrtimer_resolution = res;
}
