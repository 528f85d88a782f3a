#pragma once
// Spreading the vectors of a multi-vector device over the CPUs, node by
// node, keeping hyper-thread siblings on one vector.
#include <korva/cpumask.h>

struct irq_affinity {
	int pre_vectors;   // leading vectors that are not spread
	int post_vectors;  // trailing vectors that are not spread
};

// One mask per vector (the caller frees the array), or null.
cpumask *irq_create_affinity_masks(int nvecs, const irq_affinity *affd);
int irq_calc_affinity_vectors(int minvec, int maxvec, const irq_affinity *affd);

// The machine the spreading works on; the kernel describes itself, tests
// describe made-up machines.
struct irq_affinity_topology {
	int nr_nodes;
	int (*cpu_to_node)(unsigned int cpu);
	// Hyper-thread siblings of a CPU (itself included), or null for none.
	const cpumask *(*sibling_mask)(unsigned int cpu);
	const cpumask *possible;
	const cpumask *present;
	const cpumask *default_affinity;
};
cpumask *__irq_create_affinity_masks(int nvecs, const irq_affinity *affd, const irq_affinity_topology *topo);
