// Shape of the RCU combining tree for a given CPU count and leaf fan-out:
// levels, nodes per level and children per node, with the fall-backs for
// a bad fan-out or a machine the node array cannot hold.
#include <korva/ktest.h>

#include "../rcu/tree_geometry.h"

namespace {
struct geometry_case {
	unsigned int cpus;
	int leaf;
	bool exact;
	int lvls, l0, l1, l2;	// nodes per level (0 past the last level)
	int s0, s1, s2;		// children per node of each level
	int leaf_used;
	bool adjusted, bad_fanout, too_many;
};

const geometry_case cases[] = {
	// One leaf holds all of a small machine.
	{4, 16, false, 1, 1, 0, 0, 4, 0, 0, 16, true, false, false},
	{16, 16, false, 1, 1, 0, 0, 16, 0, 0, 16, true, false, false},
	// 17 CPUs need two leaves; autobalancing puts 9 and 8 on them.
	{17, 16, false, 2, 1, 2, 0, 2, 9, 0, 16, true, false, false},
	// Without autobalancing the leaves take 16 each.
	{17, 16, true, 2, 1, 2, 0, 64, 16, 0, 16, true, false, false},
	{512, 16, false, 2, 1, 32, 0, 32, 16, 0, 16, true, false, false},
	// The full machine keeps the built-in geometry.
	{8192, 16, false, 3, 1, 8, 512, 8, 64, 16, 16, false, false, false},
	// Fan-out 1 or 65 is refused: 16 and the default tree, spread out.
	{4, 1, false, 3, 1, 8, 512, 8, 64, 1, 16, true, true, false},
	{4, 65, false, 3, 1, 8, 512, 8, 64, 1, 16, true, true, false},
	{64, 64, false, 1, 1, 0, 0, 64, 0, 0, 64, true, false, false},
	// Fan-out 2 on 8,192 CPUs would need 4,161 nodes: too many.
	{8192, 2, false, 3, 1, 8, 512, 8, 64, 16, 16, true, false, true},
	{300, 2, false, 3, 1, 3, 150, 3, 50, 2, 2, true, false, false},
};
} // namespace

KTEST(rcu_tree, geometry_table)
{
	for (const geometry_case &c : cases) {
		rcu_geometry g;
		rcu_compute_geometry(c.cpus, c.leaf, c.exact, &g);
		KEXPECT_EQ(g.num_lvls, c.lvls);
		KEXPECT_EQ(g.num_lvl[0], c.l0);
		if (c.lvls > 1)
			KEXPECT_EQ(g.num_lvl[1], c.l1);
		if (c.lvls > 2)
			KEXPECT_EQ(g.num_lvl[2], c.l2);
		KEXPECT_EQ(g.num_nodes, c.l0 + c.l1 + c.l2);
		KEXPECT_EQ(g.levelspread[0], c.s0);
		if (c.lvls > 1)
			KEXPECT_EQ(g.levelspread[1], c.s1);
		if (c.lvls > 2)
			KEXPECT_EQ(g.levelspread[2], c.s2);
		KEXPECT_EQ(g.fanout_leaf, c.leaf_used);
		KEXPECT_EQ(g.adjusted, c.adjusted);
		KEXPECT_EQ(g.bad_fanout, c.bad_fanout);
		KEXPECT_EQ(g.too_many_cpus, c.too_many);
		KEXPECT_TRUE(g.num_nodes <= RCU_MAX_NODES);
	}
}

// Every CPU lands in exactly one leaf and the leaves cover the machine.
KTEST(rcu_tree, leaves_cover_every_cpu)
{
	const unsigned int counts[] = {1, 2, 15, 17, 63, 100, 1000, 8192};
	for (unsigned int n : counts) {
		rcu_geometry g;
		rcu_compute_geometry(n, 16, false, &g);
		int leaves = g.num_lvl[g.num_lvls - 1];
		int spread = g.levelspread[g.num_lvls - 1];
		KEXPECT_TRUE(static_cast<long>(leaves) * spread >= static_cast<long>(n));
		KEXPECT_TRUE(static_cast<long>(leaves - 1) * spread < static_cast<long>(n));
		KEXPECT_TRUE(spread <= 64);
	}
}
