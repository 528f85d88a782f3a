// Processor topology: which processors share a core, a package and a
// last-level cache, built one processor at a time as each comes up and
// undone as it goes down. Links across NUMA nodes are refused, except that
// the cache link of a sub-NUMA-cluster package is dropped silently.
#include <asm/cpufeature.h>
#include <asm/smp.h>
#include <korva/bug.h>
#include <korva/nodemask.h>
#include <korva/printk.h>

DEFINE_PER_CPU(cpumask, cpu_sibling_map);
DEFINE_PER_CPU(cpumask, cpu_core_map);
DEFINE_PER_CPU(cpumask, cpu_llc_shared_map);
DECLARE_PER_CPU(u16, cpu_llc_id); // with the cache description

cpumask cpu_sibling_setup_mask;
unsigned int __max_smt_threads = 1;
unsigned int __max_logical_packages;
unsigned int logical_packages;
bool x86_has_numa_in_package;
int x86_topology_update;
unsigned int total_cpus;

static cpuinfo_x86 *cpu_data(unsigned int cpu) { return &per_cpu(cpu_info, cpu); }

// One package whose last-level cache spans two nodes.
static const x86_cpu_id snc_cpu[] = {
	{X86_VENDOR_VAZAR, 6, 0x55, 0, 0, 0},
	{},
};

static bool topology_same_node(const cpuinfo_x86 *c, const cpuinfo_x86 *o)
{
	return cpu_to_node(c->cpu_index) == cpu_to_node(o->cpu_index);
}

static bool topology_sane(const cpuinfo_x86 *c, const cpuinfo_x86 *o, const char *name)
{
	int cpu1 = c->cpu_index, cpu2 = o->cpu_index;
	return !WARN_ONCE(!topology_same_node(c, o),
			  "sched: CPU #%d's %s-sibling CPU #%d is not on the same node! "
			  "[node: %d != %d]. Ignoring dependency.\n",
			  cpu1, name, cpu2, cpu_to_node(cpu1), cpu_to_node(cpu2));
}

static bool match_smt(const cpuinfo_x86 *c, const cpuinfo_x86 *o)
{
	if (boot_cpu_has(X86_FEATURE_TOPOEXT)) {
		if (c->phys_proc_id == o->phys_proc_id &&
		    per_cpu(cpu_llc_id, c->cpu_index) == per_cpu(cpu_llc_id, o->cpu_index)) {
			if (c->cpu_core_id == o->cpu_core_id)
				return topology_sane(c, o, "smt");
			if (c->cu_id != 0xff && c->cu_id == o->cu_id)
				return topology_sane(c, o, "smt");
		}
	} else if (c->phys_proc_id == o->phys_proc_id && c->cpu_core_id == o->cpu_core_id) {
		return topology_sane(c, o, "smt");
	}
	return false;
}

static bool match_llc(const cpuinfo_x86 *c, const cpuinfo_x86 *o)
{
	u16 id = per_cpu(cpu_llc_id, c->cpu_index);
	if (id == BAD_APICID || id != per_cpu(cpu_llc_id, o->cpu_index))
		return false;
	// Sub-NUMA clustering: both nodes of the package report one cache,
	// but the scheduler must not build a domain across the nodes.
	if (!topology_same_node(c, o) && x86_match_cpu(snc_cpu))
		return false;
	return topology_sane(c, o, "llc");
}

static bool match_pkg(const cpuinfo_x86 *c, const cpuinfo_x86 *o)
{
	return c->phys_proc_id == o->phys_proc_id;
}

static void link_mask(cpumask *(*mask)(unsigned int), unsigned int a, unsigned int b)
{
	cpumask_set_cpu(a, mask(b));
	cpumask_set_cpu(b, mask(a));
}

static cpumask *sibling_of(unsigned int cpu) { return &per_cpu(cpu_sibling_map, cpu); }
static cpumask *core_of(unsigned int cpu) { return &per_cpu(cpu_core_map, cpu); }
static cpumask *llc_of(unsigned int cpu) { return &per_cpu(cpu_llc_shared_map, cpu); }

const cpumask *cpu_coregroup_mask(int cpu) { return cpu_llc_shared_mask(cpu); }

void set_cpu_sibling_map(int cpu_)
{
	unsigned int cpu = static_cast<unsigned int>(cpu_);
	bool has_smt = smp_num_siblings > 1;
	bool has_mp = has_smt || boot_cpu_data.x86_max_cores > 1;
	cpuinfo_x86 *c = cpu_data(cpu);

	cpumask_set_cpu(cpu, &cpu_sibling_setup_mask);
	if (!has_mp) {
		cpumask_set_cpu(cpu, sibling_of(cpu));
		cpumask_set_cpu(cpu, llc_of(cpu));
		cpumask_set_cpu(cpu, core_of(cpu));
		c->booted_cores = 1;
		return;
	}

	unsigned int i;
	for_each_cpu(i, &cpu_sibling_setup_mask) {
		const cpuinfo_x86 *o = cpu_data(i);
		if (i == cpu || (has_smt && match_smt(c, o)))
			link_mask(sibling_of, cpu, i);
		if (i == cpu || (has_mp && match_llc(c, o)))
			link_mask(llc_of, cpu, i);
	}

	unsigned int threads = cpumask_weight(sibling_of(cpu));
	for_each_cpu(i, &cpu_sibling_setup_mask) {
		cpuinfo_x86 *o = cpu_data(i);
		if (i == cpu || (has_mp && match_pkg(c, o))) {
			link_mask(core_of, cpu, i);
			if (threads == 1) {
				// The first thread of a new core counts it, in this
				// processor's record and in every other one of the
				// package.
				if (cpumask_first(sibling_of(i)) == i)
					c->booted_cores++;
				if (i != cpu)
					o->booted_cores++;
			} else if (i != cpu && !c->booted_cores) {
				c->booted_cores = o->booted_cores;
			}
		}
		if (match_pkg(c, o) && !topology_same_node(c, o))
			x86_has_numa_in_package = true;
	}

	if (threads > __max_smt_threads)
		__max_smt_threads = threads;
}

void remove_siblinginfo(int cpu_)
{
	unsigned int cpu = static_cast<unsigned int>(cpu_);
	cpuinfo_x86 *c = cpu_data(cpu);
	unsigned int sibling;

	bool last_thread = cpumask_weight(sibling_of(cpu)) == 1;
	for_each_cpu(sibling, core_of(cpu)) {
		cpumask_clear_cpu(cpu, core_of(sibling));
		// The last thread of a core takes the core away from its package.
		if (last_thread)
			cpu_data(sibling)->booted_cores--;
	}
	for_each_cpu(sibling, sibling_of(cpu))
		cpumask_clear_cpu(cpu, sibling_of(sibling));
	for_each_cpu(sibling, llc_of(cpu))
		cpumask_clear_cpu(cpu, llc_of(sibling));
	cpumask_clear(llc_of(cpu));
	cpumask_clear(sibling_of(cpu));
	cpumask_clear(core_of(cpu));
	c->cpu_core_id = 0;
	c->booted_cores = 0;
	cpumask_clear_cpu(cpu, &cpu_sibling_setup_mask);

	unsigned int max_threads = 1, i;
	for_each_online_cpu(i) {
		if (i == cpu)
			continue;
		unsigned int threads = cpumask_weight(sibling_of(i));
		if (threads > max_threads)
			max_threads = threads;
	}
	__max_smt_threads = max_threads;
}

int topology_phys_to_logical_pkg(unsigned int pkg)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		const cpuinfo_x86 *c = cpu_data(cpu);
		if (c->initialized && c->phys_proc_id == pkg)
			return c->logical_proc_id;
	}
	return -1;
}

int topology_update_package_map(unsigned int pkg, unsigned int cpu)
{
	int logical = topology_phys_to_logical_pkg(pkg);
	if (logical < 0) {
		logical = static_cast<int>(logical_packages++);
		if (static_cast<unsigned int>(logical) != pkg)
			pr_info("CPU %u Converting physical %u to logical package %u\n", cpu, pkg,
				static_cast<unsigned int>(logical));
	}
	cpu_data(cpu)->logical_proc_id = static_cast<u16>(logical);
	return 0;
}

unsigned int topology_max_packages(unsigned int ncpus)
{
	unsigned int per_pkg = cpu_data(0)->booted_cores * __max_smt_threads;
	if (!per_pkg)
		per_pkg = 1;
	__max_logical_packages = (ncpus + per_pkg - 1) / per_pkg;
	return __max_logical_packages;
}

bool topology_is_primary_thread(unsigned int cpu)
{
	if (smp_num_siblings <= 1)
		return true;
	unsigned int mask = 1;
	while (mask < static_cast<unsigned int>(smp_num_siblings))
		mask <<= 1;
	return !(per_cpu(x86_cpu_to_apicid, cpu) & (mask - 1));
}

bool topology_smt_supported(void) { return smp_num_siblings > 1; }

int arch_update_cpu_topology(void)
{
	int ret = x86_topology_update;
	x86_topology_update = 0;
	return ret;
}

void topology_reset_for_test(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		cpumask_clear(sibling_of(cpu));
		cpumask_clear(core_of(cpu));
		cpumask_clear(llc_of(cpu));
	}
	cpumask_clear(&cpu_sibling_setup_mask);
	__max_smt_threads = 1;
	logical_packages = 0;
	x86_has_numa_in_package = false;
}
