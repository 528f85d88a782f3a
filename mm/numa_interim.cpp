// INTERIM (docs/interim.md): one memory node holding every possible
// processor, until NUMA discovery builds the node-to-processor map.
#include <korva/nodemask.h>

namespace {
constinit cpumask no_cpus = {};
}

const cpumask *node_to_cpumask_map[MAX_NUMNODES] = {cpu_possible_mask};

const cpumask *cpumask_of_node(int node)
{
	if (node < 0 || static_cast<unsigned>(node) >= MAX_NUMNODES || !node_to_cpumask_map[node])
		return &no_cpus;
	return node_to_cpumask_map[node];
}

int cpu_to_node(int cpu)
{
	for (unsigned int node = 0; node < MAX_NUMNODES; node++)
		if (node_to_cpumask_map[node] && cpumask_test_cpu(cpu, node_to_cpumask_map[node]))
			return node;
	return NUMA_NO_NODE;
}
