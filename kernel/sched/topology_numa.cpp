// NUMA levels of the scheduling domains: one level per distinct node
// distance, each spanning the nodes within that distance of the CPU's own.
#include <korva/mmzone.h>
#include <korva/nodemask.h>
#include <korva/printk.h>
#include <korva/slab.h>
#include "sched.h"

int __node_distance(int from, int to);

int sched_domains_numa_levels;
int *sched_domains_numa_distance;
cpumask ***sched_domains_numa_masks;
int sched_max_numa_distance;
numa_topology_type sched_numa_topology_type;
int sched_domains_curr_level;

const cpumask *sd_numa_mask(int cpu)
{
	return sched_domains_numa_masks[sched_domains_curr_level][cpu_to_node(cpu)];
}

static void sched_numa_warn(const char *str)
{
	static bool done;
	if (done)
		return;
	done = true;
	printk(KERN_WARNING "ERROR: %s\n\n", str);
	for (int i = 0; i < nr_node_ids; i++) {
		printk(KERN_WARNING "  ");
		for (int j = 0; j < nr_node_ids; j++)
			printk(KERN_CONT "%02d ", __node_distance(i, j));
		printk(KERN_CONT "\n");
	}
	printk(KERN_WARNING "\n");
}

static bool find_numa_distance(int distance)
{
	if (distance == __node_distance(0, 0))
		return true;
	for (int i = 0; i < sched_domains_numa_levels; i++) {
		if (sched_domains_numa_distance[i] == distance)
			return true;
	}
	return false;
}

// Two distinct distances mean every node reaches every other directly.
// Beyond that, the two farthest nodes either share a closer neighbour (a
// mesh of directly linked nodes) or only meet across a backplane.
static void init_numa_topology_type(void)
{
	int n = sched_max_numa_distance;
	if (sched_domains_numa_levels <= 2) {
		sched_numa_topology_type = NUMA_DIRECT;
		return;
	}
	int a, b, c;
	for_each_node_state(a, N_ONLINE) {
		for_each_node_state(b, N_ONLINE) {
			if (__node_distance(a, b) < n)
				continue;
			for_each_node_state(c, N_ONLINE) {
				if (__node_distance(a, c) < n && __node_distance(b, c) < n) {
					sched_numa_topology_type = NUMA_GLUELESS_MESH;
					return;
				}
			}
			sched_numa_topology_type = NUMA_BACKPLANE;
			return;
		}
	}
}

void sched_init_numa(void)
{
	sched_domains_numa_distance = static_cast<int *>(kzalloc(sizeof(int) * (nr_node_ids + 1), GFP_KERNEL));
	if (!sched_domains_numa_distance)
		return;
	int curr_distance = __node_distance(0, 0);
	int level = 0;
	sched_domains_numa_distance[level++] = curr_distance;
	sched_domains_numa_levels = level;

	// Node 0's row is taken to hold every distance there is; with
	// debugging on, every other row is checked against that.
	for (int i = 0; i < nr_node_ids; i++) {
		for (int k = 0; k < nr_node_ids; k++) {
			int next_distance = curr_distance;
			for (int j = 0; j < nr_node_ids; j++) {
				int distance = __node_distance(i, j);
				if (distance > curr_distance &&
				    (distance < next_distance || next_distance == curr_distance))
					next_distance = distance;
				if (sched_debug_enabled && __node_distance(j, i) != distance)
					sched_numa_warn("Node-distance not symmetric");
				if (sched_debug_enabled && i && !find_numa_distance(distance))
					sched_numa_warn("Node-0 not representative");
			}
			if (next_distance == curr_distance)
				break;
			sched_domains_numa_distance[level++] = next_distance;
			sched_domains_numa_levels = level;
			curr_distance = next_distance;
		}
		if (!sched_debug_enabled)
			break;
	}

	// No NUMA level counts as built until its masks all exist.
	sched_domains_numa_levels = 0;
	sched_domains_numa_masks = static_cast<cpumask ***>(kzalloc(sizeof(void *) * level, GFP_KERNEL));
	if (!sched_domains_numa_masks)
		return;
	for (int i = 0; i < level; i++) {
		sched_domains_numa_masks[i] = static_cast<cpumask **>(kzalloc(sizeof(void *) * nr_node_ids, GFP_KERNEL));
		if (!sched_domains_numa_masks[i])
			return;
		for (int j = 0; j < nr_node_ids; j++) {
			auto *mask = static_cast<cpumask *>(kzalloc(sizeof(cpumask), GFP_KERNEL));
			if (!mask)
				return;
			sched_domains_numa_masks[i][j] = mask;
			int k;
			for_each_node_state(k, N_POSSIBLE) {
				if (__node_distance(j, k) > sched_domains_numa_distance[i])
					continue;
				cpumask_or(mask, mask, cpumask_of_node(k));
			}
		}
	}

	int existing = 0;
	for (sched_domain_topology_level *t = sched_domain_topology; t->mask; t++)
		existing++;
	auto *tl = static_cast<sched_domain_topology_level *>(
		kzalloc(sizeof(sched_domain_topology_level) * (existing + level + 1), GFP_KERNEL));
	if (!tl)
		return;
	int i = 0;
	for (; i < existing; i++)
		tl[i] = sched_domain_topology[i];
	// The node itself, then one overlapping level per further distance.
	tl[i++] = {sd_numa_mask, nullptr, 0, 0, {}, "NODE"};
	for (int j = 1; j < level; j++)
		tl[i++] = {sd_numa_mask, cpu_numa_flags, SDTL_OVERLAP, j, {}, "NUMA"};
	sched_domain_topology = tl;

	sched_domains_numa_levels = level;
	sched_max_numa_distance = sched_domains_numa_distance[level - 1];
	init_numa_topology_type();
}

void sched_domains_numa_masks_set(unsigned int cpu)
{
	int node = cpu_to_node(static_cast<int>(cpu));
	for (int i = 0; i < sched_domains_numa_levels; i++) {
		for (int j = 0; j < nr_node_ids; j++) {
			if (__node_distance(j, node) <= sched_domains_numa_distance[i])
				cpumask_set_cpu(cpu, sched_domains_numa_masks[i][j]);
		}
	}
}

void sched_domains_numa_masks_clear(unsigned int cpu)
{
	for (int i = 0; i < sched_domains_numa_levels; i++) {
		for (int j = 0; j < nr_node_ids; j++)
			cpumask_clear_cpu(cpu, sched_domains_numa_masks[i][j]);
	}
}
