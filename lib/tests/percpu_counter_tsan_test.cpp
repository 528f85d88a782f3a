// Per-CPU counters with host threads as CPUs: concurrent adds of mixed
// sizes, then every CPU's delta folded as if it went away; the count is then
// exact.
#include <korva/ktest.h>
#include <korva/percpu_counter.h>

#include "test_prng.h"

namespace {
constexpr unsigned NCPU = 4;
struct world {
	percpu_counter c;
	s64 added[NCPU];
};

void adder(unsigned int cpu, void *p)
{
	auto *w = static_cast<world *>(p);
	test_prng rng(cpu + 1);
	for (int i = 0; i < 100000; i++) {
		s64 v = static_cast<s64>(rng.below(41)) - 20;
		if (rng.below(100) == 0)
			v *= 1000;
		percpu_counter_add_batch(&w->c, v, 32);
		w->added[cpu] += v;
	}
}
} // namespace

KTEST(percpu_counter_tsan, sums_exact_after_folding)
{
	static world w;
	host_percpu_setup(NCPU);
	KASSERT_EQ(percpu_counter_init(&w.c, 100, GFP_KERNEL), 0);
	for (unsigned cpu = 0; cpu < NCPU; cpu++)
		*per_cpu_ptr(w.c.counters, cpu) = 0;
	host_run_cpus(NCPU, adder, &w);
	s64 total = 100;
	for (unsigned cpu = 0; cpu < NCPU; cpu++) {
		total += w.added[cpu];
		s32 delta = *per_cpu_ptr(w.c.counters, cpu);
		KEXPECT_LT(delta, 32);
		KEXPECT_GT(delta, -32);
	}
	for (unsigned cpu = 0; cpu < NCPU; cpu++)
		percpu_counter_cpu_dead(cpu);
	KEXPECT_EQ(percpu_counter_read(&w.c), total);
	for (unsigned cpu = 0; cpu < NCPU; cpu++)
		KEXPECT_EQ(*per_cpu_ptr(w.c.counters, cpu), 0);
	percpu_counter_destroy(&w.c);
}
