// Affinity spreading over made-up machines: nodes, present and possible
// CPUs, hyper-thread siblings, leading and trailing vectors.
#include <korva/irq_affinity.h>
#include <korva/ktest.h>
#include <korva/slab.h>

namespace {

// A machine: CPU c is on node node_of[c]; sibling pairs when paired is set.
int node_of[16];
bool paired;
cpumask sibling_masks[16];

int fake_node(unsigned int cpu) { return cpu < 16 ? node_of[cpu] : -1; }
const cpumask *fake_siblings(unsigned int cpu) { return &sibling_masks[cpu]; }

cpumask mask_of(unsigned long bits)
{
	cpumask m = {};
	m.bits[0] = bits;
	return m;
}

// The made-up machines have up to 16 CPUs; walks stop at nr_cpu_ids.
struct machine {
	cpumask possible, present, deflt;
	irq_affinity_topology topo;
	unsigned int saved_ids = nr_cpu_ids;
	~machine() { nr_cpu_ids = saved_ids; }
	machine(int nodes, unsigned long possible_bits, unsigned long present_bits)
	{
		nr_cpu_ids = 28;
		possible = mask_of(possible_bits);
		present = mask_of(present_bits);
		deflt = mask_of(0xfff0000);
		topo = {nodes, fake_node, paired ? fake_siblings : nullptr, &possible, &present, &deflt};
	}
};

} // namespace

KTEST(irq_affinity, two_nodes_of_six)
{
	for (int c = 0; c < 12; c++)
		node_of[c] = c / 6;
	paired = false;
	machine m(2, 0xfff, 0xfff);
	irq_affinity affd = {0, 0};
	cpumask *masks = __irq_create_affinity_masks(8, &affd, &m.topo);
	KASSERT_TRUE(masks != nullptr);
	static const unsigned long want[] = {0x3, 0xc, 0x10, 0x20, 0xc0, 0x300, 0x400, 0x800};
	for (int v = 0; v < 8; v++)
		KEXPECT_EQ(masks[v].bits[0], want[v]);
	kfree(masks);
}

KTEST(irq_affinity, reserved_vectors_and_round_robin)
{
	for (int c = 0; c < 12; c++)
		node_of[c] = c / 6;
	paired = false;
	machine m(2, 0xfff, 0x0ff); // CPUs 8-11 possible, not present
	irq_affinity affd = {1, 1};
	KEXPECT_EQ(__irq_create_affinity_masks(2, &affd, &m.topo), nullptr);
	// One spread vector: every possible CPU of the nodes, round robin.
	cpumask *masks = __irq_create_affinity_masks(3, &affd, &m.topo);
	KASSERT_TRUE(masks != nullptr);
	KEXPECT_EQ(masks[0].bits[0], m.deflt.bits[0]);
	KEXPECT_EQ(masks[1].bits[0], 0xffful);
	KEXPECT_EQ(masks[2].bits[0], m.deflt.bits[0]); // post vectors keep the default
	kfree(masks);
}

KTEST(irq_affinity, absent_cpus_get_the_leftover_vectors)
{
	for (int c = 0; c < 4; c++)
		node_of[c] = 0;
	paired = false;
	machine m(1, 0xf, 0x3);
	irq_affinity affd = {0, 0};
	cpumask *masks = __irq_create_affinity_masks(5, &affd, &m.topo);
	KASSERT_TRUE(masks != nullptr);
	static const unsigned long want[] = {0x1, 0x2, 0x4, 0x8};
	for (int v = 0; v < 4; v++)
		KEXPECT_EQ(masks[v].bits[0], want[v]);
	KEXPECT_EQ(masks[4].bits[0], m.deflt.bits[0]); // no CPU left: the default
	kfree(masks);
}

KTEST(irq_affinity, siblings_share_a_vector)
{
	// CPUs 0/2 and 1/3 are thread pairs.
	for (int c = 0; c < 4; c++) {
		node_of[c] = 0;
		sibling_masks[c] = mask_of((1ul << (c & 1)) | (1ul << ((c & 1) + 2)));
	}
	paired = true;
	machine m(1, 0xf, 0xf);
	irq_affinity affd = {0, 0};
	cpumask *masks = __irq_create_affinity_masks(2, &affd, &m.topo);
	KASSERT_TRUE(masks != nullptr);
	KEXPECT_EQ(masks[0].bits[0], 0x5ul);
	KEXPECT_EQ(masks[1].bits[0], 0xaul);
	kfree(masks);
	paired = false;
}

KTEST(irq_affinity, vector_count)
{
	irq_affinity affd = {1, 1};
	int possible = static_cast<int>(cpumask_weight(cpu_possible_mask));
	KEXPECT_EQ(irq_calc_affinity_vectors(2, 16, &affd), 2 + (possible < 14 ? possible : 14));
	KEXPECT_EQ(irq_calc_affinity_vectors(1, 16, &affd), 0);
}
