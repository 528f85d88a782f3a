// Task groups of the fair class: each group owns a queue and an entity on
// every possible CPU, its weight (shares) split between the CPUs by where
// its load is, and its bandwidth limit.
//
// INTERIM (docs/interim.md): the cpu control-group controller that creates
// groups and moves tasks into them does not exist yet; sched_create_group,
// sched_online_group, sched_move_task_to and tg_set_cfs_bandwidth are its
// stand-in entry points, driven by the in-kernel tests.
#include <korva/cpu.h>
#include <korva/kernel.h>
#include <korva/mutex.h>
#include <korva/nodemask.h>
#include <korva/rculist.h>
#include <korva/rcupdate.h>
#include <korva/slab.h>
#include <korva/string.h>
#include "sched.h"
#include "sched_group.h"

task_group root_task_group;
LIST_HEAD(task_groups);
static DEFINE_SPINLOCK(task_group_lock);
static DEFINE_MUTEX(shares_mutex);
static DEFINE_MUTEX(cfs_constraints_mutex);
static cfs_rq *root_cfs_rq_slots[NR_CPUS];
static sched_entity *root_se_slots[NR_CPUS];

// The root group: each CPU's root queue, no entities.
void sched_init_root_task_group(void)
{
	root_task_group.se = root_se_slots;
	root_task_group.cfs_rq = root_cfs_rq_slots;
	root_task_group.shares = NICE_0_LOAD;
	atomic_long_set(&root_task_group.load_avg, 0);
	INIT_LIST_HEAD(&root_task_group.children);
	INIT_LIST_HEAD(&root_task_group.siblings);
	init_cfs_bandwidth(&root_task_group.cfs_bandwidth);
	list_add(&root_task_group.list, &task_groups);
	unsigned cpu;
	for_each_possible_cpu(cpu) {
		rq *rq = cpu_rq(cpu);
		INIT_LIST_HEAD(&rq->leaf_cfs_rq_list);
		rq->tmp_alone_branch = &rq->leaf_cfs_rq_list;
		init_tg_cfs_entry(&root_task_group, &rq->cfs, nullptr, static_cast<int>(cpu), nullptr);
	}
}

void init_tg_cfs_entry(task_group *tg, cfs_rq *cfs_rq, sched_entity *se, int cpu, sched_entity *parent)
{
	rq *rq = cpu_rq(cpu);
	cfs_rq->tg = tg;
	cfs_rq->rq = rq;
	cfs_rq->runtime_enabled = 0;
	INIT_LIST_HEAD(&cfs_rq->throttled_list);
	tg->cfs_rq[cpu] = cfs_rq;
	tg->se[cpu] = se;
	if (!se)
		return;
	if (!parent) {
		se->cfs_rq = &rq->cfs;
		se->depth = 0;
	} else {
		se->cfs_rq = parent->my_q;
		se->depth = parent->depth + 1;
	}
	se->my_q = cfs_rq;
	se->load.weight = NICE_0_LOAD;
	se->load.inv_weight = 0;
	se->runnable_weight = NICE_0_LOAD;
	se->parent = parent;
	INIT_LIST_HEAD(&se->group_node);
}

int alloc_fair_sched_group(task_group *tg, task_group *parent)
{
	tg->cfs_rq = static_cast<cfs_rq **>(kcalloc(nr_cpu_ids, sizeof(cfs_rq *), GFP_KERNEL));
	if (!tg->cfs_rq)
		return 0;
	tg->se = static_cast<sched_entity **>(kcalloc(nr_cpu_ids, sizeof(sched_entity *), GFP_KERNEL));
	if (!tg->se)
		return 0;
	tg->shares = NICE_0_LOAD;
	init_cfs_bandwidth(&tg->cfs_bandwidth);
	unsigned cpu;
	for_each_possible_cpu(cpu) {
		int node = cpu_to_node(static_cast<int>(cpu));
		auto *q = static_cast<cfs_rq *>(kzalloc_node(sizeof(cfs_rq), GFP_KERNEL, node));
		if (!q)
			return 0;
		auto *se = static_cast<sched_entity *>(kzalloc_node(sizeof(sched_entity), GFP_KERNEL, node));
		if (!se) {
			kfree(q);
			return 0;
		}
		init_cfs_rq(q);
		init_tg_cfs_entry(tg, q, se, static_cast<int>(cpu), parent->se[cpu]);
		init_entity_runnable_average(se);
	}
	return 1;
}

void online_fair_sched_group(task_group *tg)
{
	unsigned cpu;
	for_each_possible_cpu(cpu) {
		rq *rq = cpu_rq(cpu);
		sched_entity *se = tg->se[cpu];
		unsigned long flags;
		raw_spin_lock_irqsave(&rq->lock, flags);
		update_rq_clock(rq);
		attach_entity_cfs_rq(se);
		// A group born under a throttled parent starts throttled too.
		if (cfs_bandwidth_used() && tg->parent) {
			cfs_rq *q = tg->cfs_rq[cpu];
			q->throttle_count = tg->parent->cfs_rq[cpu]->throttle_count;
			q->throttled_clock_task = rq_clock_task(rq);
		}
		raw_spin_unlock_irqrestore(&rq->lock, flags);
	}
}

void unregister_fair_sched_group(task_group *tg)
{
	unsigned cpu;
	for_each_possible_cpu(cpu) {
		if (tg->se[cpu])
			remove_entity_load_avg(tg->se[cpu]);
		if (!tg->cfs_rq[cpu]->on_list)
			continue;
		rq *rq = cpu_rq(cpu);
		unsigned long flags;
		raw_spin_lock_irqsave(&rq->lock, flags);
		list_del_leaf_cfs_rq(tg->cfs_rq[cpu]);
		raw_spin_unlock_irqrestore(&rq->lock, flags);
	}
}

void free_fair_sched_group(task_group *tg)
{
	if (tg->cfs_bandwidth.period_timer.function) {
		hrtimer_cancel(&tg->cfs_bandwidth.period_timer);
		hrtimer_cancel(&tg->cfs_bandwidth.slack_timer);
	}
	unsigned cpu;
	for_each_possible_cpu(cpu) {
		if (tg->cfs_rq)
			kfree(tg->cfs_rq[cpu]);
		if (tg->se)
			kfree(tg->se[cpu]);
	}
	kfree(tg->cfs_rq);
	kfree(tg->se);
}

int sched_group_set_shares(task_group *tg, unsigned long shares)
{
	if (!tg->se[0])
		return -22;
	shares = shares < scale_load(MIN_SHARES) ? scale_load(MIN_SHARES)
	       : shares > scale_load(MAX_SHARES) ? scale_load(MAX_SHARES)
						 : shares;
	mutex_lock(&shares_mutex);
	if (tg->shares == shares) {
		mutex_unlock(&shares_mutex);
		return 0;
	}
	WRITE_ONCE(tg->shares, shares);
	unsigned cpu;
	for_each_possible_cpu(cpu) {
		rq *rq = cpu_rq(cpu);
		unsigned long flags;
		raw_spin_lock_irqsave(&rq->lock, flags);
		update_rq_clock(rq);
		for (sched_entity *se = tg->se[cpu]; se; se = se->parent) {
			update_load_avg_group(se->cfs_rq, se);
			update_cfs_group(se);
		}
		raw_spin_unlock_irqrestore(&rq->lock, flags);
	}
	mutex_unlock(&shares_mutex);
	return 0;
}

// ---------------------------------------------------------------------
// The group tree.

int tg_nop(task_group *, void *) { return 0; }

int walk_tg_tree_from(task_group *from, tg_visitor down, tg_visitor up, void *data)
{
	task_group *parent = from, *child;
	int ret;
down:
	ret = down(parent, data);
	if (ret)
		goto out;
	list_for_each_entry_rcu(child, &parent->children, &task_group::siblings) {
		parent = child;
		goto down;
up:
		continue;
	}
	ret = up(parent, data);
	if (ret || parent == from)
		goto out;
	child = parent;
	parent = parent->parent;
	if (parent)
		goto up;
out:
	return ret;
}

task_group *sched_create_group(task_group *parent)
{
	auto *tg = static_cast<task_group *>(kzalloc(sizeof(task_group), GFP_KERNEL));
	if (!tg)
		return static_cast<task_group *>(ERR_PTR(-12));
	if (!alloc_fair_sched_group(tg, parent) || !alloc_rt_sched_group(tg, parent)) {
		sched_free_group(tg);
		return static_cast<task_group *>(ERR_PTR(-12));
	}
	return tg;
}

void sched_online_group(task_group *tg, task_group *parent)
{
	spin_lock(&task_group_lock);
	list_add_rcu(&tg->list, &task_groups);
	WARN_ON(!parent);
	tg->parent = parent;
	INIT_LIST_HEAD(&tg->children);
	list_add_rcu(&tg->siblings, &parent->children);
	spin_unlock(&task_group_lock);
	online_fair_sched_group(tg);
}

void sched_offline_group(task_group *tg)
{
	unregister_fair_sched_group(tg);
	spin_lock(&task_group_lock);
	list_del_rcu(&tg->list);
	list_del_rcu(&tg->siblings);
	spin_unlock(&task_group_lock);
}

void sched_free_group(task_group *tg)
{
	free_fair_sched_group(tg);
	free_rt_sched_group(tg);
	kfree(tg);
}

// The group change itself, run-queue lock held.
static void sched_change_group(task_struct *p, task_group *tg, int type)
{
	p->sched_task_group = tg;
	if (p->sched_class->task_change_group)
		p->sched_class->task_change_group(p, type);
	else
		set_task_rq(p, static_cast<unsigned>(task_cpu(p)));
}

void sched_move_task_to(task_struct *p, task_group *tg)
{
	rq_flags rf;
	rq *rq = task_rq_lock(p, &rf);
	update_rq_clock(rq);
	bool running = task_current(rq, p);
	bool queued = task_on_rq_queued(p);
	if (queued)
		p->sched_class->dequeue_task(rq, p, DEQUEUE_SAVE | DEQUEUE_MOVE | DEQUEUE_NOCLOCK);
	if (running)
		put_prev_task(rq, p);
	sched_change_group(p, tg, TASK_MOVE_GROUP);
	if (queued)
		p->sched_class->enqueue_task(rq, p, ENQUEUE_RESTORE | ENQUEUE_MOVE | ENQUEUE_NOCLOCK);
	if (running)
		set_curr_task(rq, p);
	task_rq_unlock(rq, p, &rf);
}

// ---------------------------------------------------------------------
// Bandwidth settings.

static const u64 max_cfs_quota_period = 1000000000; // 1 s
static const u64 min_cfs_quota_period = 1000000;    // 1 ms

struct cfs_schedulable_data {
	task_group *tg;
	u64 period, quota;
};

static u64 normalize_cfs_quota(task_group *tg, cfs_schedulable_data *d)
{
	u64 quota, period;
	if (tg == d->tg) {
		period = d->period;
		quota = d->quota;
	} else {
		period = static_cast<u64>(tg->cfs_bandwidth.period) / NSEC_PER_USEC;
		quota = tg->cfs_bandwidth.quota == RUNTIME_INF ? RUNTIME_INF : tg->cfs_bandwidth.quota / NSEC_PER_USEC;
	}
	if (quota == RUNTIME_INF || quota == static_cast<u64>(-1))
		return RUNTIME_INF;
	return to_ratio(period, quota);
}

// A limited group may not be allowed more than its parent.
static int tg_cfs_schedulable_down(task_group *tg, void *data)
{
	auto *d = static_cast<cfs_schedulable_data *>(data);
	cfs_bandwidth *cfs_b = &tg->cfs_bandwidth;
	s64 quota = 0;
	if (!tg->parent) {
		quota = static_cast<s64>(RUNTIME_INF);
	} else {
		cfs_bandwidth *parent_b = &tg->parent->cfs_bandwidth;
		quota = static_cast<s64>(normalize_cfs_quota(tg, d));
		s64 parent_quota = parent_b->hierarchical_quota;
		if (quota == static_cast<s64>(RUNTIME_INF))
			quota = parent_quota;
		else if (parent_quota != static_cast<s64>(RUNTIME_INF) && quota > parent_quota)
			return -22;
	}
	cfs_b->hierarchical_quota = quota;
	return 0;
}

static int __cfs_schedulable(task_group *tg, u64 period, u64 quota)
{
	cfs_schedulable_data data = {tg, period, quota};
	if (quota != RUNTIME_INF) {
		data.period = period / NSEC_PER_USEC;
		data.quota = quota / NSEC_PER_USEC;
	}
	rcu_read_lock();
	int ret = walk_tg_tree_from(&root_task_group, tg_cfs_schedulable_down, tg_nop, &data);
	rcu_read_unlock();
	return ret;
}

int tg_set_cfs_bandwidth(task_group *tg, u64 period, u64 quota)
{
	if (tg == &root_task_group)
		return -22;
	if (quota < min_cfs_quota_period || period < min_cfs_quota_period)
		return -22;
	if (period > max_cfs_quota_period)
		return -22;
	cpus_read_lock();
	mutex_lock(&cfs_constraints_mutex);
	int ret = __cfs_schedulable(tg, period, quota);
	if (ret) {
		mutex_unlock(&cfs_constraints_mutex);
		cpus_read_unlock();
		return ret;
	}
	cfs_bandwidth *cfs_b = &tg->cfs_bandwidth;
	bool runtime_enabled = quota != RUNTIME_INF;
	bool runtime_was_enabled = cfs_b->quota != RUNTIME_INF;
	if (runtime_enabled && !runtime_was_enabled)
		cfs_bandwidth_usage_inc();
	{
		unsigned long flags;
		raw_spin_lock_irqsave(&cfs_b->lock, flags);
		cfs_b->period = static_cast<ktime_t>(period);
		cfs_b->quota = quota;
		__refill_cfs_bandwidth_runtime(cfs_b);
		if (runtime_enabled)
			start_cfs_bandwidth(cfs_b);
		raw_spin_unlock_irqrestore(&cfs_b->lock, flags);
	}
	unsigned cpu;
	for_each_online_cpu(cpu) {
		cfs_rq *cfs_rq = tg->cfs_rq[cpu];
		rq *rq = cfs_rq->rq;
		unsigned long flags;
		raw_spin_lock_irqsave(&rq->lock, flags);
		cfs_rq->runtime_enabled = runtime_enabled;
		cfs_rq->runtime_remaining = 0;
		if (cfs_rq->throttled)
			unthrottle_cfs_rq(cfs_rq);
		raw_spin_unlock_irqrestore(&rq->lock, flags);
	}
	if (runtime_was_enabled && !runtime_enabled)
		cfs_bandwidth_usage_dec();
	mutex_unlock(&cfs_constraints_mutex);
	cpus_read_unlock();
	return 0;
}

// Quota in microseconds; negative means unlimited.
int tg_set_cfs_quota(task_group *tg, long cfs_quota_us)
{
	u64 period = static_cast<u64>(tg->cfs_bandwidth.period);
	u64 quota;
	if (cfs_quota_us < 0)
		quota = RUNTIME_INF;
	else if (static_cast<u64>(cfs_quota_us) <= ~0ull / NSEC_PER_USEC)
		quota = static_cast<u64>(cfs_quota_us) * NSEC_PER_USEC;
	else
		return -22;
	return tg_set_cfs_bandwidth(tg, period, quota);
}

long tg_get_cfs_quota(task_group *tg)
{
	if (tg->cfs_bandwidth.quota == RUNTIME_INF)
		return -1;
	return static_cast<long>(tg->cfs_bandwidth.quota / NSEC_PER_USEC);
}

int tg_set_cfs_period(task_group *tg, unsigned long cfs_period_us)
{
	if (cfs_period_us > ~0ull / NSEC_PER_USEC)
		return -22;
	u64 period = static_cast<u64>(cfs_period_us) * NSEC_PER_USEC;
	return tg_set_cfs_bandwidth(tg, period, tg->cfs_bandwidth.quota);
}

long tg_get_cfs_period(task_group *tg) { return static_cast<long>(static_cast<u64>(tg->cfs_bandwidth.period) / NSEC_PER_USEC); }
