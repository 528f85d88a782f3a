// The x86 scheduling topology levels and asymmetric core priorities: while
// priorities are enabled the SMT and MC levels pack work onto the
// higher-priority cores.
#include <asm/smp.h>
#include <korva/mutex.h>
#include <korva/percpu.h>
#include "../../../kernel/sched/topology.h"


DEFINE_PER_CPU(int, sched_core_priority);
bool sched_itmt_capable;
unsigned int sysctl_sched_itmt_enabled;
static DEFINE_MUTEX(itmt_update_mutex);

static int x86_sched_itmt_flags(void) { return sysctl_sched_itmt_enabled ? DOMAIN_ASYM_PACKING : 0; }
static int x86_smt_flags(void) { return cpu_smt_flags() | x86_sched_itmt_flags(); }
static int x86_core_flags(void) { return cpu_core_flags() | x86_sched_itmt_flags(); }

static sched_domain_topology_level x86_numa_in_package_topology[] = {
	{cpu_smt_mask, x86_smt_flags, 0, 0, {}, "SMT"},
	{cpu_coregroup_mask, x86_core_flags, 0, 0, {}, "MC"},
	{nullptr, nullptr, 0, 0, {}, nullptr},
};

static sched_domain_topology_level x86_topology[] = {
	{cpu_smt_mask, x86_smt_flags, 0, 0, {}, "SMT"},
	{cpu_coregroup_mask, x86_core_flags, 0, 0, {}, "MC"},
	{cpu_cpu_mask, nullptr, 0, 0, {}, "DIE"},
	{nullptr, nullptr, 0, 0, {}, nullptr},
};

void arch_sched_topology_init(void)
{
	set_sched_topology(x86_has_numa_in_package ? x86_numa_in_package_topology : x86_topology);
}

int arch_asym_cpu_priority(int cpu) { return per_cpu(sched_core_priority, cpu); }

// INTERIM (docs/interim.md): no control groups: a rebuild is one partition
// over the active housekeeping CPUs; no "sched_itmt_enabled" sysctl file.
static void rebuild_sched_domains_interim(void) { partition_sched_domains(1, nullptr, nullptr); }

int sched_set_itmt_support(void)
{
	mutex_lock(&itmt_update_mutex);
	if (sched_itmt_capable) {
		mutex_unlock(&itmt_update_mutex);
		return 0;
	}
	sched_itmt_capable = true;
	sysctl_sched_itmt_enabled = 1;
	x86_topology_update = 1;
	rebuild_sched_domains_interim();
	mutex_unlock(&itmt_update_mutex);
	return 0;
}

void sched_clear_itmt_support(void)
{
	mutex_lock(&itmt_update_mutex);
	if (!sched_itmt_capable) {
		mutex_unlock(&itmt_update_mutex);
		return;
	}
	sched_itmt_capable = false;
	if (sysctl_sched_itmt_enabled) {
		sysctl_sched_itmt_enabled = 0;
		x86_topology_update = 1;
		rebuild_sched_domains_interim();
	}
	mutex_unlock(&itmt_update_mutex);
}

void sched_set_itmt_core_prio(int prio, int core_cpu)
{
	int i = 1;
	unsigned cpu;
	for_each_cpu(cpu, cpu_smt_mask(core_cpu)) {
		per_cpu(sched_core_priority, cpu) = prio * smp_num_siblings / i;
		i++;
	}
}
