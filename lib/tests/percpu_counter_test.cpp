// Per-CPU counters on one CPU: folding at the batch, the exact sum, the
// comparison shortcut and the fold of a removed CPU.
#include <korva/ktest.h>
#include <korva/percpu_counter.h>
#include <korva/smp.h>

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

#ifdef KORVA_HOST
void pcpu_reset_for_test(void);
extern "C" void korva_host_free(void *p);
extern "C" char __start_korva_percpu[];
namespace {
// Back to the one image copy the other cases use.
void drop_cpu_copies(unsigned int n)
{
	host_set_this_cpu(0);
	for (unsigned int i = 0; i < n; i++) {
		korva_host_free(__start_korva_percpu + __per_cpu_offset[i]);
		__per_cpu_offset[i] = 0;
	}
	host_set_this_cpu(0);
	pcpu_reset_for_test();
}
unsigned migrate_to;
bool migrations_armed;
void migrate(void)
{
	if (!migrations_armed)
		return;
	migrations_armed = false;
	host_set_this_cpu(migrate_to);
}
} // namespace

// The caller moves to another CPU at the last moment it is preemptible
// during an add that reaches the batch: the delta that reached it must
// still be the one folded.
KTEST(percpu_counter, migration_during_add_keeps_the_bound)
{
	host_percpu_setup(2);
	pcpu_reset_for_test(); // its units follow the new copies
	percpu_counter c;
	KASSERT_EQ(percpu_counter_init(&c, 0, GFP_KERNEL), 0);
	*per_cpu_ptr(c.counters, 0) = 0;
	*per_cpu_ptr(c.counters, 1) = 0;
	for (int i = 0; i < 31; i++)
		percpu_counter_add_batch(&c, -1, 32);
	host_preempt_point = migrate;
	for (int round = 0; round < 4; round++) {
		migrate_to = 1 - smp_processor_id();
		migrations_armed = true;
		percpu_counter_add_batch(&c, -1, 32);
		for (unsigned cpu = 0; cpu < 2; cpu++) {
			s32 delta = *per_cpu_ptr(c.counters, cpu);
			KEXPECT_LT(delta, 32);
			KEXPECT_GT(delta, -32);
		}
	}
	host_preempt_point = nullptr;
	s64 sum = 0;
	for (unsigned cpu = 0; cpu < 2; cpu++)
		sum += *per_cpu_ptr(c.counters, cpu);
	sum += percpu_counter_read(&c);
	KEXPECT_EQ(sum, -35);
	// Far from 20 by the rough count only if the bound held.
	KEXPECT_EQ(__percpu_counter_compare(&c, 20, 32), -1);
	percpu_counter_destroy(&c);
	drop_cpu_copies(2);
}
#endif
