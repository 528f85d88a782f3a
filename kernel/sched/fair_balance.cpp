// Fair load balancing: one pass moves weighted load from the busiest group
// of a domain to the local CPU; the tick, the scheduler soft interrupt, a
// CPU about to idle and the idle load balancer decide when passes run.
#include <korva/interrupt.h>
#include <korva/jiffies.h>
#include <korva/sched_clock.h>
#include "fair_balance_math.h"
#include "fair_lb.h"

unsigned int sysctl_sched_nr_migrate = 8;
extern unsigned int sysctl_sched_migration_cost;
unsigned long max_load_balance_interval = HZ / 10;

constexpr unsigned int BALANCE_ALL_PINNED = 0x01, BALANCE_NEED_BREAK = 0x02, BALANCE_DST_PINNED = 0x04;
constexpr unsigned int BALANCE_SOME_PINNED = 0x08, BALANCE_NOHZ_STATS = 0x10, BALANCE_NOHZ_AGAIN = 0x20;
constexpr unsigned int LOOP_BREAK = 32;
constexpr unsigned int MAX_PINNED_INTERVAL = 512;

enum fbq_type { regular, remote, all };

static inline task_struct *task_of_node(list_head *node)
{
	sched_entity *se = container_of(node, sched_entity, group_node);
	return container_of(se, task_struct, se);
}

static inline bool jiffies_after_eq(unsigned long a, unsigned long b) { return static_cast<long>(a - b) >= 0; }

struct lb_env {
	sched_domain *sd;
	rq *src_rq;
	int src_cpu;
	int dst_cpu;
	rq *dst_rq;
	cpumask *dst_grpmask;
	int new_dst_cpu;
	cpu_idle_type idle;
	long imbalance;
	cpumask *cpus;
	unsigned int flags;
	unsigned int loop;
	unsigned int loop_break;
	unsigned int loop_max;
	fbq_type fbq_type_;
	list_head tasks;
};

static DEFINE_PER_CPU(cpumask, load_balance_mask);
static DEFINE_RAW_SPINLOCK(balancing);

static struct {
	cpumask idle_cpus_mask;
	atomic_t nr_cpus;
	int has_blocked;
	unsigned long next_balance;
	unsigned long next_blocked;
} nohz;

constexpr int NOHZ_BALANCE_KICK = 0x1, NOHZ_BLOCKED_KICK = 0x2, NOHZ_KICK_MASK = 0x3;

void update_max_interval(void) { max_load_balance_interval = HZ * num_online_cpus() / 10; }

// ---------------------------------------------------------------------
// Legacy load indexes, one sample per tick.

void cpu_load_update_active(rq *this_rq)
{
	unsigned long load = weighted_cpuload(this_rq);
	this_rq->last_load_update_tick = jiffies;
	this_rq->nr_load_updates++;
	this_rq->cpu_load[0] = load;
	for (int i = 1, scale = 2; i < 5; i++, scale += scale) {
		unsigned long old_load = this_rq->cpu_load[i];
		unsigned long new_load = load;
		if (new_load > old_load)
			new_load += static_cast<unsigned long>(scale - 1);
		this_rq->cpu_load[i] = (old_load * static_cast<unsigned long>(scale - 1) + new_load) >> i;
	}
}

// ---------------------------------------------------------------------
// Capacity.

static unsigned long scale_rt_capacity(int cpu, unsigned long max)
{
	rq *rq = cpu_rq(cpu);
	unsigned long used = READ_ONCE(rq->avg_rt.util_avg) + READ_ONCE(rq->avg_dl.util_avg);
	if (unlikely(used >= max))
		return 1;
	unsigned long irq = READ_ONCE(rq->avg_irq.util_avg);
	if (unlikely(irq >= max))
		return 1;
	unsigned long c = (max - used) * (max - irq) / max;
	return c ? c : 1;
}

static void update_cpu_capacity(sched_domain *sd, int cpu)
{
	unsigned long capacity = SCHED_CAPACITY_SCALE;
	if ((sd->flags & DOMAIN_SHARE_CPUCAPACITY) && sd->span_weight > 1)
		capacity = sd->smt_gain / sd->span_weight;
	cpu_rq(cpu)->cpu_capacity_orig = capacity;
	capacity = scale_rt_capacity(cpu, capacity);
	cpu_rq(cpu)->cpu_capacity = capacity;
	sd->groups->sgc->capacity = capacity;
	sd->groups->sgc->min_capacity = capacity;
}

void update_group_capacity(sched_domain *sd, int cpu)
{
	sched_domain *child = sd->child;
	sched_group *group, *sdg = sd->groups;
	unsigned long interval = msecs_to_jiffies(sd->balance_interval);
	if (interval < 1)
		interval = 1;
	if (interval > max_load_balance_interval)
		interval = max_load_balance_interval;
	sdg->sgc->next_update = jiffies + interval;
	if (!child) {
		update_cpu_capacity(sd, cpu);
		return;
	}
	unsigned long capacity = 0, min_capacity = ~0ul;
	if (child->flags & DOMAIN_OVERLAP) {
		unsigned c;
		for_each_cpu(c, sched_group_span(sdg)) {
			rq *rq = cpu_rq(c);
			unsigned long cap;
			if (unlikely(!rq->sd)) {
				cap = capacity_of(static_cast<int>(c));
			} else {
				sched_group_capacity *sgc = rq->sd->groups->sgc;
				cap = sgc->capacity;
			}
			capacity += cap;
			if (cap < min_capacity)
				min_capacity = cap;
		}
	} else {
		group = child->groups;
		do {
			sched_group_capacity *sgc = group->sgc;
			capacity += sgc->capacity;
			if (sgc->min_capacity < min_capacity)
				min_capacity = sgc->min_capacity;
			group = group->next;
		} while (group != child->groups);
	}
	sdg->sgc->capacity = capacity;
	sdg->sgc->min_capacity = min_capacity;
}

static inline bool check_cpu_capacity(rq *rq, sched_domain *sd)
{
	return rq->cpu_capacity * sd->imbalance_pct < rq->cpu_capacity_orig * 100;
}

// ---------------------------------------------------------------------
// Moving tasks.

static int task_hot(task_struct *p, lb_env *env)
{
	if (p->sched_class != &fair_sched_class)
		return 0;
	if (unlikely(task_has_idle_policy(p)))
		return 0;
	if (sched_feat(CACHE_HOT_BUDDY) && env->dst_rq->nr_running &&
	    (&p->se == p->se.cfs_rq->next || &p->se == p->se.cfs_rq->last))
		return 1;
	if (sysctl_sched_migration_cost == static_cast<unsigned int>(-1))
		return 1;
	if (sysctl_sched_migration_cost == 0)
		return 0;
	s64 delta = static_cast<s64>(rq_clock_task(env->src_rq) - p->se.exec_start);
	return delta < static_cast<s64>(sysctl_sched_migration_cost);
}

static int can_migrate_task(task_struct *p, lb_env *env)
{
	if (throttled_lb_pair(task_group_of(p), env->src_cpu, env->dst_cpu))
		return 0;
	if (!cpumask_test_cpu(static_cast<unsigned>(env->dst_cpu), p->cpus_ptr)) {
		env->flags |= BALANCE_SOME_PINNED;
		if (env->idle == CPU_NEWLY_IDLE || (env->flags & BALANCE_DST_PINNED))
			return 0;
		unsigned cpu;
		for_each_cpu_and(cpu, env->dst_grpmask, env->cpus) {
			if (cpumask_test_cpu(cpu, p->cpus_ptr)) {
				env->flags |= BALANCE_DST_PINNED;
				env->new_dst_cpu = static_cast<int>(cpu);
				break;
			}
		}
		return 0;
	}
	env->flags &= ~BALANCE_ALL_PINNED;
	if (p->on_cpu)
		return 0;
	int tsk_cache_hot = task_hot(p, env);
	if (tsk_cache_hot <= 0 || env->sd->nr_balance_failed > env->sd->cache_nice_tries)
		return 1;
	return 0;
}

static void detach_task(task_struct *p, lb_env *env)
{
	p->on_rq = 2;
	deactivate_task(env->src_rq, p, DEQUEUE_NOCLOCK);
	set_task_cpu(p, static_cast<unsigned>(env->dst_cpu));
}

static task_struct *detach_one_task(lb_env *env)
{
	list_head *tasks = &env->src_rq->cfs_tasks;
	for (list_head *pos = tasks->prev; pos != tasks; pos = pos->prev) {
		task_struct *p = task_of_node(pos);
		if (!can_migrate_task(p, env))
			continue;
		detach_task(p, env);
		return p;
	}
	return nullptr;
}

static int detach_tasks(lb_env *env)
{
	list_head *tasks = &env->src_rq->cfs_tasks;
	int detached = 0;
	if (env->imbalance <= 0)
		return 0;
	while (!list_empty(tasks)) {
		if (env->idle != CPU_NOT_IDLE && env->src_rq->nr_running <= 1)
			break;
		task_struct *p = task_of_node(tasks->prev);
		env->loop++;
		if (env->loop > env->loop_max)
			break;
		if (env->loop > env->loop_break) {
			env->loop_break += LOOP_BREAK;
			env->flags |= BALANCE_NEED_BREAK;
			break;
		}
		if (!can_migrate_task(p, env))
			goto next;
		{
			unsigned long load = task_h_load(p);
			if (!load)
				load = 1;
			if (sched_feat(LB_MIN) && load < 16 && !env->sd->nr_balance_failed)
				goto next;
			if (static_cast<long>(load / 2) > env->imbalance)
				goto next;
			detach_task(p, env);
			list_add(&p->se.group_node, &env->tasks);
			detached++;
			env->imbalance -= static_cast<long>(load);
		}
		if (env->idle == CPU_NEWLY_IDLE)
			break;
		if (env->imbalance <= 0)
			break;
		continue;
next:
		list_move(&p->se.group_node, tasks);
	}
	return detached;
}

static void attach_task(rq *rq, task_struct *p)
{
	BUG_ON(task_rq(p) != rq);
	activate_task(rq, p, ENQUEUE_NOCLOCK);
	p->on_rq = 1;
	check_preempt_curr(rq, p, 0);
}

static void attach_one_task(rq *rq, task_struct *p)
{
	raw_spin_lock(&rq->lock);
	update_rq_clock(rq);
	attach_task(rq, p);
	raw_spin_unlock(&rq->lock);
}

static void attach_tasks(lb_env *env)
{
	list_head *tasks = &env->tasks;
	rq *rq = env->dst_rq;
	raw_spin_lock(&rq->lock);
	update_rq_clock(rq);
	while (!list_empty(tasks)) {
		task_struct *p = task_of_node(tasks->next);
		list_del_init(&p->se.group_node);
		attach_task(rq, p);
	}
	raw_spin_unlock(&rq->lock);
}

// ---------------------------------------------------------------------
// Statistics.

static inline bool group_has_capacity(lb_env *env, sg_lb_stats *sgs)
{
	if (sgs->sum_nr_running < sgs->group_weight)
		return true;
	return sgs->group_capacity * 100 > sgs->group_util * env->sd->imbalance_pct;
}

static inline bool group_is_overloaded(lb_env *env, sg_lb_stats *sgs)
{
	if (sgs->sum_nr_running <= sgs->group_weight)
		return false;
	return sgs->group_capacity * 100 < sgs->group_util * env->sd->imbalance_pct;
}

static inline bool group_smaller_cpu_capacity(sched_group *sg, sched_group *ref)
{
	return sg->sgc->min_capacity * 1280 < ref->sgc->min_capacity * 1024;
}

static lb_group_type group_classify(sched_group *group, sg_lb_stats *sgs)
{
	if (sgs->group_no_capacity)
		return group_overloaded;
	if (group->sgc->imbalance)
		return group_imbalanced;
	return group_other;
}

static int get_sd_load_idx(sched_domain *sd, cpu_idle_type idle)
{
	switch (idle) {
	case CPU_NOT_IDLE:
		return static_cast<int>(sd->busy_idx);
	case CPU_NEWLY_IDLE:
		return static_cast<int>(sd->newidle_idx);
	default:
		return static_cast<int>(sd->idle_idx);
	}
}

static bool update_nohz_stats(rq *rq, bool force);

static void update_sg_lb_stats(lb_env *env, sched_group *group, int load_idx, int local_group, sg_lb_stats *sgs,
			       bool *overload)
{
	*sgs = sg_lb_stats{};
	unsigned i;
	for_each_cpu_and(i, sched_group_span(group), env->cpus) {
		rq *rq = cpu_rq(i);
		if ((env->flags & BALANCE_NOHZ_STATS) && update_nohz_stats(rq, false))
			env->flags |= BALANCE_NOHZ_AGAIN;
		unsigned long load = local_group ? target_load(static_cast<int>(i), load_idx)
						 : source_load(static_cast<int>(i), load_idx);
		sgs->group_load += load;
		sgs->group_util += cpu_util(static_cast<int>(i));
		sgs->sum_nr_running += rq->cfs.h_nr_running;
		if (rq->nr_running > 1)
			*overload = true;
		sgs->sum_weighted_load += weighted_cpuload(rq);
		if (!rq->nr_running && idle_cpu(static_cast<int>(i)))
			sgs->idle_cpus++;
	}
	sgs->group_capacity = group->sgc->capacity;
	sgs->avg_load = (sgs->group_load * SCHED_CAPACITY_SCALE) / sgs->group_capacity;
	if (sgs->sum_nr_running)
		sgs->load_per_task = sgs->sum_weighted_load / sgs->sum_nr_running;
	sgs->group_weight = group->group_weight;
	sgs->group_no_capacity = group_is_overloaded(env, sgs);
	sgs->group_type = group_classify(group, sgs);
}

static inline bool sched_asym_prefer(int a, int b) { return arch_asym_cpu_priority(a) > arch_asym_cpu_priority(b); }

static bool update_sd_pick_busiest(lb_env *env, sd_lb_stats *sds, sched_group *sg, sg_lb_stats *sgs)
{
	sg_lb_stats *busiest = &sds->busiest_stat;
	if (sgs->group_type > busiest->group_type)
		return true;
	if (sgs->group_type < busiest->group_type)
		return false;
	if (sgs->avg_load <= busiest->avg_load)
		return false;
	if ((env->sd->flags & DOMAIN_ASYM_CPUCAPACITY) && sgs->sum_nr_running <= sgs->group_weight &&
	    group_smaller_cpu_capacity(sds->local, sg))
		return false;
	if (!(env->sd->flags & DOMAIN_ASYM_PACKING) || env->idle == CPU_NOT_IDLE)
		return true;
	if (sgs->sum_nr_running && sched_asym_prefer(env->dst_cpu, sg->asym_prefer_cpu)) {
		if (!sds->busiest)
			return true;
		if (sched_asym_prefer(sds->busiest->asym_prefer_cpu, sg->asym_prefer_cpu))
			return true;
	}
	return false;
}

static void update_sd_lb_stats(lb_env *env, sd_lb_stats *sds)
{
	sched_domain *child = env->sd->child;
	sched_group *sg = env->sd->groups;
	sg_lb_stats *local = &sds->local_stat;
	sg_lb_stats tmp_sgs;
	bool prefer_sibling = child && (child->flags & DOMAIN_PREFER_SIBLING);
	bool overload = false;
	int load_idx = get_sd_load_idx(env->sd, env->idle);
	if (env->idle == CPU_NEWLY_IDLE && READ_ONCE(nohz.has_blocked))
		env->flags |= BALANCE_NOHZ_STATS;
	do {
		sg_lb_stats *sgs = &tmp_sgs;
		int local_group = cpumask_test_cpu(static_cast<unsigned>(env->dst_cpu), sched_group_span(sg));
		if (local_group) {
			sds->local = sg;
			sgs = local;
			if (env->idle != CPU_NEWLY_IDLE || jiffies_after_eq(jiffies, sg->sgc->next_update))
				update_group_capacity(env->sd, env->dst_cpu);
		}
		update_sg_lb_stats(env, sg, load_idx, local_group, sgs, &overload);
		if (local_group)
			goto next_group;
		if (prefer_sibling && sds->local && group_has_capacity(env, local) &&
		    sgs->sum_nr_running > local->sum_nr_running + 1) {
			sgs->group_no_capacity = 1;
			sgs->group_type = group_classify(sg, sgs);
		}
		if (update_sd_pick_busiest(env, sds, sg, sgs)) {
			sds->busiest = sg;
			sds->busiest_stat = *sgs;
		}
next_group:
		sds->total_running += sgs->sum_nr_running;
		sds->total_load += sgs->group_load;
		sds->total_capacity += sgs->group_capacity;
		sg = sg->next;
	} while (sg != env->sd->groups);

	if ((env->flags & BALANCE_NOHZ_AGAIN) &&
	    bitmap_subset(cpumask_bits(&nohz.idle_cpus_mask), cpumask_bits(sched_domain_span(env->sd)), nr_cpu_ids))
		WRITE_ONCE(nohz.next_blocked, jiffies + msecs_to_jiffies(32));
	if (env->sd->flags & DOMAIN_NUMA)
		env->fbq_type_ = all;
	if (!env->sd->parent) {
		if (env->dst_rq->rd->overload != overload)
			env->dst_rq->rd->overload = overload;
	}
}

static sched_group *find_busiest_group(lb_env *env)
{
	sd_lb_stats sds{};
	update_sd_lb_stats(env, &sds);
	sg_lb_stats *local = &sds.local_stat, *busiest = &sds.busiest_stat;

	if ((env->sd->flags & DOMAIN_ASYM_PACKING) && env->idle != CPU_NOT_IDLE && sds.busiest &&
	    sched_asym_prefer(env->dst_cpu, sds.busiest->asym_prefer_cpu)) {
		env->imbalance = static_cast<long>(
			(busiest->avg_load * busiest->group_capacity + SCHED_CAPACITY_SCALE / 2) / SCHED_CAPACITY_SCALE);
		return sds.busiest;
	}
	if (!sds.busiest || busiest->sum_nr_running == 0)
		goto out_balanced;
	sds.avg_load = (SCHED_CAPACITY_SCALE * sds.total_load) / sds.total_capacity;
	if (busiest->group_type == group_imbalanced)
		goto force_balance;
	if (env->idle != CPU_NOT_IDLE && group_has_capacity(env, local) && busiest->group_no_capacity)
		goto force_balance;
	if (local->avg_load >= busiest->avg_load)
		goto out_balanced;
	if (local->avg_load >= sds.avg_load)
		goto out_balanced;
	if (env->idle == CPU_IDLE) {
		if (busiest->group_type != group_overloaded && local->idle_cpus <= busiest->idle_cpus + 1)
			goto out_balanced;
	} else {
		if (100 * busiest->avg_load <= env->sd->imbalance_pct * local->avg_load)
			goto out_balanced;
	}
force_balance:
	env->imbalance = calculate_imbalance(&sds, cpu_avg_load_per_task(env->dst_cpu));
	return env->imbalance ? sds.busiest : nullptr;
out_balanced:
	env->imbalance = 0;
	return nullptr;
}

static rq *find_busiest_queue(lb_env *env, sched_group *group)
{
	rq *busiest = nullptr;
	unsigned long busiest_load = 0, busiest_capacity = 1;
	unsigned i;
	for_each_cpu_and(i, sched_group_span(group), env->cpus) {
		rq *rq = cpu_rq(i);
		unsigned long capacity = capacity_of(static_cast<int>(i));
		unsigned long wl = weighted_cpuload(rq);
		if (rq->nr_running == 1 && static_cast<long>(wl) > env->imbalance && !check_cpu_capacity(rq, env->sd))
			continue;
		if (wl * busiest_capacity > busiest_load * capacity) {
			busiest_load = wl;
			busiest_capacity = capacity;
			busiest = rq;
		}
	}
	return busiest;
}

static int need_active_balance(lb_env *env)
{
	sched_domain *sd = env->sd;
	if (env->idle == CPU_NEWLY_IDLE && (sd->flags & DOMAIN_ASYM_PACKING) &&
	    sched_asym_prefer(env->dst_cpu, env->src_cpu))
		return 1;
	if (env->idle != CPU_NOT_IDLE && env->src_rq->cfs.h_nr_running == 1 && check_cpu_capacity(env->src_rq, sd) &&
	    capacity_of(env->src_cpu) * sd->imbalance_pct < capacity_of(env->dst_cpu) * 100)
		return 1;
	return sd->nr_balance_failed > sd->cache_nice_tries + 2;
}

static int active_load_balance_cpu_stop(void *data);

static int should_we_balance(lb_env *env)
{
	sched_group *sg = env->sd->groups;
	if (!cpumask_test_cpu(static_cast<unsigned>(env->dst_cpu), env->cpus))
		return 0;
	if (env->idle == CPU_NEWLY_IDLE)
		return 1;
	int balance_cpu = -1;
	unsigned cpu;
	for_each_cpu_and(cpu, group_balance_mask(sg), env->cpus) {
		if (!idle_cpu(static_cast<int>(cpu)))
			continue;
		balance_cpu = static_cast<int>(cpu);
		break;
	}
	if (balance_cpu == -1)
		balance_cpu = static_cast<int>(group_balance_cpu(sg));
	return balance_cpu == env->dst_cpu;
}

int load_balance(int this_cpu, rq *this_rq, sched_domain *sd, cpu_idle_type idle, int *continue_balancing)
{
	int ld_moved = 0, cur_ld_moved, active_balance = 0;
	sched_domain *sd_parent = sd->parent;
	sched_group *group;
	rq *busiest;
	unsigned long flags;
	cpumask *cpus = this_cpu_ptr(&load_balance_mask);
	lb_env env = {};
	env.sd = sd;
	env.dst_cpu = this_cpu;
	env.dst_rq = this_rq;
	env.dst_grpmask = sched_group_span(sd->groups);
	env.idle = idle;
	env.loop_break = LOOP_BREAK;
	env.cpus = cpus;
	env.fbq_type_ = all;
	INIT_LIST_HEAD(&env.tasks);

	cpumask_and(cpus, sched_domain_span(sd), cpu_active_mask);
redo:
	if (!should_we_balance(&env)) {
		*continue_balancing = 0;
		goto out_balanced;
	}
	group = find_busiest_group(&env);
	if (!group)
		goto out_balanced;
	busiest = find_busiest_queue(&env, group);
	if (!busiest)
		goto out_balanced;
	BUG_ON(busiest == env.dst_rq);
	env.src_cpu = busiest->cpu;
	env.src_rq = busiest;

	ld_moved = 0;
	if (busiest->nr_running > 1) {
		env.flags |= BALANCE_ALL_PINNED;
		env.loop_max = sysctl_sched_nr_migrate < busiest->nr_running ? sysctl_sched_nr_migrate : busiest->nr_running;
more_balance:
		raw_spin_lock_irqsave(&busiest->lock, flags);
		update_rq_clock(busiest);
		cur_ld_moved = detach_tasks(&env);
		raw_spin_unlock(&busiest->lock);
		if (cur_ld_moved) {
			attach_tasks(&env);
			ld_moved += cur_ld_moved;
		}
		local_irq_restore(flags);

		if (env.flags & BALANCE_NEED_BREAK) {
			env.flags &= ~BALANCE_NEED_BREAK;
			goto more_balance;
		}
		if ((env.flags & BALANCE_DST_PINNED) && env.imbalance > 0) {
			cpumask_clear_cpu(static_cast<unsigned>(env.dst_cpu), env.cpus);
			env.dst_rq = cpu_rq(env.new_dst_cpu);
			env.dst_cpu = env.new_dst_cpu;
			env.flags &= ~BALANCE_DST_PINNED;
			env.loop = 0;
			env.loop_break = LOOP_BREAK;
			goto more_balance;
		}
		if (sd_parent) {
			int *group_imbalance = &sd_parent->groups->sgc->imbalance;
			if ((env.flags & BALANCE_SOME_PINNED) && env.imbalance > 0)
				*group_imbalance = 1;
		}
		if (unlikely(env.flags & BALANCE_ALL_PINNED)) {
			cpumask_clear_cpu(static_cast<unsigned>(cpu_of(busiest)), cpus);
			// Redo while some CPU outside the destination group is left.
			unsigned c;
			bool other = false;
			for_each_cpu(c, cpus) {
				if (!cpumask_test_cpu(c, env.dst_grpmask)) {
					other = true;
					break;
				}
			}
			if (other) {
				env.loop = 0;
				env.loop_break = LOOP_BREAK;
				goto redo;
			}
			goto out_all_pinned;
		}
	}

	if (!ld_moved) {
		if (idle != CPU_NEWLY_IDLE)
			sd->nr_balance_failed++;
		if (need_active_balance(&env)) {
			raw_spin_lock_irqsave(&busiest->lock, flags);
			if (!cpumask_test_cpu(static_cast<unsigned>(this_cpu), busiest->curr->cpus_ptr)) {
				raw_spin_unlock_irqrestore(&busiest->lock, flags);
				env.flags |= BALANCE_ALL_PINNED;
				goto out_one_pinned;
			}
			if (!busiest->active_balance) {
				busiest->active_balance = 1;
				busiest->push_cpu = this_cpu;
				active_balance = 1;
			}
			raw_spin_unlock_irqrestore(&busiest->lock, flags);
			if (active_balance)
				stop_one_cpu_nowait(static_cast<unsigned>(cpu_of(busiest)), active_load_balance_cpu_stop,
						    busiest, &busiest->active_balance_work);
			sd->nr_balance_failed = sd->cache_nice_tries + 1;
		}
	} else {
		sd->nr_balance_failed = 0;
	}
	if (likely(!active_balance)) {
		sd->balance_interval = static_cast<unsigned>(sd->min_interval);
	} else if (sd->balance_interval < sd->max_interval) {
		sd->balance_interval *= 2;
	}
	goto out;

out_balanced:
	if (sd_parent) {
		int *group_imbalance = &sd_parent->groups->sgc->imbalance;
		if (*group_imbalance)
			*group_imbalance = 0;
	}
out_all_pinned:
	sd->nr_balance_failed = 0;
out_one_pinned:
	ld_moved = 0;
	if (env.idle == CPU_NEWLY_IDLE)
		goto out;
	if (((env.flags & BALANCE_ALL_PINNED) && sd->balance_interval < MAX_PINNED_INTERVAL) ||
	    sd->balance_interval < sd->max_interval)
		sd->balance_interval *= 2;
out:
	return ld_moved;
}

// The busiest CPU's stopper pushes one task to the CPU that asked.
static int active_load_balance_cpu_stop(void *data)
{
	rq *busiest_rq = static_cast<rq *>(data);
	int busiest_cpu = cpu_of(busiest_rq);
	int target_cpu = busiest_rq->push_cpu;
	rq *target_rq = cpu_rq(target_cpu);
	task_struct *p = nullptr;

	raw_spin_lock_irq(&busiest_rq->lock);
	if (unlikely(busiest_cpu != smp_processor_id() || !busiest_rq->active_balance))
		goto out_unlock;
	if (!cpu_active(static_cast<unsigned>(busiest_cpu)) || !cpu_active(static_cast<unsigned>(target_cpu)))
		goto out_unlock;
	if (busiest_rq->nr_running <= 1)
		goto out_unlock;
	BUG_ON(busiest_rq == target_rq);
	{
		rcu_read_lock();
		sched_domain *sd;
		for_each_domain(target_cpu, sd) {
			if ((sd->flags & DOMAIN_LOAD_BALANCE) &&
			    cpumask_test_cpu(static_cast<unsigned>(busiest_cpu), sched_domain_span(sd)))
				break;
		}
		if (likely(sd)) {
			lb_env env = {};
			env.sd = sd;
			env.dst_cpu = target_cpu;
			env.dst_rq = target_rq;
			env.src_cpu = busiest_cpu;
			env.src_rq = busiest_rq;
			env.idle = CPU_IDLE;
			env.flags = BALANCE_DST_PINNED;
			env.cpus = this_cpu_ptr(&load_balance_mask);
			cpumask_copy(env.cpus, cpu_active_mask);
			INIT_LIST_HEAD(&env.tasks);
			update_rq_clock(busiest_rq);
			p = detach_one_task(&env);
			if (p)
				sd->nr_balance_failed = 0;
		}
		rcu_read_unlock();
	}
out_unlock:
	busiest_rq->active_balance = 0;
	raw_spin_unlock(&busiest_rq->lock);
	if (p)
		attach_one_task(target_rq, p);
	local_irq_enable();
	return 0;
}

// ---------------------------------------------------------------------
// When passes run.

static unsigned long get_sd_balance_interval(sched_domain *sd, int cpu_busy)
{
	unsigned long interval = sd->balance_interval;
	if (cpu_busy)
		interval *= sd->busy_factor;
	interval = msecs_to_jiffies(static_cast<unsigned int>(interval));
	if (interval < 1)
		interval = 1;
	if (interval > max_load_balance_interval)
		interval = max_load_balance_interval;
	return interval;
}

static void rebalance_domains(rq *rq, cpu_idle_type idle)
{
	int continue_balancing = 1;
	int cpu = rq->cpu;
	unsigned long interval;
	sched_domain *sd;
	unsigned long next_balance = jiffies + 60 * HZ;
	int update_next_balance = 0;
	int need_serialize, need_decay = 0;
	u64 max_cost = 0;

	rcu_read_lock();
	for_each_domain(cpu, sd) {
		if (time_after(jiffies, sd->next_decay_max_lb_cost)) {
			sd->max_newidle_lb_cost = (sd->max_newidle_lb_cost * 253) / 256;
			sd->next_decay_max_lb_cost = jiffies + HZ;
			need_decay = 1;
		}
		max_cost += sd->max_newidle_lb_cost;
		if (!(sd->flags & DOMAIN_LOAD_BALANCE))
			continue;
		if (!continue_balancing) {
			if (need_decay)
				continue;
			break;
		}
		interval = get_sd_balance_interval(sd, idle != CPU_IDLE);
		need_serialize = sd->flags & DOMAIN_SERIALIZE;
		if (need_serialize) {
			if (!raw_spin_trylock(&balancing))
				goto out;
		}
		if (jiffies_after_eq(jiffies, sd->last_balance + interval)) {
			if (load_balance(cpu, rq, sd, idle, &continue_balancing))
				idle = idle_cpu(cpu) ? CPU_IDLE : CPU_NOT_IDLE;
			sd->last_balance = jiffies;
			interval = get_sd_balance_interval(sd, idle != CPU_IDLE);
		}
		if (need_serialize)
			raw_spin_unlock(&balancing);
out:
		if (time_after(next_balance, sd->last_balance + interval)) {
			next_balance = sd->last_balance + interval;
			update_next_balance = 1;
		}
	}
	if (need_decay) {
		rq->max_idle_balance_cost =
			max_cost > sysctl_sched_migration_cost ? max_cost : sysctl_sched_migration_cost;
	}
	rcu_read_unlock();
	if (likely(update_next_balance)) {
		rq->next_balance = next_balance;
		if (idle == CPU_IDLE && time_after(nohz.next_balance, rq->next_balance))
			nohz.next_balance = rq->next_balance;
	}
}

// ---------------------------------------------------------------------
// Tick-less idle CPUs.

static int find_new_ilb(void)
{
	unsigned ilb;
	for_each_cpu_and(ilb, &nohz.idle_cpus_mask, housekeeping_cpumask(HK_FLAG_MISC)) {
		if (idle_cpu(static_cast<int>(ilb)))
			return static_cast<int>(ilb);
	}
	return static_cast<int>(nr_cpu_ids);
}

void smp_send_reschedule(int cpu);

void kick_ilb(unsigned int flags)
{
	if (flags & NOHZ_BALANCE_KICK)
		nohz.next_balance = jiffies + 1;
	int ilb_cpu = find_new_ilb();
	if (static_cast<unsigned>(ilb_cpu) >= nr_cpu_ids)
		return;
	int old = __atomic_fetch_or(&cpu_rq(ilb_cpu)->nohz_flags.counter, static_cast<int>(flags), __ATOMIC_SEQ_CST);
	if (old & NOHZ_KICK_MASK)
		return;
	smp_send_reschedule(ilb_cpu);
}

static void nohz_balancer_kick(rq *rq)
{
	unsigned long now = jiffies;
	int cpu = rq->cpu;
	unsigned int flags = 0;
	if (unlikely(rq->idle_balance))
		return;
	nohz_balance_exit_idle(rq);
	if (likely(!atomic_read(&nohz.nr_cpus)))
		return;
	if (READ_ONCE(nohz.has_blocked) && time_after(now, READ_ONCE(nohz.next_blocked)))
		flags = NOHZ_BLOCKED_KICK;
	if (time_before(now, nohz.next_balance))
		goto out;
	if (rq->nr_running >= 2) {
		flags = NOHZ_KICK_MASK;
		goto out;
	}
	rcu_read_lock();
	{
		sched_domain_shared *sds = rcu_dereference(per_cpu(sd_llc_shared, cpu));
		if (sds && atomic_read(&sds->nr_busy_cpus) > 1) {
			flags = NOHZ_KICK_MASK;
			goto unlock;
		}
		sched_domain *sd = rcu_dereference(rq->sd);
		if (sd && rq->cfs.h_nr_running >= 1 && check_cpu_capacity(rq, sd)) {
			flags = NOHZ_KICK_MASK;
			goto unlock;
		}
		sd = rcu_dereference(per_cpu(sd_asym, cpu));
		if (sd) {
			unsigned i;
			for_each_cpu_and(i, sched_domain_span(sd), &nohz.idle_cpus_mask) {
				if (sched_asym_prefer(static_cast<int>(i), cpu)) {
					flags = NOHZ_KICK_MASK;
					goto unlock;
				}
			}
		}
	}
unlock:
	rcu_read_unlock();
out:
	if (flags)
		kick_ilb(flags);
}

static void set_cpu_sd_state_busy(int cpu)
{
	rcu_read_lock();
	sched_domain *sd = rcu_dereference(per_cpu(sd_llc, cpu));
	if (sd && sd->nohz_idle) {
		sd->nohz_idle = 0;
		if (sd->shared)
			atomic_inc(&sd->shared->nr_busy_cpus);
	}
	rcu_read_unlock();
}

static void set_cpu_sd_state_idle(int cpu)
{
	rcu_read_lock();
	sched_domain *sd = rcu_dereference(per_cpu(sd_llc, cpu));
	if (sd && !sd->nohz_idle) {
		sd->nohz_idle = 1;
		if (sd->shared)
			atomic_dec(&sd->shared->nr_busy_cpus);
	}
	rcu_read_unlock();
}

void nohz_balance_exit_idle(rq *rq)
{
	WARN(rq != this_rq(), "rq != this_rq()");
	if (likely(!rq->nohz_tick_stopped))
		return;
	rq->nohz_tick_stopped = 0;
	cpumask_clear_cpu(static_cast<unsigned>(rq->cpu), &nohz.idle_cpus_mask);
	atomic_dec(&nohz.nr_cpus);
	set_cpu_sd_state_busy(rq->cpu);
}

void nohz_balance_enter_idle(int cpu)
{
	rq *rq = cpu_rq(cpu);
	if (WARN(cpu != smp_processor_id(), "cpu != smp_processor_id()"))
		return;
	if (!cpu_active(static_cast<unsigned>(cpu)))
		return;
	if (!housekeeping_test_cpu(cpu, HK_FLAG_SCHED))
		return;
	rq->has_blocked_load = 1;
	if (rq->nohz_tick_stopped)
		goto out;
	if (!rcu_dereference(rq->sd))
		return;
	rq->nohz_tick_stopped = 1;
	cpumask_set_cpu(static_cast<unsigned>(cpu), &nohz.idle_cpus_mask);
	atomic_inc(&nohz.nr_cpus);
	smp_mb();
	set_cpu_sd_state_idle(cpu);
out:
	WRITE_ONCE(nohz.has_blocked, 1);
}

static bool update_nohz_stats(rq *rq, bool force)
{
	unsigned int cpu = static_cast<unsigned>(rq->cpu);
	if (!rq->has_blocked_load)
		return false;
	if (!cpumask_test_cpu(cpu, &nohz.idle_cpus_mask))
		return false;
	if (!force && !time_after(jiffies, rq->last_blocked_load_update_tick))
		return true;
	update_blocked_averages(static_cast<int>(cpu));
	return rq->has_blocked_load;
}

static bool _nohz_idle_balance(rq *this_rq, unsigned int flags, cpu_idle_type idle)
{
	unsigned long now = jiffies;
	unsigned long next_balance = now + 60 * HZ;
	bool has_blocked_load = false;
	int update_next_balance = 0;
	int this_cpu = this_rq->cpu;
	bool ret = false;

	WARN_ON_ONCE((flags & NOHZ_KICK_MASK) == NOHZ_BALANCE_KICK);
	WRITE_ONCE(nohz.has_blocked, 0);
	smp_mb();
	unsigned balance_cpu;
	for_each_cpu(balance_cpu, &nohz.idle_cpus_mask) {
		if (static_cast<int>(balance_cpu) == this_cpu || !idle_cpu(static_cast<int>(balance_cpu)))
			continue;
		if (need_resched() || test_tsk_need_resched_lazy(current)) {
			has_blocked_load = true;
			goto abort;
		}
		rq *rq = cpu_rq(balance_cpu);
		has_blocked_load |= update_nohz_stats(rq, true);
		if (jiffies_after_eq(jiffies, rq->next_balance)) {
			unsigned long f;
			raw_spin_lock_irqsave(&rq->lock, f);
			update_rq_clock(rq);
			if (!weighted_cpuload(rq) && time_before(rq->last_load_update_tick, jiffies)) {
				rq->last_load_update_tick = jiffies;
				cpu_load_update_active(rq);
			}
			raw_spin_unlock_irqrestore(&rq->lock, f);
			if (flags & NOHZ_BALANCE_KICK)
				rebalance_domains(rq, CPU_IDLE);
		}
		if (time_after(next_balance, rq->next_balance)) {
			next_balance = rq->next_balance;
			update_next_balance = 1;
		}
	}
	if (likely(update_next_balance))
		nohz.next_balance = next_balance;
	if (idle != CPU_NEWLY_IDLE) {
		update_blocked_averages(this_cpu);
		has_blocked_load |= this_rq->has_blocked_load;
	}
	if (flags & NOHZ_BALANCE_KICK)
		rebalance_domains(this_rq, CPU_IDLE);
	WRITE_ONCE(nohz.next_blocked, now + msecs_to_jiffies(32));
	ret = true;
abort:
	if (has_blocked_load)
		WRITE_ONCE(nohz.has_blocked, 1);
	return ret;
}

static bool nohz_idle_balance(rq *this_rq, cpu_idle_type idle)
{
	int flags = __atomic_load_n(&this_rq->nohz_flags.counter, __ATOMIC_RELAXED);
	if (!(flags & NOHZ_KICK_MASK))
		return false;
	if (idle != CPU_IDLE) {
		__atomic_fetch_and(&this_rq->nohz_flags.counter, ~NOHZ_KICK_MASK, __ATOMIC_SEQ_CST);
		return false;
	}
	flags = __atomic_fetch_and(&this_rq->nohz_flags.counter, ~NOHZ_KICK_MASK, __ATOMIC_SEQ_CST);
	if (!(flags & NOHZ_KICK_MASK))
		return false;
	_nohz_idle_balance(this_rq, static_cast<unsigned>(flags), idle);
	return true;
}

static void nohz_newidle_balance(rq *this_rq)
{
	int this_cpu = this_rq->cpu;
	if (!housekeeping_test_cpu(this_cpu, HK_FLAG_SCHED))
		return;
	if (this_rq->avg_idle < sysctl_sched_migration_cost)
		return;
	if (!READ_ONCE(nohz.has_blocked) || time_before(jiffies, READ_ONCE(nohz.next_blocked)))
		return;
	raw_spin_unlock(&this_rq->lock);
	if (!_nohz_idle_balance(this_rq, NOHZ_BLOCKED_KICK, CPU_NEWLY_IDLE))
		kick_ilb(NOHZ_BLOCKED_KICK);
	raw_spin_lock(&this_rq->lock);
}

// A kick from the idle load balancer's IPI: run the soft interrupt.
bool got_nohz_idle_kick(void)
{
	int cpu = smp_processor_id();
	if (!(atomic_read(&cpu_rq(cpu)->nohz_flags) & NOHZ_KICK_MASK))
		return false;
	if (idle_cpu(cpu) && !need_resched())
		return true;
	__atomic_fetch_and(&cpu_rq(cpu)->nohz_flags.counter, ~NOHZ_KICK_MASK, __ATOMIC_SEQ_CST);
	return false;
}

// ---------------------------------------------------------------------
// Newly idle.

int idle_balance(rq *this_rq, rq_flags *)
{
	unsigned long next_balance = jiffies + HZ;
	int this_cpu = this_rq->cpu;
	sched_domain *sd;
	int pulled_task = 0;
	u64 curr_cost = 0;

	this_rq->idle_stamp = rq_clock(this_rq);
	if (!cpu_active(static_cast<unsigned>(this_cpu)))
		return 0;
	if (this_rq->avg_idle < sysctl_sched_migration_cost || !this_rq->rd->overload) {
		rcu_read_lock();
		sd = rcu_dereference(this_rq->sd);
		if (sd) {
			unsigned long t = sd->last_balance + get_sd_balance_interval(sd, 0);
			if (time_after(next_balance, t))
				next_balance = t;
		}
		rcu_read_unlock();
		nohz_newidle_balance(this_rq);
		goto out;
	}
	raw_spin_unlock(&this_rq->lock);
	update_blocked_averages(this_cpu);
	rcu_read_lock();
	for_each_domain(this_cpu, sd) {
		int continue_balancing = 1;
		if (!(sd->flags & DOMAIN_LOAD_BALANCE))
			continue;
		if (this_rq->avg_idle < curr_cost + sd->max_newidle_lb_cost) {
			unsigned long t = sd->last_balance + get_sd_balance_interval(sd, 0);
			if (time_after(next_balance, t))
				next_balance = t;
			break;
		}
		if (sd->flags & DOMAIN_BALANCE_NEWIDLE) {
			u64 t0 = sched_clock_cpu(this_cpu);
			pulled_task = load_balance(this_cpu, this_rq, sd, CPU_NEWLY_IDLE, &continue_balancing);
			u64 domain_cost = sched_clock_cpu(this_cpu) - t0;
			if (domain_cost > sd->max_newidle_lb_cost)
				sd->max_newidle_lb_cost = domain_cost;
			curr_cost += domain_cost;
		}
		{
			unsigned long t = sd->last_balance + get_sd_balance_interval(sd, 0);
			if (time_after(next_balance, t))
				next_balance = t;
		}
		if (pulled_task || this_rq->nr_running > 0)
			break;
	}
	rcu_read_unlock();
	raw_spin_lock(&this_rq->lock);
	if (curr_cost > this_rq->max_idle_balance_cost)
		this_rq->max_idle_balance_cost = curr_cost;
out:
	if (this_rq->cfs.h_nr_running && !pulled_task)
		pulled_task = 1;
	if (time_after(this_rq->next_balance, next_balance))
		this_rq->next_balance = next_balance;
	if (this_rq->nr_running != this_rq->cfs.h_nr_running)
		pulled_task = -1;
	if (pulled_task)
		this_rq->idle_stamp = 0;
	return pulled_task;
}

// ---------------------------------------------------------------------
// Tick and soft interrupt.

static void run_rebalance_domains(softirq_action *)
{
	rq *this_rq = this_rq();
	cpu_idle_type idle = this_rq->idle_balance ? CPU_IDLE : CPU_NOT_IDLE;
	if (nohz_idle_balance(this_rq, idle))
		return;
	update_blocked_averages(this_rq->cpu);
	rebalance_domains(this_rq, idle);
}

void trigger_load_balance(rq *rq)
{
	if (unlikely(!rcu_dereference(rq->sd)))
		return;
	if (jiffies_after_eq(jiffies, rq->next_balance))
		raise_softirq(SCHED_SOFTIRQ);
	nohz_balancer_kick(rq);
}

void init_sched_fair_balance(void)
{
	open_softirq(SCHED_SOFTIRQ, run_rebalance_domains);
	nohz.next_balance = jiffies;
	nohz.next_blocked = jiffies;
}
