#pragma once
// The load balancer's arithmetic over group statistics: how much weighted
// load to move from the busiest group to the local one. Pure functions of
// the statistics, so they can be checked on synthetic groups.
#include <korva/types.h>

enum lb_group_type { group_other = 0, group_imbalanced, group_overloaded };

struct sg_lb_stats {
	unsigned long avg_load;
	unsigned long group_load;
	unsigned long sum_weighted_load;
	unsigned long load_per_task;
	unsigned long group_capacity;
	unsigned long group_util;
	unsigned int sum_nr_running;
	unsigned int idle_cpus;
	unsigned int group_weight;
	lb_group_type group_type;
	int group_no_capacity;
};

struct sched_group;
struct sd_lb_stats {
	sched_group *busiest;
	sched_group *local;
	unsigned long total_running;
	unsigned long total_load;
	unsigned long total_capacity;
	unsigned long avg_load;
	sg_lb_stats busiest_stat;
	sg_lb_stats local_stat;
};

constexpr unsigned long LB_CAPACITY_SCALE = 1024;

template <typename T> constexpr T lb_min(T a, T b) { return a < b ? a : b; }

// Moving one task may still be worth it when the average gap is smaller
// than a task: compare the throughput before and after.
inline long fix_small_imbalance(sd_lb_stats *sds, unsigned long dst_avg_load_per_task, long imbalance)
{
	sg_lb_stats *local = &sds->local_stat, *busiest = &sds->busiest_stat;
	unsigned long imbn = 2;
	if (!local->sum_nr_running)
		local->load_per_task = dst_avg_load_per_task;
	else if (busiest->load_per_task > local->load_per_task)
		imbn = 1;

	unsigned long scaled_busy_load_per_task = (busiest->load_per_task * LB_CAPACITY_SCALE) / busiest->group_capacity;
	if (busiest->avg_load + scaled_busy_load_per_task >= local->avg_load + (scaled_busy_load_per_task * imbn))
		return static_cast<long>(busiest->load_per_task);

	unsigned long capa_now = 0, capa_move = 0, tmp;
	capa_now += busiest->group_capacity * lb_min(busiest->load_per_task, busiest->avg_load);
	capa_now += local->group_capacity * lb_min(local->load_per_task, local->avg_load);
	capa_now /= LB_CAPACITY_SCALE;

	if (busiest->avg_load > scaled_busy_load_per_task)
		capa_move += busiest->group_capacity *
			     lb_min(busiest->load_per_task, busiest->avg_load - scaled_busy_load_per_task);
	if (busiest->avg_load * busiest->group_capacity < busiest->load_per_task * LB_CAPACITY_SCALE)
		tmp = (busiest->avg_load * busiest->group_capacity) / local->group_capacity;
	else
		tmp = (busiest->load_per_task * LB_CAPACITY_SCALE) / local->group_capacity;
	capa_move += local->group_capacity * lb_min(local->load_per_task, local->avg_load + tmp);
	capa_move /= LB_CAPACITY_SCALE;

	if (capa_move > capa_now)
		return static_cast<long>(busiest->load_per_task);
	return imbalance;
}

// The imbalance to move, from the busiest and local group statistics and
// the domain average; dst_avg_load_per_task is the destination CPU's
// weighted load per fair task.
inline long calculate_imbalance(sd_lb_stats *sds, unsigned long dst_avg_load_per_task)
{
	sg_lb_stats *local = &sds->local_stat, *busiest = &sds->busiest_stat;
	if (busiest->group_type == group_imbalanced)
		busiest->load_per_task = lb_min(busiest->load_per_task, sds->avg_load);

	if (busiest->avg_load <= sds->avg_load || local->avg_load >= sds->avg_load)
		return fix_small_imbalance(sds, dst_avg_load_per_task, 0);

	unsigned long load_above_capacity = ~0ul;
	if (busiest->group_type == group_overloaded && local->group_type == group_overloaded) {
		load_above_capacity = busiest->sum_nr_running * LB_CAPACITY_SCALE;
		if (load_above_capacity > busiest->group_capacity) {
			load_above_capacity -= busiest->group_capacity;
			load_above_capacity *= LB_CAPACITY_SCALE;
			load_above_capacity /= busiest->group_capacity;
		} else {
			load_above_capacity = ~0ul;
		}
	}
	unsigned long max_pull = lb_min(busiest->avg_load - sds->avg_load, load_above_capacity);
	long imbalance = static_cast<long>(lb_min(max_pull * busiest->group_capacity,
						  (sds->avg_load - local->avg_load) * local->group_capacity) /
					   LB_CAPACITY_SCALE);
	if (static_cast<unsigned long>(imbalance) < busiest->load_per_task)
		return fix_small_imbalance(sds, dst_avg_load_per_task, imbalance);
	return imbalance;
}
