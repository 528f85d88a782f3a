// Affinity spreading on the running machine: its nodes, its present and
// possible CPUs and the hyper-thread siblings the topology code found.
#include <asm/smp.h>
#include <korva/irq.h>
#include <korva/irq_affinity.h>
#include <korva/mmzone.h>

static int kernel_cpu_to_node(unsigned int cpu) { return cpu_to_node(static_cast<int>(cpu)); }
static const cpumask *kernel_sibling_mask(unsigned int cpu) { return cpu_sibling_mask(static_cast<int>(cpu)); }

cpumask *irq_create_affinity_masks(int nvecs, const irq_affinity *affd)
{
	irq_affinity_topology topo = {nr_node_ids,	 kernel_cpu_to_node, kernel_sibling_mask, cpu_possible_mask,
				      cpu_present_mask, &irq_default_affinity};
	return __irq_create_affinity_masks(nvecs, affd, &topo);
}
