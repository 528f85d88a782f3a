// Where a woken, forked or exec'ing fair task is queued: near its waker or
// previous CPU on an idle CPU of the shared cache (fast path), or down the
// domains to the least loaded group and CPU (slow path).
#include <korva/jiffies.h>
#include <korva/cpu_smt.h>
#include "fair_lb.h"

DEFINE_PER_CPU(cpumask, select_idle_mask);
int sched_smt_present;

bool sched_smt_active(void) { return READ_ONCE(sched_smt_present) > 0; }

constexpr unsigned long capacity_margin = 1280;
constexpr int NO_CPU = static_cast<int>(nr_cpumask_bits);

unsigned long source_load(int cpu, int type)
{
	rq *rq = cpu_rq(cpu);
	unsigned long total = weighted_cpuload(rq);
	if (type == 0 || !sched_feat(LB_BIAS))
		return total;
	unsigned long l = rq->cpu_load[type - 1];
	return l < total ? l : total;
}

unsigned long target_load(int cpu, int type)
{
	rq *rq = cpu_rq(cpu);
	unsigned long total = weighted_cpuload(rq);
	if (type == 0 || !sched_feat(LB_BIAS))
		return total;
	unsigned long l = rq->cpu_load[type - 1];
	return l > total ? l : total;
}

unsigned long cpu_avg_load_per_task(int cpu)
{
	rq *rq = cpu_rq(cpu);
	unsigned long nr = READ_ONCE(rq->cfs.h_nr_running);
	return nr ? weighted_cpuload(rq) / nr : 0;
}

unsigned long cpu_util(int cpu)
{
	cfs_rq *cfs = &cpu_rq(cpu)->cfs;
	unsigned long util = READ_ONCE(cfs->avg.util_avg);
	if (sched_feat(UTIL_EST)) {
		unsigned long est = READ_ONCE(cfs->avg.util_est.enqueued);
		if (est > util)
			util = est;
	}
	return util < capacity_orig_of(cpu) ? util : capacity_orig_of(cpu);
}

static unsigned long task_util_est(task_struct *p)
{
	util_est ue = p->se.avg.util_est;
	unsigned long est = ue.ewma > ue.enqueued ? ue.ewma : ue.enqueued;
	return est > task_util(p) ? est : task_util(p);
}

static unsigned long cpu_util_without(int cpu, task_struct *p)
{
	if (cpu != task_cpu(p) || !READ_ONCE(p->se.avg.last_update_time))
		return cpu_util(cpu);
	cfs_rq *cfs = &cpu_rq(cpu)->cfs;
	unsigned long util = READ_ONCE(cfs->avg.util_avg);
	util -= util < task_util(p) ? util : task_util(p);
	if (sched_feat(UTIL_EST)) {
		unsigned long estimated = READ_ONCE(cfs->avg.util_est.enqueued);
		if (p->on_rq == 1 || current == p) {
			unsigned long te = task_util_est(p);
			estimated -= estimated < te ? estimated : te;
		}
		if (estimated > util)
			util = estimated;
	}
	return util < capacity_orig_of(cpu) ? util : capacity_orig_of(cpu);
}

static long capacity_spare_without(int cpu, task_struct *p)
{
	long spare = static_cast<long>(capacity_of(cpu)) - static_cast<long>(cpu_util_without(cpu, p));
	return spare > 0 ? spare : 0;
}

// ---------------------------------------------------------------------
// Fast path.

static void record_wakee(task_struct *p)
{
	task_struct *w = current;
	if (time_after(jiffies, w->wakee_flip_decay_ts + HZ)) {
		w->wakee_flips >>= 1;
		w->wakee_flip_decay_ts = jiffies;
	}
	if (w->last_wakee != p) {
		w->last_wakee = p;
		w->wakee_flips++;
	}
}

static int wake_wide(task_struct *p)
{
	unsigned int master = current->wakee_flips, slave = p->wakee_flips;
	unsigned int factor = static_cast<unsigned>(this_cpu_read(sd_llc_size));
	if (master < slave) {
		unsigned int t = master;
		master = slave;
		slave = t;
	}
	if (slave < factor || master < slave * factor)
		return 0;
	return 1;
}

static int wake_cap(task_struct *p, int cpu, int prev_cpu)
{
	unsigned long min_cap = capacity_orig_of(prev_cpu) < capacity_orig_of(cpu) ? capacity_orig_of(prev_cpu)
										 : capacity_orig_of(cpu);
	unsigned long max_cap = cpu_rq(cpu)->rd->max_cpu_capacity;
	if (max_cap - min_cap < max_cap >> 3)
		return 0;
	sync_entity_load_avg(&p->se);
	return min_cap * 1024 < task_util(p) * capacity_margin;
}

static int wake_affine_idle(int this_cpu, int prev_cpu, int sync)
{
	if (available_idle_cpu(this_cpu) && cpus_share_cache(this_cpu, prev_cpu))
		return available_idle_cpu(prev_cpu) ? prev_cpu : this_cpu;
	if (sync && cpu_rq(this_cpu)->nr_running == 1)
		return this_cpu;
	return NO_CPU;
}

static int wake_affine_weight(sched_domain *sd, task_struct *p, int this_cpu, int prev_cpu, int sync)
{
	s64 this_eff_load = static_cast<s64>(target_load(this_cpu, static_cast<int>(sd->wake_idx)));
	if (sync) {
		unsigned long current_load = task_h_load(current);
		if (static_cast<s64>(current_load) > this_eff_load)
			return this_cpu;
		this_eff_load -= static_cast<s64>(current_load);
	}
	unsigned long task_load = task_h_load(p);
	this_eff_load += static_cast<s64>(task_load);
	if (sched_feat(WA_BIAS))
		this_eff_load *= 100;
	this_eff_load *= static_cast<s64>(capacity_of(prev_cpu));

	s64 prev_eff_load = static_cast<s64>(source_load(prev_cpu, static_cast<int>(sd->wake_idx)));
	prev_eff_load -= static_cast<s64>(task_load);
	if (sched_feat(WA_BIAS))
		prev_eff_load *= 100 + (sd->imbalance_pct - 100) / 2;
	prev_eff_load *= static_cast<s64>(capacity_of(this_cpu));
	if (sync)
		prev_eff_load += 1;
	return this_eff_load < prev_eff_load ? this_cpu : NO_CPU;
}

static int wake_affine(sched_domain *sd, task_struct *p, int this_cpu, int prev_cpu, int sync)
{
	int target = NO_CPU;
	if (sched_feat(WA_IDLE))
		target = wake_affine_idle(this_cpu, prev_cpu, sync);
	if (sched_feat(WA_WEIGHT) && target == NO_CPU)
		target = wake_affine_weight(sd, p, this_cpu, prev_cpu, sync);
	if (target == NO_CPU)
		return prev_cpu;
	return target;
}

void __update_idle_core(rq *rq)
{
	int core = cpu_of(rq);
	rcu_read_lock();
	sched_domain_shared *sds = rcu_dereference(per_cpu(sd_llc_shared, core));
	if (sds && !READ_ONCE(sds->has_idle_cores)) {
		unsigned cpu;
		bool all = true;
		for_each_cpu(cpu, cpu_smt_mask(core)) {
			if (static_cast<int>(cpu) == core)
				continue;
			if (!available_idle_cpu(static_cast<int>(cpu))) {
				all = false;
				break;
			}
		}
		if (all)
			WRITE_ONCE(sds->has_idle_cores, 1);
	}
	rcu_read_unlock();
}

static int select_idle_core(task_struct *p, sched_domain *sd, int target)
{
	if (!sched_smt_active())
		return NO_CPU;
	sched_domain_shared *sds = rcu_dereference(per_cpu(sd_llc_shared, target));
	if (!sds || !READ_ONCE(sds->has_idle_cores))
		return NO_CPU;
	cpumask *cpus = this_cpu_ptr(&select_idle_mask);
	cpumask_and(cpus, sched_domain_span(sd), p->cpus_ptr);
	unsigned core;
	for_each_cpu_wrap(core, cpus, target) {
		bool idle = true;
		unsigned cpu;
		for_each_cpu(cpu, cpu_smt_mask(static_cast<int>(core))) {
			cpumask_clear_cpu(cpu, cpus);
			if (!available_idle_cpu(static_cast<int>(cpu)))
				idle = false;
		}
		if (idle)
			return static_cast<int>(core);
	}
	WRITE_ONCE(sds->has_idle_cores, 0);
	return NO_CPU;
}

static int select_idle_smt(task_struct *p, int target)
{
	if (!sched_smt_active())
		return NO_CPU;
	unsigned cpu;
	for_each_cpu(cpu, cpu_smt_mask(target)) {
		if (!cpumask_test_cpu(cpu, p->cpus_ptr))
			continue;
		if (available_idle_cpu(static_cast<int>(cpu)))
			return static_cast<int>(cpu);
	}
	return NO_CPU;
}

static int select_idle_cpu(task_struct *p, sched_domain *sd, int target)
{
	sched_domain *this_sd = rcu_dereference(*this_cpu_ptr(&sd_llc));
	if (!this_sd)
		return NO_CPU;
	u64 avg_idle = this_rq()->avg_idle / 512;
	u64 avg_cost = this_sd->avg_scan_cost + 1;
	if (sched_feat(SIS_AVG_CPU) && avg_idle < avg_cost)
		return NO_CPU;
	int nr = INT_MAX;
	if (sched_feat(SIS_PROP)) {
		u64 span_avg = sd->span_weight * avg_idle;
		if (span_avg > 4 * avg_cost)
			nr = static_cast<int>(span_avg / avg_cost);
		else
			nr = 4;
	}
	u64 time = local_clock();
	cpumask *cpus = this_cpu_ptr(&select_idle_mask);
	cpumask_and(cpus, sched_domain_span(sd), p->cpus_ptr);
	int found = NO_CPU;
	unsigned cpu;
	for_each_cpu_wrap(cpu, cpus, target) {
		if (!--nr)
			return NO_CPU;
		if (available_idle_cpu(static_cast<int>(cpu))) {
			found = static_cast<int>(cpu);
			break;
		}
	}
	time = local_clock() - time;
	s64 delta = static_cast<s64>(time) - static_cast<s64>(this_sd->avg_scan_cost);
	this_sd->avg_scan_cost = static_cast<u64>(static_cast<s64>(this_sd->avg_scan_cost) + delta / 8);
	return found;
}

static int select_idle_sibling(task_struct *p, int prev, int target)
{
	if (available_idle_cpu(target))
		return target;
	if (prev != target && cpus_share_cache(prev, target) && available_idle_cpu(prev))
		return prev;
	int recent_used_cpu = p->recent_used_cpu;
	if (recent_used_cpu != prev && recent_used_cpu != target && recent_used_cpu >= 0 &&
	    static_cast<unsigned>(recent_used_cpu) < nr_cpu_ids && cpus_share_cache(recent_used_cpu, target) &&
	    available_idle_cpu(recent_used_cpu) &&
	    cpumask_test_cpu(static_cast<unsigned>(recent_used_cpu), p->cpus_ptr)) {
		p->recent_used_cpu = prev;
		return recent_used_cpu;
	}
	sched_domain *sd = rcu_dereference(per_cpu(sd_llc, target));
	if (!sd)
		return target;
	int i = select_idle_core(p, sd, target);
	if (static_cast<unsigned>(i) < nr_cpumask_bits)
		return i;
	i = select_idle_cpu(p, sd, target);
	if (static_cast<unsigned>(i) < nr_cpumask_bits)
		return i;
	i = select_idle_smt(p, target);
	if (static_cast<unsigned>(i) < nr_cpumask_bits)
		return i;
	return target;
}

// ---------------------------------------------------------------------
// Slow path.

static sched_group *find_idlest_group(sched_domain *sd, task_struct *p, int this_cpu, int sd_flag)
{
	sched_group *idlest = nullptr, *group = sd->groups, *most_spare_sg = nullptr;
	unsigned long min_runnable_load = ~0ul, this_runnable_load = ~0ul;
	unsigned long min_avg_load = ~0ul, this_avg_load = ~0ul;
	unsigned long most_spare = 0, this_spare = 0;
	int load_idx = static_cast<int>(sd_flag == DOMAIN_BALANCE_WAKE ? sd->wake_idx : sd->forkexec_idx);
	unsigned long imbalance_scale = 100 + (sd->imbalance_pct - 100) / 2;
	unsigned long imbalance = SCHED_CAPACITY_SCALE * (sd->imbalance_pct - 100) / 100;

	do {
		if (!bitmap_intersects(cpumask_bits(sched_group_span(group)), cpumask_bits(p->cpus_ptr), nr_cpu_ids))
			continue;
		bool local_group = cpumask_test_cpu(static_cast<unsigned>(this_cpu), sched_group_span(group));
		unsigned long avg_load = 0, runnable_load = 0, max_spare_cap = 0;
		unsigned i;
		for_each_cpu(i, sched_group_span(group)) {
			unsigned long load = local_group ? target_load(static_cast<int>(i), load_idx)
							 : source_load(static_cast<int>(i), load_idx);
			runnable_load += load;
			avg_load += cpu_rq(i)->cfs.avg.load_avg;
			unsigned long spare_cap = static_cast<unsigned long>(capacity_spare_without(static_cast<int>(i), p));
			if (spare_cap > max_spare_cap)
				max_spare_cap = spare_cap;
		}
		avg_load = (avg_load * SCHED_CAPACITY_SCALE) / group->sgc->capacity;
		runnable_load = (runnable_load * SCHED_CAPACITY_SCALE) / group->sgc->capacity;
		if (local_group) {
			this_runnable_load = runnable_load;
			this_avg_load = avg_load;
			this_spare = max_spare_cap;
		} else {
			if (min_runnable_load > runnable_load + imbalance) {
				min_runnable_load = runnable_load;
				min_avg_load = avg_load;
				idlest = group;
			} else if (runnable_load < min_runnable_load + imbalance &&
				   100 * min_avg_load > imbalance_scale * avg_load) {
				min_avg_load = avg_load;
				idlest = group;
			}
			if (most_spare < max_spare_cap) {
				most_spare = max_spare_cap;
				most_spare_sg = group;
			}
		}
	} while (group = group->next, group != sd->groups);

	if (sd_flag & DOMAIN_BALANCE_FORK)
		goto skip_spare;
	if (this_spare > task_util(p) / 2 && imbalance_scale * this_spare > 100 * most_spare)
		return nullptr;
	if (most_spare > task_util(p) / 2)
		return most_spare_sg;
skip_spare:
	if (!idlest)
		return nullptr;
	if ((sd->flags & DOMAIN_NUMA) && min_runnable_load + imbalance >= this_runnable_load)
		return nullptr;
	if (min_runnable_load > this_runnable_load + imbalance)
		return nullptr;
	if (this_runnable_load < min_runnable_load + imbalance && 100 * this_avg_load < imbalance_scale * min_avg_load)
		return nullptr;
	return idlest;
}

static int find_idlest_group_cpu(sched_group *group, task_struct *p, int this_cpu)
{
	if (group->group_weight == 1)
		return static_cast<int>(cpumask_first(sched_group_span(group)));
	unsigned long min_load = ~0ul;
	u64 latest_idle_timestamp = 0;
	int least_loaded_cpu = this_cpu, shallowest_idle_cpu = -1;
	unsigned i;
	for_each_cpu_and(i, sched_group_span(group), p->cpus_ptr) {
		if (available_idle_cpu(static_cast<int>(i))) {
			// No cpuidle states here: the most recently idled CPU wins.
			rq *rq = cpu_rq(i);
			if (shallowest_idle_cpu < 0 || rq->idle_stamp > latest_idle_timestamp) {
				latest_idle_timestamp = rq->idle_stamp;
				shallowest_idle_cpu = static_cast<int>(i);
			}
		} else if (shallowest_idle_cpu == -1) {
			unsigned long load = weighted_cpuload(cpu_rq(i));
			if (load < min_load) {
				min_load = load;
				least_loaded_cpu = static_cast<int>(i);
			}
		}
	}
	return shallowest_idle_cpu != -1 ? shallowest_idle_cpu : least_loaded_cpu;
}

static int find_idlest_cpu(sched_domain *sd, task_struct *p, int cpu, int prev_cpu, int sd_flag)
{
	if (!bitmap_intersects(cpumask_bits(sched_domain_span(sd)), cpumask_bits(p->cpus_ptr), nr_cpu_ids))
		return prev_cpu;
	if (!(sd_flag & DOMAIN_BALANCE_FORK))
		sync_entity_load_avg(&p->se);
	int new_cpu = cpu;
	while (sd) {
		if (!(sd->flags & sd_flag)) {
			sd = sd->child;
			continue;
		}
		sched_group *group = find_idlest_group(sd, p, cpu, sd_flag);
		if (!group) {
			sd = sd->child;
			continue;
		}
		new_cpu = find_idlest_group_cpu(group, p, cpu);
		if (new_cpu == cpu) {
			sd = sd->child;
			continue;
		}
		cpu = new_cpu;
		unsigned weight = sd->span_weight;
		sd = nullptr;
		sched_domain *tmp;
		for_each_domain(cpu, tmp) {
			if (weight <= tmp->span_weight)
				break;
			if (tmp->flags & sd_flag)
				sd = tmp;
		}
	}
	return new_cpu;
}

int select_task_rq_fair(task_struct *p, int prev_cpu, int sd_flag, int wake_flags)
{
	sched_domain *tmp, *sd = nullptr;
	int cpu = smp_processor_id();
	int new_cpu = prev_cpu;
	int want_affine = 0;
	int sync = (wake_flags & WF_SYNC) && !(current->flags & PF_EXITING);

	if (sd_flag & DOMAIN_BALANCE_WAKE) {
		record_wakee(p);
		want_affine = !wake_wide(p) && !wake_cap(p, cpu, prev_cpu) &&
			      cpumask_test_cpu(static_cast<unsigned>(cpu), p->cpus_ptr);
	}
	rcu_read_lock();
	for_each_domain(cpu, tmp) {
		if (!(tmp->flags & DOMAIN_LOAD_BALANCE))
			break;
		if (want_affine && (tmp->flags & DOMAIN_WAKE_AFFINE) &&
		    cpumask_test_cpu(static_cast<unsigned>(prev_cpu), sched_domain_span(tmp))) {
			if (cpu != prev_cpu)
				new_cpu = wake_affine(tmp, p, cpu, prev_cpu, sync);
			sd = nullptr;
			break;
		}
		if (tmp->flags & sd_flag)
			sd = tmp;
		else if (!want_affine)
			break;
	}
	if (unlikely(sd)) {
		new_cpu = find_idlest_cpu(sd, p, cpu, prev_cpu, sd_flag);
	} else if (sd_flag & DOMAIN_BALANCE_WAKE) {
		new_cpu = select_idle_sibling(p, prev_cpu, new_cpu);
		if (want_affine)
			current->recent_used_cpu = cpu;
	}
	rcu_read_unlock();
	return new_cpu;
}
