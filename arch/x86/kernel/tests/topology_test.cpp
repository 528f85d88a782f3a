// Topology maps built one processor at a time from synthetic layouts: SMT,
// multi-core, several nodes, and holes in the APIC ids; links across nodes
// are refused, and taking a core's last thread away uncounts the core.
#include <asm/cpufeature.h>
#include <asm/numa.h>
#include <asm/smp.h>
#include <korva/ktest.h>
#include <korva/string.h>

#ifdef KORVA_HOST
extern "C" char __start_korva_percpu[];
extern "C" void korva_host_free(void *p);
void host_set_this_cpu(unsigned int cpu);

namespace {
struct cpu_layout {
	u16 apicid, pkg, core, llc;
	int node;
};

// Brings the processors of a layout "up" in order on host per-CPU copies.
struct topo_fixture {
	unsigned int saved_nr = nr_cpu_ids;
	cpumask possible = __cpu_possible_mask, online = __cpu_online_mask;
	int siblings = smp_num_siblings;
	cpuinfo_x86 boot = boot_cpu_data;

	topo_fixture(const cpu_layout *cpus, unsigned int n, int threads_per_core, u16 cores_per_pkg)
	{
		host_percpu_setup(n);
		nr_cpu_ids = n;
		cpumask_clear(&__cpu_possible_mask);
		cpumask_clear(&__cpu_online_mask);
		for (unsigned int i = 0; i < n; i++) {
			cpumask_set_cpu(i, &__cpu_possible_mask);
			cpumask_set_cpu(i, &__cpu_online_mask);
		}
		smp_num_siblings = threads_per_core;
		boot_cpu_data.x86_max_cores = cores_per_pkg;
		topology_reset_for_test();
		for (unsigned int i = 0; i < n; i++) {
			cpuinfo_x86 *c = &per_cpu(cpu_info, i);
			memset(c, 0, sizeof(*c));
			c->cpu_index = static_cast<u16>(i);
			c->phys_proc_id = cpus[i].pkg;
			c->cpu_core_id = cpus[i].core;
			c->cu_id = 0xff;
			c->initialized = 1;
			per_cpu(cpu_llc_id, i) = cpus[i].llc;
			per_cpu(x86_cpu_to_apicid, i) = cpus[i].apicid;
			numa_set_node(static_cast<int>(i), cpus[i].node);
		}
		for (unsigned int i = 0; i < n; i++)
			set_cpu_sibling_map(static_cast<int>(i));
	}
	~topo_fixture()
	{
		topology_reset_for_test();
		for (unsigned int i = 0; i < nr_cpu_ids; i++) {
			korva_host_free(__start_korva_percpu + __per_cpu_offset[i]);
			__per_cpu_offset[i] = 0;
		}
		host_set_this_cpu(0);
		nr_cpu_ids = saved_nr;
		__cpu_possible_mask = possible;
		__cpu_online_mask = online;
		smp_num_siblings = siblings;
		boot_cpu_data = boot;
	}
};

// The members of a map as a bit word, for compact expectations.
unsigned long bits(const cpumask *m) { return m->bits[0]; }
} // namespace
#endif

KTEST(topology, smt_multicore_two_packages)
{
#ifndef KORVA_HOST
	KTEST_SKIP("synthetic layouts run on the host only");
#else
	// 2 packages x 2 cores x 2 threads, APIC id = pkg:core:thread.
	cpu_layout l[8];
	for (u16 id = 0; id < 8; id++)
		l[id] = {id, static_cast<u16>(id >> 2), static_cast<u16>((id >> 1) & 1), static_cast<u16>(id >> 2), 0};
	topo_fixture f(l, 8, 2, 2);
	struct {
		int cpu;
		unsigned long sibling, core, llc;
	} expect[] = {
		{0, 0x03, 0x0f, 0x0f}, {1, 0x03, 0x0f, 0x0f}, {3, 0x0c, 0x0f, 0x0f},
		{4, 0x30, 0xf0, 0xf0}, {7, 0xc0, 0xf0, 0xf0},
	};
	for (auto &e : expect) {
		KEXPECT_EQ(bits(cpu_sibling_mask(e.cpu)), e.sibling);
		KEXPECT_EQ(bits(cpu_core_mask(e.cpu)), e.core);
		KEXPECT_EQ(bits(cpu_llc_shared_mask(e.cpu)), e.llc);
	}
	for (unsigned int i = 0; i < 8; i++)
		KEXPECT_EQ(per_cpu(cpu_info, i).booted_cores, 2);
	KEXPECT_EQ(__max_smt_threads, 2u);
	KEXPECT_EQ(topology_max_packages(8), 2u);
	KEXPECT_TRUE(topology_is_primary_thread(2));
	KEXPECT_FALSE(topology_is_primary_thread(3));
	KEXPECT_FALSE(x86_has_numa_in_package);
#endif
}

KTEST(topology, cores_without_smt_and_holes)
{
#ifndef KORVA_HOST
	KTEST_SKIP("synthetic layouts run on the host only");
#else
	// One package, 4 cores, no SMT.
	{
		cpu_layout l[4];
		for (u16 id = 0; id < 4; id++)
			l[id] = {id, 0, id, 0, 0};
		topo_fixture f(l, 4, 1, 4);
		for (int i = 0; i < 4; i++) {
			KEXPECT_EQ(bits(cpu_sibling_mask(i)), 1ul << i);
			KEXPECT_EQ(bits(cpu_core_mask(i)), 0x0ful);
			KEXPECT_EQ(per_cpu(cpu_info, i).booted_cores, 4);
		}
		KEXPECT_EQ(__max_smt_threads, 1u);
	}
	// SMT-capable cores with only the first thread of each present
	// (APIC ids 0, 2, 4, 6): every core counts once, nobody has a sibling.
	{
		cpu_layout l[4];
		for (u16 i = 0; i < 4; i++)
			l[i] = {static_cast<u16>(2 * i), 0, i, 0, 0};
		topo_fixture f(l, 4, 2, 4);
		for (int i = 0; i < 4; i++) {
			KEXPECT_EQ(bits(cpu_sibling_mask(i)), 1ul << i);
			KEXPECT_EQ(per_cpu(cpu_info, i).booted_cores, 4);
		}
	}
	// Without multi-core or SMT every processor stands alone.
	{
		cpu_layout l[2] = {{0, 0, 0, 0, 0}, {1, 0, 0, 0, 0}};
		topo_fixture f(l, 2, 1, 1);
		KEXPECT_EQ(bits(cpu_core_mask(0)), 0x1ul);
		KEXPECT_EQ(bits(cpu_core_mask(1)), 0x2ul);
		KEXPECT_EQ(per_cpu(cpu_info, 1).booted_cores, 1);
	}
#endif
}

KTEST(topology, links_across_nodes_are_refused)
{
#ifndef KORVA_HOST
	KTEST_SKIP("synthetic layouts run on the host only");
#else
	// Two threads of one core (and one cache) reported on different nodes.
	cpu_layout l[4] = {{0, 0, 0, 0, 0}, {1, 0, 0, 0, 1}, {2, 0, 1, 0, 0}, {3, 0, 1, 0, 1}};
	topo_fixture f(l, 4, 2, 2);
	KEXPECT_EQ(bits(cpu_sibling_mask(0)), 0x1ul);
	KEXPECT_EQ(bits(cpu_sibling_mask(1)), 0x2ul);
	KEXPECT_EQ(bits(cpu_llc_shared_mask(0)), 0x5ul);
	KEXPECT_EQ(bits(cpu_llc_shared_mask(1)), 0xaul);
	// The package still holds all four, and spans two nodes.
	KEXPECT_EQ(bits(cpu_core_mask(0)), 0xful);
	KEXPECT_TRUE(x86_has_numa_in_package);
#endif
}

KTEST(topology, sub_numa_cluster_cache_split)
{
#ifndef KORVA_HOST
	KTEST_SKIP("synthetic layouts run on the host only");
#else
	cpuinfo_x86 saved = boot_cpu_data;
	boot_cpu_data.x86_vendor = X86_VENDOR_VAZAR;
	boot_cpu_data.x86 = 6;
	boot_cpu_data.x86_model = 0x55;
	{
		cpu_layout l[4] = {{0, 0, 0, 7, 0}, {2, 0, 1, 7, 0}, {4, 0, 2, 7, 1}, {6, 0, 3, 7, 1}};
		topo_fixture f(l, 4, 1, 4);
		boot_cpu_data.x86_vendor = X86_VENDOR_VAZAR;
		KEXPECT_EQ(bits(cpu_llc_shared_mask(0)), 0x3ul);
		KEXPECT_EQ(bits(cpu_llc_shared_mask(3)), 0xcul);
	}
	boot_cpu_data = saved;
#endif
}

KTEST(topology, last_thread_of_a_core_uncounts_it)
{
#ifndef KORVA_HOST
	KTEST_SKIP("synthetic layouts run on the host only");
#else
	// One package, 2 cores x 2 threads.
	cpu_layout l[4] = {{0, 0, 0, 0, 0}, {1, 0, 0, 0, 0}, {2, 0, 1, 0, 0}, {3, 0, 1, 0, 0}};
	topo_fixture f(l, 4, 2, 2);
	remove_siblinginfo(3);
	cpumask_clear_cpu(3, &__cpu_online_mask);
	// A sibling is left: the core still counts.
	for (int i = 0; i < 3; i++)
		KEXPECT_EQ(per_cpu(cpu_info, i).booted_cores, 2);
	KEXPECT_EQ(bits(cpu_sibling_mask(2)), 0x4ul);
	remove_siblinginfo(2);
	cpumask_clear_cpu(2, &__cpu_online_mask);
	KEXPECT_EQ(per_cpu(cpu_info, 0).booted_cores, 1);
	KEXPECT_EQ(per_cpu(cpu_info, 1).booted_cores, 1);
	KEXPECT_EQ(bits(cpu_core_mask(0)), 0x3ul);
	KEXPECT_EQ(per_cpu(cpu_info, 2).booted_cores, 0);
	KEXPECT_EQ(__max_smt_threads, 2u);
	// Bringing a thread back (identified again) counts its core again.
	per_cpu(cpu_info, 2).cpu_core_id = 1;
	cpumask_set_cpu(2, &__cpu_online_mask);
	set_cpu_sibling_map(2);
	KEXPECT_EQ(per_cpu(cpu_info, 0).booted_cores, 2);
	KEXPECT_EQ(per_cpu(cpu_info, 2).booted_cores, 2);
#endif
}
