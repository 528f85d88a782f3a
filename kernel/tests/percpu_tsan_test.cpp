// Per-CPU data with host threads as CPUs: each CPU's copy is its own, and a
// sum over all copies sees every CPU's work.
#include <korva/ktest.h>
#include <korva/percpu.h>
#include <korva/smp.h>

static DEFINE_PER_CPU(unsigned long, percpu_test_counter);

static void bump(unsigned int cpu, void *)
{
	KEXPECT_EQ(smp_processor_id(), static_cast<int>(cpu));
	for (int i = 0; i < 100000; i++)
		this_cpu_inc(percpu_test_counter);
}

KTEST(percpu_host, copies_are_per_cpu)
{
	constexpr unsigned int ncpus = 4;
	host_percpu_setup(ncpus);
	host_run_cpus(ncpus, bump, nullptr);
	unsigned long sum = 0;
	for (unsigned int cpu = 0; cpu < ncpus; cpu++) {
		KEXPECT_EQ(per_cpu(percpu_test_counter, cpu), 100000ul);
		sum += per_cpu(percpu_test_counter, cpu);
	}
	KEXPECT_EQ(sum, ncpus * 100000ul);
}
