// The timer wheel: bucket index against the level table, arming and
// re-arming, and expiry driven tick by tick.
#include "../time/timer_wheel.h"
#include <korva/kernel.h>
#include <korva/ktest.h>
#include <korva/prandom.h>
#include <korva/timer.h>

// The level table as documented: first distance of each level.
static const unsigned long level_start[LVL_DEPTH] = {0,	   63,	    504,      4032,	 32256,
						     258048, 2064384, 16515072, 132120576};

static unsigned int level_of(unsigned int idx) { return idx / 64; }

KTEST(timer_wheel, index_at_level_boundaries)
{
	static const unsigned long clks[] = {0, 1, 0x12345677UL, ~0UL - 100};
	for (unsigned long clk : clks) {
		for (unsigned int lvl = 0; lvl < LVL_DEPTH; lvl++) {
			unsigned long first = level_start[lvl];
			unsigned long last = lvl + 1 < LVL_DEPTH ? level_start[lvl + 1] - 1 : 0x3F000000UL - 1;
			const unsigned long deltas[] = {first, first + 1, last};
			for (unsigned long delta : deltas) {
				unsigned long expires = clk + delta, bexp;
				unsigned int idx = calc_wheel_index(expires, clk, &bexp);
				unsigned long gran = 1UL << (3 * lvl);
				KTEST_INFO("clk=%lx lvl=%u delta=%lu\n", clk, lvl, delta);
				KEXPECT_EQ(level_of(idx), lvl);
				KEXPECT_EQ(idx % 64, ((expires >> (3 * lvl)) + 1) % 64);
				// Never early, late by at most one granule.
				KEXPECT_TRUE(time_after(bexp, expires));
				KEXPECT_LE(bexp - expires, gran);
				KEXPECT_EQ(bexp % gran, 0UL);
			}
		}
	}

	static const struct {
		unsigned long delta;
		unsigned long filed; // distance the bucket is computed from
	} clamp[] = {
		{0x3EFFFFFFUL, 0x3EFFFFFFUL},
		{0x3F000000UL, 0x3E000000UL},
		{0x7FFFFFFFUL, 0x3E000000UL},
		{0x7FFFFFFFFFFFFFFFUL, 0x3E000000UL},
	};
	const unsigned long clk = 1000;
	for (auto &c : clamp) {
		unsigned long bexp, want;
		KTEST_INFO("delta=%lx\n", c.delta);
		unsigned int idx = calc_wheel_index(clk + c.delta, clk, &want);
		KEXPECT_EQ(level_of(idx), 8u);
		KEXPECT_EQ(idx, 512 + (((clk + c.filed) >> 24) + 1) % 64);
		calc_wheel_index(clk + c.filed, clk, &bexp);
		KEXPECT_EQ(want, bexp);
	}

	// Already due: the current level-0 bucket, expiring now.
	static const unsigned long backs[] = {1, 63, 0x8000000000000000UL};
	for (unsigned long back : backs) {
		unsigned long bexp;
		KEXPECT_EQ(calc_wheel_index(clk - back, clk, &bexp), clk % 64);
		KEXPECT_EQ(bexp, clk);
	}
}

// The cases below own jiffies, so they run only on the host: in the image
// the real tick advances jiffies whenever the wheel's locks re-enable
// interrupts.
#ifdef KORVA_HOST
static unsigned long fired_at[512];
static int fire_count;
static timer_list sim[512];

static void record_fire(timer_list *t)
{
	fired_at[t - sim] = jiffies;
	fire_count++;
}

static void count_fire(timer_list *) { fire_count++; }

static void tick_to(unsigned long target)
{
	while (jiffies != target) {
		jiffies++;
		run_timer_softirq();
	}
}

KTEST(timer_wheel, expiry_simulation)
{
	jiffies = 0xfffffffffff00000UL; // wraps during the run
	init_timers();
	rnd_state rng = {5, 6, 7, 8};
	unsigned long level_dist[] = {40, 400, 4000, 30000, 200000};
	unsigned long distance[512], armed_clk[512];
	for (unsigned int i = 0; i < 512; i++) {
		timer_setup(&sim[i], record_fire, 0);
		fired_at[i] = 0;
	}
	fire_count = 0;
	unsigned long start = jiffies;
	unsigned long end = start + 260000;
	for (unsigned int i = 0; i < 512; i++) {
		// Arm in batches at different ticks so the wheel clock is not
		// always aligned.
		if (i % 64 == 0)
			tick_to(jiffies + prandom_u32_state(&rng) % 100);
		distance[i] = prandom_u32_state(&rng) % level_dist[i % 5];
		armed_clk[i] = jiffies;
		KEXPECT_EQ(mod_timer(&sim[i], jiffies + distance[i]), 0);
	}
	tick_to(end);
	KEXPECT_EQ(fire_count, 512);
	for (unsigned int i = 0; i < 512; i++) {
		unsigned long expires = armed_clk[i] + distance[i];
		// The wheel clock is one ahead of jiffies after a pass.
		unsigned long d = distance[i] ? distance[i] - 1 : 0;
		unsigned int lvl = 0;
		while (lvl + 1 < LVL_DEPTH && d >= level_start[lvl + 1])
			lvl++;
		KTEST_INFO("timer %u distance %lu\n", i, distance[i]);
		KEXPECT_FALSE(timer_pending(&sim[i]));
		KEXPECT_TRUE(time_after(fired_at[i], expires));
		KEXPECT_LE(fired_at[i] - expires, 1UL << (3 * lvl));
	}
}

static int rearm_count;
static void rearm_fn(timer_list *t)
{
	if (++rearm_count < 3)
		mod_timer(t, jiffies + 1);
}

KTEST(timer_wheel, arm_rearm_cancel)
{
	jiffies = 5000;
	init_timers();
	timer_list t;
	timer_setup(&t, count_fire, 0);
	fire_count = 0;

	KEXPECT_EQ(mod_timer_pending(&t, jiffies + 10), 0);
	KEXPECT_FALSE(timer_pending(&t));
	KEXPECT_EQ(del_timer(&t), 0);

	KEXPECT_EQ(mod_timer(&t, jiffies + 100), 0);
	KEXPECT_TRUE(timer_pending(&t));
	unsigned int idx = (t.flags & TIMER_ARRAYMASK) >> TIMER_ARRAYSHIFT;
	KEXPECT_EQ(mod_timer(&t, jiffies + 100), 1);
	// Same level-1 bucket: only the expiry moves.
	KEXPECT_EQ(mod_timer(&t, jiffies + 101), 1);
	KEXPECT_EQ(t.expires, jiffies + 101);
	KEXPECT_EQ((t.flags & TIMER_ARRAYMASK) >> TIMER_ARRAYSHIFT, idx);
	// Reduce never moves a timer later.
	KEXPECT_EQ(timer_reduce(&t, jiffies + 300), 1);
	KEXPECT_EQ(t.expires, jiffies + 101);
	KEXPECT_EQ(timer_reduce(&t, jiffies + 20), 1);
	KEXPECT_EQ(t.expires, jiffies + 20);
	KEXPECT_EQ(mod_timer_pending(&t, jiffies + 2), 1);
	KEXPECT_EQ(try_to_del_timer_sync(&t), 1);
	KEXPECT_EQ(del_timer(&t), 0);
	tick_to(jiffies + 200);
	KEXPECT_EQ(fire_count, 0);

	// jiffies + 1 on a current wheel runs when jiffies reaches expires + 1.
	t.expires = jiffies + 1;
	add_timer(&t);
	unsigned long expires = t.expires;
	tick_to(expires);
	KEXPECT_EQ(fire_count, 0);
	tick_to(expires + 1);
	KEXPECT_EQ(fire_count, 1);

	// A timer already in the past runs at the next pass.
	KEXPECT_EQ(mod_timer(&t, jiffies - 50), 0);
	tick_to(jiffies + 1);
	KEXPECT_EQ(fire_count, 2);

	// After a long idle stretch the wheel clock is forwarded before
	// indexing, so a near timer is still near.
	jiffies += 1000000;
	KEXPECT_EQ(mod_timer(&t, jiffies + 1), 0);
	KEXPECT_EQ(level_of((t.flags & TIMER_ARRAYMASK) >> TIMER_ARRAYSHIFT), 0u);
	tick_to(jiffies + 2);
	KEXPECT_EQ(fire_count, 3);

	// Far timers are clamped to the last level.
	KEXPECT_EQ(mod_timer(&t, jiffies + 0x7FFFFFFF), 0);
	KEXPECT_EQ(level_of((t.flags & TIMER_ARRAYMASK) >> TIMER_ARRAYSHIFT), 8u);
	KEXPECT_EQ(del_timer_sync(&t), 1);

	// A callback may re-arm its own timer.
	timer_setup(&t, rearm_fn, 0);
	rearm_count = 0;
	mod_timer(&t, jiffies + 1);
	tick_to(jiffies + 10);
	KEXPECT_EQ(rearm_count, 3);
	KEXPECT_FALSE(timer_pending(&t));
	jiffies = 0;
	init_timers();
}
#endif
