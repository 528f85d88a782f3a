#pragma once
// Shape of the RCU combining tree: how many levels and nodes the possible
// CPUs need for a given leaf fan-out, and how many children each node of a
// level gets. Pure arithmetic, shared by start-up and its host tests.
#include <korva/types.h>

constexpr int RCU_NR_CPUS = 8192;
constexpr int RCU_FANOUT = 64;
constexpr int RCU_FANOUT_LEAF_DEFAULT = 16;
constexpr int RCU_NUM_LVLS = 3;
// The default geometry for 8,192 CPUs: 1 + 8 + 512 nodes.
constexpr int RCU_DEFAULT_LVL[RCU_NUM_LVLS] = {1, 8, 512};
constexpr int RCU_MAX_NODES = 1 + 8 + 512;

struct rcu_geometry {
	int fanout_leaf;		 // leaf fan-out in use
	int num_lvls;			 // levels, 1..3
	int num_nodes;			 // nodes over all levels
	int num_lvl[RCU_NUM_LVLS];	 // nodes per level, root first
	int levelspread[RCU_NUM_LVLS]; // children per node of each level
	bool adjusted;			 // the geometry was recomputed
	bool bad_fanout;		 // the leaf fan-out was out of range and reset
	bool too_many_cpus;		 // the CPUs did not fit; reset to the default
};

// Fills g for nr_cpu_ids possible CPUs, leaf fan-out and exact fan-out
// switch. The caller prints the messages the flags call for.
void rcu_compute_geometry(unsigned int nr_cpu_ids, int fanout_leaf, bool exact, rcu_geometry *g);
