// The balancer's imbalance arithmetic on synthetic group statistics.
#include <korva/ktest.h>
#include "../sched/fair_balance_math.h"

namespace {
sg_lb_stats group(unsigned long load, unsigned long capacity, unsigned nr, unsigned weight, lb_group_type type)
{
	sg_lb_stats s{};
	s.group_load = load;
	s.sum_weighted_load = load;
	s.group_capacity = capacity;
	s.avg_load = load * 1024 / capacity;
	s.sum_nr_running = nr;
	s.load_per_task = nr ? load / nr : 0;
	s.group_weight = weight;
	s.group_type = type;
	return s;
}

long imbalance_of(sg_lb_stats busiest, sg_lb_stats local, unsigned long dst_lpt = 0)
{
	sd_lb_stats sds{};
	sds.busiest_stat = busiest;
	sds.local_stat = local;
	sds.total_load = busiest.group_load + local.group_load;
	sds.total_capacity = busiest.group_capacity + local.group_capacity;
	sds.avg_load = 1024 * sds.total_load / sds.total_capacity;
	return calculate_imbalance(&sds, dst_lpt);
}
} // namespace

KTEST(sched_balance_math, halves_the_gap_between_equal_groups)
{
	// Two one-CPU groups, four equal tasks against none: move two.
	KEXPECT_EQ(imbalance_of(group(4096, 1024, 4, 1, group_overloaded), group(0, 1024, 0, 1, group_other)), 2048);
	// Four-CPU groups, 16 tasks against none: move half the load.
	KEXPECT_EQ(imbalance_of(group(16384, 4096, 16, 4, group_overloaded), group(0, 4096, 0, 4, group_other)),
		   8192);
}

KTEST(sched_balance_math, overloaded_pair_caps_the_pull_at_the_load_above_capacity)
{
	// Both groups overloaded: the busiest gives at most what runs above its
	// capacity (6 tasks on 4 CPUs: 2 tasks' worth).
	sg_lb_stats busiest = group(12 * 1024, 4096, 12, 4, group_overloaded);
	sg_lb_stats local = group(6 * 1024, 4096, 6, 4, group_overloaded);
	long imb = imbalance_of(busiest, local);
	KEXPECT_EQ(imb, 3 * 1024);
	// Five heavy tasks on four CPUs: the cap leaves 1024, less than one of
	// its tasks, so the small-imbalance rule moves one whole task.
	busiest = group(12 * 1024, 4096, 5, 4, group_overloaded);
	imb = imbalance_of(busiest, local);
	KEXPECT_EQ(imb, 12 * 1024 / 5);
}

KTEST(sched_balance_math, small_gaps_move_one_task_or_nothing)
{
	// Three tasks against two on equal CPUs: the gap is half a task, and
	// the small-imbalance rule offers one task (the pass's own threshold
	// is what keeps such groups apart).
	KEXPECT_EQ(imbalance_of(group(3072, 1024, 3, 1, group_other), group(2048, 1024, 2, 1, group_other)), 1024);
	// Two tasks against one heavier one: moving a whole task gains no
	// throughput, so only the plain gap is offered.
	KEXPECT_EQ(imbalance_of(group(2048, 1024, 2, 1, group_other), group(1536, 1024, 1, 1, group_other)), 256);
	// Two tasks against none: one task's load moves even though the
	// average gap equals it.
	KEXPECT_EQ(imbalance_of(group(2048, 1024, 2, 1, group_other), group(0, 1024, 0, 1, group_other)), 1024);
	// Local at or above the average: only the small-imbalance rule can act.
	KEXPECT_EQ(imbalance_of(group(1024, 1024, 1, 1, group_other), group(1024, 1024, 1, 1, group_other)), 0);
}

KTEST(sched_balance_math, imbalanced_group_moves_at_most_the_average)
{
	// A group marked imbalanced (affinity kept it from balancing) caps its
	// per-task load at the domain average.
	sg_lb_stats busiest = group(8192, 2048, 2, 2, group_imbalanced);
	sg_lb_stats local = group(0, 2048, 0, 2, group_other);
	long imb = imbalance_of(busiest, local);
	KEXPECT_GT(imb, 0);
	KEXPECT_LE(imb, 4096);
}
