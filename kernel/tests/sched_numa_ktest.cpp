// NUMA levels of the scheduling domains, on the machines the test list
// boots: two nodes (2 sockets x 2 cores x 2 threads, distance 21) and four
// nodes of two CPUs in a ring (neighbours 20 apart, opposite nodes 40).
// On other machines only the checks that hold everywhere run.
#include <korva/cpu.h>
#include <korva/ktest.h>
#include <korva/mmzone.h>
#include <korva/nodemask.h>
#include <korva/string.h>
#include "../sched/sched.h"

int __node_distance(int from, int to);

namespace {

bool span_is(sched_domain *sd, unsigned long bits)
{
	cpumask want;
	cpumask_clear(&want);
	for (unsigned c = 0; c < 64 && c < nr_cpu_ids; c++) {
		if (bits & (1ul << c))
			cpumask_set_cpu(c, &want);
	}
	return cpumask_equal(sched_domain_span(sd), &want);
}

unsigned long mask_bits(const cpumask *m) { return cpumask_bits(m)[0]; }

struct level_want {
	const char *name;
	unsigned long span;
	int flags;
};

// CPU 0's chain after degenerate levels are gone.
void expect_chain(const level_want *want, int n)
{
	rcu_read_lock();
	sched_domain *sd = cpu_rq(0)->sd;
	for (int i = 0; i < n; i++) {
		KASSERT_NE(sd, nullptr);
		KEXPECT_STREQ(sd->name, want[i].name);
		KEXPECT_TRUE(span_is(sd, want[i].span));
		if (!span_is(sd, want[i].span))
			ktest_printf("level %d: span %#lx, want %#lx\n", i, mask_bits(sched_domain_span(sd)),
				     want[i].span);
		KEXPECT_EQ(sd->flags, want[i].flags);
		sd = sd->parent;
	}
	KEXPECT_EQ(sd, nullptr);
	rcu_read_unlock();
}

// Every domain's groups cover its span; overlapping ones may share CPUs,
// each group's balance CPUs lie inside it and have the group as their own
// child domain.
void check_groups_cover(int cpu)
{
	sched_domain *sd;
	for_each_domain(cpu, sd) {
		cpumask seen;
		cpumask_clear(&seen);
		sched_group *sg = sd->groups;
		KEXPECT_TRUE(cpumask_test_cpu(static_cast<unsigned>(cpu), sched_group_span(sg)));
		do {
			cpumask_or(&seen, &seen, sched_group_span(sg));
			KEXPECT_FALSE(cpumask_empty(group_balance_mask(sg)));
			KEXPECT_TRUE(bitmap_subset(cpumask_bits(group_balance_mask(sg)),
						   cpumask_bits(sched_group_span(sg)), nr_cpu_ids));
			KEXPECT_EQ(sg->sgc->capacity > 0, true);
			sg = sg->next;
		} while (sg != sd->groups);
		KEXPECT_TRUE(cpumask_equal(&seen, sched_domain_span(sd)));
		KEXPECT_EQ(!!(sd->flags & DOMAIN_OVERLAP), !!(sd->flags & DOMAIN_NUMA));
	}
}

constexpr int BASE = DOMAIN_LOAD_BALANCE | DOMAIN_BALANCE_NEWIDLE | DOMAIN_BALANCE_EXEC | DOMAIN_BALANCE_FORK |
		     DOMAIN_WAKE_AFFINE;
constexpr int MC = BASE | DOMAIN_SHARE_PKG_RESOURCES | DOMAIN_PREFER_SIBLING;
constexpr int NEAR = BASE | DOMAIN_NUMA | DOMAIN_SERIALIZE | DOMAIN_OVERLAP;
constexpr int FAR = DOMAIN_LOAD_BALANCE | DOMAIN_BALANCE_NEWIDLE | DOMAIN_NUMA | DOMAIN_SERIALIZE | DOMAIN_OVERLAP;

bool two_node_machine() { return nr_node_ids == 2 && nr_cpu_ids == 8 && __node_distance(0, 1) == 21; }
bool ring_machine() { return nr_node_ids == 4 && nr_cpu_ids == 8 && __node_distance(0, 2) == 40; }

} // namespace

KTEST(sched_numa, distances_and_levels)
{
	// The distances are distinct, ascending, start with the local one and
	// hold every entry of node 0's row.
	KASSERT_GE(sched_domains_numa_levels, 1);
	KEXPECT_EQ(sched_domains_numa_distance[0], __node_distance(0, 0));
	for (int i = 1; i < sched_domains_numa_levels; i++)
		KEXPECT_GT(sched_domains_numa_distance[i], sched_domains_numa_distance[i - 1]);
	KEXPECT_EQ(sched_max_numa_distance, sched_domains_numa_distance[sched_domains_numa_levels - 1]);
	for (int j = 0; j < nr_node_ids; j++) {
		bool found = false;
		for (int i = 0; i < sched_domains_numa_levels; i++)
			found = found || sched_domains_numa_distance[i] == __node_distance(0, j);
		KEXPECT_TRUE(found);
	}
	// Level 0 of every node is the node's own CPUs; the top level of any
	// node holds all of them.
	for (int j = 0; j < nr_node_ids; j++) {
		KEXPECT_TRUE(cpumask_equal(sched_domains_numa_masks[0][j], cpumask_of_node(j)));
		KEXPECT_TRUE(bitmap_subset(cpumask_bits(cpu_online_mask),
					   cpumask_bits(sched_domains_numa_masks[sched_domains_numa_levels - 1][j]),
					   nr_cpu_ids));
	}
	// The level table ends with NODE and one NUMA level per further
	// distance.
	int n = 0, numa = 0;
	const sched_domain_topology_level *tl = sched_domain_topology;
	for (; tl->mask; tl++, n++) {
		if (tl->mask == sd_numa_mask && !strcmp(tl->name, "NUMA")) {
			numa++;
			KEXPECT_EQ(tl->numa_level, numa);
			KEXPECT_EQ(tl->flags, SDTL_OVERLAP);
		}
	}
	KEXPECT_EQ(numa, sched_domains_numa_levels - 1);
	KEXPECT_STREQ(sched_domain_topology[n - sched_domains_numa_levels].name, "NODE");

	if (two_node_machine()) {
		KEXPECT_EQ(sched_domains_numa_levels, 2);
		KEXPECT_EQ(sched_domains_numa_distance[1], 21);
		KEXPECT_EQ(sched_numa_topology_type, NUMA_DIRECT);
	}
	if (ring_machine()) {
		KEXPECT_EQ(sched_domains_numa_levels, 3);
		KEXPECT_EQ(sched_domains_numa_distance[1], 20);
		KEXPECT_EQ(sched_domains_numa_distance[2], 40);
		// Opposite nodes meet through either neighbour.
		KEXPECT_EQ(sched_numa_topology_type, NUMA_GLUELESS_MESH);
		KEXPECT_EQ(mask_bits(sched_domains_numa_masks[1][0]), 0xcful);
		KEXPECT_EQ(mask_bits(sched_domains_numa_masks[1][2]), 0xfcul);
	}
}

KTEST(sched_numa, domain_chain)
{
	rcu_read_lock();
	unsigned cpu;
	for_each_online_cpu(cpu)
		check_groups_cover(static_cast<int>(cpu));
	rcu_read_unlock();

	if (two_node_machine()) {
		// DIE and NODE equal the package (one per node) and are gone; the
		// close second node keeps wake-affine, exec and fork balancing.
		// What lies below the package follows the processor's own report
		// of its threads and cores.
		rcu_read_lock();
		sched_domain *top = cpu_rq(0)->sd;
		while (top && top->parent)
			top = top->parent;
		KASSERT_NE(top, nullptr);
		KEXPECT_STREQ(top->name, "NUMA");
		KEXPECT_TRUE(span_is(top, 0xff));
		KEXPECT_EQ(top->flags, NEAR);
		KASSERT_NE(top->child, nullptr);
		KEXPECT_TRUE(span_is(top->child, 0x0f));
		KEXPECT_EQ(top->child->flags & DOMAIN_SHARE_PKG_RESOURCES, DOMAIN_SHARE_PKG_RESOURCES);
		KEXPECT_EQ(per_cpu(sd_numa, 0), top);
		// Two groups: the two packages.
		sched_group *sg = top->groups;
		KEXPECT_EQ(mask_bits(sched_group_span(sg)), 0x0ful);
		KEXPECT_EQ(mask_bits(sched_group_span(sg->next)), 0xf0ul);
		KEXPECT_EQ(sg->next->next, sg);
		rcu_read_unlock();
	}
	if (ring_machine()) {
		const level_want want[] = {{"MC", 0x03, MC}, {"NUMA", 0xcf, NEAR}, {"NUMA", 0xff, FAR}};
		expect_chain(want, 3);
		rcu_read_lock();
		sched_domain *top = cpu_rq(0)->sd->parent->parent;
		// The far level's groups are the near levels of node 0 and of
		// the opposite node 2; only node 2's CPUs balance for the second.
		sched_group *sg = top->groups;
		KEXPECT_EQ(mask_bits(sched_group_span(sg)), 0xcful);
		KEXPECT_EQ(mask_bits(sched_group_span(sg->next)), 0xfcul);
		KEXPECT_EQ(mask_bits(group_balance_mask(sg->next)), 0x30ul);
		KEXPECT_EQ(sg->next->group_weight, 6u);
		KEXPECT_EQ(sg->next->next, sg);
		KEXPECT_EQ(per_cpu(sd_numa, 0), cpu_rq(0)->sd->parent);
		rcu_read_unlock();
	}
}

// A processor going off line leaves every NUMA mask and every domain; it
// comes back into both.
KTEST(sched_numa, hotplug_updates_masks)
{
	if (num_online_cpus() < 3)
		return;
	unsigned cpu = nr_cpu_ids - 1;
	KASSERT_EQ(cpu_down(cpu), 0);
	for (int i = 0; i < sched_domains_numa_levels; i++) {
		for (int j = 0; j < nr_node_ids; j++)
			KEXPECT_FALSE(cpumask_test_cpu(cpu, sched_domains_numa_masks[i][j]));
	}
	rcu_read_lock();
	sched_domain *sd;
	for_each_domain(0, sd)
		KEXPECT_FALSE(cpumask_test_cpu(cpu, sched_domain_span(sd)));
	rcu_read_unlock();
	KASSERT_EQ(cpu_up(cpu), 0);
	int node = cpu_to_node(static_cast<int>(cpu));
	for (int i = 0; i < sched_domains_numa_levels; i++) {
		for (int j = 0; j < nr_node_ids; j++) {
			bool in = __node_distance(j, node) <= sched_domains_numa_distance[i];
			KEXPECT_EQ(cpumask_test_cpu(cpu, sched_domains_numa_masks[i][j]), in);
		}
	}
	rcu_read_lock();
	sched_domain *top = nullptr;
	for_each_domain(0, sd)
		top = sd;
	KASSERT_NE(top, nullptr);
	KEXPECT_TRUE(cpumask_test_cpu(cpu, sched_domain_span(top)));
	check_groups_cover(static_cast<int>(cpu));
	rcu_read_unlock();
}
