// Reverse affinity maps over a synthetic topology: 8 CPUs in two nodes of
// one package each, two cores per package, two threads per core.
#include <asm/numa.h>
#include <asm/smp.h>
#include <korva/cpu_rmap.h>
#include <korva/ktest.h>
#include <korva/nodemask.h>

#ifdef KORVA_HOST
extern "C" char __start_korva_percpu[];
extern "C" void korva_host_free(void *p);
void host_set_this_cpu(unsigned int cpu);
extern const cpumask *node_to_cpumask_map[MAX_NUMNODES];

namespace {
cpumask mask_of(unsigned long bits)
{
	cpumask m;
	cpumask_clear(&m);
	m.bits[0] = bits;
	return m;
}

struct rmap_topology {
	unsigned int saved_nr = nr_cpu_ids;
	cpumask possible = __cpu_possible_mask, online = __cpu_online_mask;
	const cpumask *saved_nodes[2] = {node_to_cpumask_map[0], node_to_cpumask_map[1]};
	cpumask nodes[2] = {mask_of(0x0f), mask_of(0xf0)};

	rmap_topology()
	{
		host_percpu_setup(8);
		nr_cpu_ids = 8;
		__cpu_possible_mask = mask_of(0xff);
		__cpu_online_mask = mask_of(0xff);
		for (int cpu = 0; cpu < 8; cpu++) {
			per_cpu(cpu_sibling_map, cpu) = mask_of(3ul << (cpu & ~1));
			per_cpu(cpu_core_map, cpu) = mask_of(0xful << (cpu & ~3));
			per_cpu(x86_cpu_to_node_map, cpu) = cpu / 4;
		}
		node_to_cpumask_map[0] = &nodes[0];
		node_to_cpumask_map[1] = &nodes[1];
	}
	~rmap_topology()
	{
		node_to_cpumask_map[0] = saved_nodes[0];
		node_to_cpumask_map[1] = saved_nodes[1];
		for (unsigned int i = 0; i < nr_cpu_ids; i++) {
			korva_host_free(__start_korva_percpu + __per_cpu_offset[i]);
			__per_cpu_offset[i] = 0;
		}
		host_set_this_cpu(0);
		nr_cpu_ids = saved_nr;
		__cpu_possible_mask = possible;
		__cpu_online_mask = online;
	}
};

struct near_want {
	u16 index, dist;
};

void expect_map(const cpu_rmap *rmap, const near_want (&want)[8])
{
	for (int cpu = 0; cpu < 8; cpu++) {
		KEXPECT_EQ(rmap->near[cpu].index, want[cpu].index);
		KEXPECT_EQ(rmap->near[cpu].dist, want[cpu].dist);
	}
}
} // namespace
#endif

KTEST(cpu_rmap, nearest_object_by_topology)
{
#ifndef KORVA_HOST
	KTEST_SKIP("a synthetic topology runs on the host only");
#else
	rmap_topology topo;
	constexpr u16 INF = CPU_RMAP_DIST_INF;
	cpu_rmap *rmap = alloc_cpu_rmap(4, GFP_KERNEL);
	KASSERT_NE(rmap, nullptr);
	expect_map(rmap, {{0, INF}, {1, INF}, {2, INF}, {3, INF}, {0, INF}, {1, INF}, {2, INF}, {3, INF}});
	int objs[4];
	for (int i = 0; i < 4; i++)
		KEXPECT_EQ(cpu_rmap_add(rmap, &objs[i]), i);
	KEXPECT_EQ(rmap->used, 4u);

	cpumask two = mask_of(1ul << 2);
	KEXPECT_EQ(cpu_rmap_update(rmap, 1, &two), 0);
	// CPU 2 itself, its thread sibling 3, the rest of its package (which
	// is its node here); CPU 5 lost object 1 and finds no neighbour with a
	// known distance; node 1 is otherwise untouched.
	expect_map(rmap, {{1, 2}, {1, 2}, {1, 0}, {1, 1}, {0, INF}, {1, INF}, {2, INF}, {3, INF}});
	KEXPECT_EQ(cpu_rmap_lookup_obj(rmap, 0), &objs[1]);

	// Object 1 moves to CPU 6 in the other node.
	cpumask six = mask_of(1ul << 6);
	cpu_rmap_update(rmap, 1, &six);
	expect_map(rmap, {{1, INF}, {1, INF}, {1, INF}, {1, INF}, {1, 2}, {1, 2}, {1, 0}, {1, 1}});

	// Object 0 on CPU 1: node 0 takes it at distances 0 and 1, and 2
	// through the package.
	cpumask one = mask_of(1ul << 1);
	cpu_rmap_update(rmap, 0, &one);
	expect_map(rmap, {{0, 1}, {0, 0}, {0, 2}, {0, 2}, {1, 2}, {1, 2}, {1, 0}, {1, 1}});
	KEXPECT_EQ(cpu_rmap_lookup_index(rmap, 3), 0u);

	KEXPECT_EQ(cpu_rmap_put(rmap), 1);
	KEXPECT_EQ(alloc_cpu_rmap(65536, GFP_KERNEL), nullptr);
	cpu_rmap *big = alloc_cpu_rmap(65535, GFP_KERNEL);
	KEXPECT_NE(big, nullptr);
	if (big) {
		kref_get(&big->refcount);
		KEXPECT_EQ(cpu_rmap_put(big), 0);
		KEXPECT_EQ(cpu_rmap_put(big), 1);
	}
#endif
}
