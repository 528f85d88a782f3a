// Per-CPU counters on one CPU: folding at the batch, the exact sum, the
// comparison shortcut and the fold of a removed CPU.
#include <korva/ktest.h>
#include <korva/percpu_counter.h>

KTEST(percpu_counter, folds_at_the_batch)
{
	percpu_counter c;
	KASSERT_EQ(percpu_counter_init(&c, 0, GFP_KERNEL), 0);
	for (int i = 0; i < 31; i++)
		percpu_counter_add_batch(&c, 1, 32);
	KEXPECT_EQ(percpu_counter_read(&c), 0);
	KEXPECT_EQ(percpu_counter_sum(&c), 31);
	percpu_counter_add_batch(&c, 1, 32);
	KEXPECT_EQ(percpu_counter_read(&c), 32);
	KEXPECT_EQ(*this_cpu_ptr(c.counters), 0);
	percpu_counter_add_batch(&c, -40, 32); // a large delta folds at once
	KEXPECT_EQ(percpu_counter_read(&c), -8);
	KEXPECT_EQ(percpu_counter_read_positive(&c), 0);
	percpu_counter_set(&c, 7);
	KEXPECT_EQ(percpu_counter_sum(&c), 7);
	percpu_counter_destroy(&c);
	KEXPECT_FALSE(percpu_counter_initialized(&c));
	percpu_counter_destroy(&c); // a second destroy does nothing
}

KTEST(percpu_counter, compare_uses_the_rough_count_when_far)
{
	percpu_counter c;
	KASSERT_EQ(percpu_counter_init(&c, 1000, GFP_KERNEL), 0);
	percpu_counter_add_batch(&c, -20, 32); // delta only: sum 980
	static const struct {
		s64 rhs;
		int result;
	} cases[] = {
		{0, 1}, {2000, -1}, {979, 1}, {980, 0}, {981, -1}, {990, -1},
	};
	for (const auto &t : cases)
		KEXPECT_EQ(__percpu_counter_compare(&c, t.rhs, 32), t.result);
	percpu_counter_destroy(&c);
}

KTEST(percpu_counter, dead_cpu_delta_is_folded)
{
	percpu_counter a, b;
	KASSERT_EQ(percpu_counter_init(&a, 5, GFP_KERNEL), 0);
	KASSERT_EQ(percpu_counter_init(&b, 0, GFP_KERNEL), 0);
	percpu_counter_add_batch(&a, 10, 32);
	percpu_counter_add_batch(&b, -3, 32);
	int saved = percpu_counter_batch;
	percpu_counter_batch = 0;
	percpu_counter_cpu_dead(0);
	KEXPECT_EQ(percpu_counter_batch, 32); // recomputed: max(32, 2 x online)
	percpu_counter_batch = saved;
	KEXPECT_EQ(percpu_counter_read(&a), 15);
	KEXPECT_EQ(percpu_counter_read(&b), -3);
	KEXPECT_EQ(*per_cpu_ptr(a.counters, 0), 0);
	KEXPECT_EQ(percpu_counter_sum(&a), 15);
	percpu_counter_destroy(&a);
	percpu_counter_destroy(&b);
}
