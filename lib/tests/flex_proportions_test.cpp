// Flexible proportions: period ageing of the total and of sources that
// catch up late, fraction clamping and the capped count.
#include <korva/flex_proportions.h>
#include <korva/ktest.h>

namespace {
void add_events(fprop_global *p, s64 n) { percpu_counter_add(&p->events, n); }
} // namespace

KTEST(flex_proportions, periods_age_the_total)
{
	fprop_global p;
	KASSERT_EQ(fprop_global_init(&p, GFP_KERNEL), 0);
	KEXPECT_FALSE(fprop_new_period(&p, 1)); // a fresh total is 1
	KEXPECT_EQ(p.period, 0u);
	add_events(&p, 999);
	KEXPECT_TRUE(fprop_new_period(&p, 1));
	KEXPECT_EQ(percpu_counter_sum(&p.events), 500);
	KEXPECT_EQ(p.period, 1u);
	KEXPECT_TRUE(fprop_new_period(&p, 2));
	KEXPECT_EQ(percpu_counter_sum(&p.events), 125);
	KEXPECT_EQ(p.period, 3u);
	KEXPECT_EQ(p.sequence.sequence % 2, 0u);
	KEXPECT_TRUE(fprop_new_period(&p, 64));
	KEXPECT_EQ(percpu_counter_sum(&p.events), 0);
	KEXPECT_EQ(p.period, 67u);
	fprop_global_destroy(&p);
}

KTEST(flex_proportions, single_sources_catch_up)
{
	fprop_global p;
	KASSERT_EQ(fprop_global_init(&p, GFP_KERNEL), 0);
	static const struct {
		int periods;
		unsigned long before, after;
	} cases[] = {{2, 600, 150}, {70, 600, 0}, {63, 1ul << 63, 1}, {1, 1, 0}};
	for (const auto &t : cases) {
		fprop_local_single pl;
		fprop_local_init_single(&pl);
		pl.period = p.period;
		pl.events = t.before;
		add_events(&p, 1000);
		KASSERT_TRUE(fprop_new_period(&p, t.periods));
		unsigned long num, den;
		fprop_fraction_single(&p, &pl, &num, &den);
		KEXPECT_EQ(pl.events, t.after);
		KEXPECT_EQ(pl.period, p.period);
		KEXPECT_EQ(num, t.after);
		KEXPECT_GE(den, num);
		KEXPECT_NE(den, 0ul);
		fprop_local_destroy_single(&pl);
	}
	// Counting catches up first, then adds to both.
	fprop_local_single pl;
	fprop_local_init_single(&pl);
	pl.period = p.period;
	pl.events = 8;
	add_events(&p, 100);
	KASSERT_TRUE(fprop_new_period(&p, 1));
	s64 total = percpu_counter_sum(&p.events);
	__fprop_inc_single(&p, &pl);
	KEXPECT_EQ(pl.events, 5ul);
	KEXPECT_EQ(percpu_counter_sum(&p.events), total + 1);
	fprop_global_destroy(&p);
}

KTEST(flex_proportions, fractions_are_clamped)
{
	fprop_global p;
	KASSERT_EQ(fprop_global_init(&p, GFP_KERNEL), 0);
	add_events(&p, -1); // total 0
	fprop_local_single pl;
	fprop_local_init_single(&pl);
	unsigned long num = 9, den = 9;
	fprop_fraction_single(&p, &pl, &num, &den);
	KEXPECT_EQ(num, 0ul);
	KEXPECT_EQ(den, 1ul);
	pl.events = 50; // more than the whole total
	add_events(&p, 20);
	fprop_fraction_single(&p, &pl, &num, &den);
	KEXPECT_EQ(num, 50ul);
	KEXPECT_EQ(den, 50ul);
	fprop_global_destroy(&p);
}

KTEST(flex_proportions, capped_counting)
{
	static const struct {
		s64 source, total;
		int max_frac;
		bool counted;
	} cases[] = {
		{600, 1000, 512, false}, {400, 1000, 512, true}, {512, 1024, 512, true},
		{600, 1000, 1024, true}, {0, 0, 0, true},
	};
	for (const auto &t : cases) {
		fprop_global p;
		fprop_local_percpu pl;
		KASSERT_EQ(fprop_global_init(&p, GFP_KERNEL), 0);
		KASSERT_EQ(fprop_local_init_percpu(&pl, GFP_KERNEL), 0);
		percpu_counter_set(&p.events, t.total);
		percpu_counter_set(&pl.events, t.source);
		__fprop_inc_percpu_max(&p, &pl, t.max_frac);
		KEXPECT_EQ(percpu_counter_sum(&pl.events), t.source + (t.counted ? 1 : 0));
		KEXPECT_EQ(percpu_counter_sum(&p.events), t.total + (t.counted ? 1 : 0));
		fprop_local_destroy_percpu(&pl);
		fprop_global_destroy(&p);
	}
}

KTEST(flex_proportions, percpu_sources_catch_up)
{
	fprop_global p;
	fprop_local_percpu pl;
	KASSERT_EQ(fprop_global_init(&p, GFP_KERNEL), 0);
	KASSERT_EQ(fprop_local_init_percpu(&pl, GFP_KERNEL), 0);
	for (int i = 0; i < 600; i++)
		__fprop_inc_percpu(&p, &pl);
	KEXPECT_EQ(percpu_counter_sum(&pl.events), 600);
	KEXPECT_EQ(percpu_counter_sum(&p.events), 601);
	KASSERT_TRUE(fprop_new_period(&p, 2));
	unsigned long num, den;
	fprop_fraction_percpu(&p, &pl, &num, &den);
	KEXPECT_EQ(percpu_counter_sum(&pl.events), 150);
	KEXPECT_EQ(pl.period, 2u);
	KEXPECT_LE(num, den);
	KASSERT_TRUE(fprop_new_period(&p, 70));
	__fprop_inc_percpu(&p, &pl);
	KEXPECT_EQ(percpu_counter_sum(&pl.events), 1);
	fprop_local_destroy_percpu(&pl);
	fprop_global_destroy(&p);
}
