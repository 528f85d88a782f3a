// Per-CPU counters across processor hot-plug: the dead state folds the
// removed processor's delta into the shared count, so the exact sum over
// the online processors stays exact.
#include <korva/cpu.h>
#include <korva/cpumask.h>
#include <korva/ktest.h>
#include <korva/percpu_counter.h>
#include <korva/smp_call.h>

namespace {
void add_seven(void *arg) { percpu_counter_add(static_cast<percpu_counter *>(arg), 7); }
} // namespace

KTEST(percpu_counter_hotplug, dead_cpu_delta_is_folded)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP("needs a second processor");
	unsigned int cpu = cpumask_next(0, cpu_online_mask);
	percpu_counter c;
	KASSERT_EQ(percpu_counter_init(&c, 100, GFP_KERNEL), 0);
	KASSERT_EQ(smp_call_function_single(static_cast<int>(cpu), add_seven, &c, 1), 0);
	KEXPECT_EQ(*per_cpu_ptr(c.counters, cpu), 7);
	KEXPECT_EQ(percpu_counter_read(&c), 100);
	KEXPECT_EQ(percpu_counter_sum(&c), 107);
	KASSERT_EQ(cpu_down(cpu), 0);
	KEXPECT_EQ(*per_cpu_ptr(c.counters, cpu), 0);
	KEXPECT_EQ(percpu_counter_read(&c), 107);
	KEXPECT_EQ(percpu_counter_sum(&c), 107);
	int want = 2 * static_cast<int>(num_online_cpus());
	KEXPECT_EQ(percpu_counter_batch, want > 32 ? want : 32);
	KASSERT_EQ(cpu_up(cpu), 0);
	KEXPECT_EQ(percpu_counter_sum(&c), 107);
	percpu_counter_destroy(&c);
}
