// Tree geometry: levels, node counts and spreads from the CPU count.
#include "tree_geometry.h"

static void rcu_default_geometry(rcu_geometry *g)
{
	g->num_lvls = RCU_NUM_LVLS;
	g->num_nodes = 0;
	for (int i = 0; i < RCU_NUM_LVLS; i++) {
		g->num_lvl[i] = RCU_DEFAULT_LVL[i];
		g->num_nodes += RCU_DEFAULT_LVL[i];
	}
}

static int div_round_up(long a, long b) { return static_cast<int>((a + b - 1) / b); }

static void rcu_init_levelspread(unsigned int nr_cpu_ids, bool exact, rcu_geometry *g)
{
	if (exact) {
		for (int i = 0; i < g->num_lvls - 1; i++)
			g->levelspread[i] = RCU_FANOUT;
		g->levelspread[g->num_lvls - 1] = g->fanout_leaf;
		return;
	}
	long below = nr_cpu_ids;
	for (int i = g->num_lvls - 1; i >= 0; i--) {
		g->levelspread[i] = div_round_up(below, g->num_lvl[i]);
		below = g->num_lvl[i];
	}
}

void rcu_compute_geometry(unsigned int nr_cpu_ids, int fanout_leaf, bool exact, rcu_geometry *g)
{
	*g = {};
	g->fanout_leaf = fanout_leaf;
	if (fanout_leaf == RCU_FANOUT_LEAF_DEFAULT && nr_cpu_ids == RCU_NR_CPUS) {
		rcu_default_geometry(g);
		rcu_init_levelspread(nr_cpu_ids, exact, g);
		return;
	}
	g->adjusted = true;
	if (fanout_leaf < 2 || fanout_leaf > static_cast<int>(sizeof(unsigned long) * 8)) {
		g->fanout_leaf = RCU_FANOUT_LEAF_DEFAULT;
		g->bad_fanout = true;
		rcu_default_geometry(g);
		rcu_init_levelspread(nr_cpu_ids, exact, g);
		return;
	}
	long cap[RCU_NUM_LVLS];
	cap[0] = fanout_leaf;
	for (int i = 1; i < RCU_NUM_LVLS; i++)
		cap[i] = cap[i - 1] * RCU_FANOUT;
	if (nr_cpu_ids > cap[RCU_NUM_LVLS - 1]) {
		g->fanout_leaf = RCU_FANOUT_LEAF_DEFAULT;
		g->too_many_cpus = true;
		rcu_default_geometry(g);
		rcu_init_levelspread(nr_cpu_ids, exact, g);
		return;
	}
	int i = 0;
	while (nr_cpu_ids > cap[i])
		i++;
	g->num_lvls = i + 1;
	g->num_nodes = 0;
	for (int l = 0; l < g->num_lvls; l++) {
		g->num_lvl[l] = div_round_up(nr_cpu_ids, cap[g->num_lvls - 1 - l]);
		g->num_nodes += g->num_lvl[l];
	}
	// A small leaf fan-out on a large machine can need more nodes than
	// the array holds: fall back as for too many CPUs.
	if (g->num_nodes > RCU_MAX_NODES) {
		g->fanout_leaf = RCU_FANOUT_LEAF_DEFAULT;
		g->too_many_cpus = true;
		rcu_default_geometry(g);
	}
	rcu_init_levelspread(nr_cpu_ids, exact, g);
}
