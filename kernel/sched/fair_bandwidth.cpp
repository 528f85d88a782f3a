// Bandwidth control of task groups: a group's quota of CPU time per period
// is a pool that its per-CPU queues draw from in slices. A queue that runs
// out is throttled (taken off its parent) until the period timer refills
// the pool and hands the runtime out again.
#include <korva/jump_label.h>
#include <korva/printk.h>
#include <korva/rculist.h>
#include <korva/rcupdate.h>
#include "sched.h"

unsigned int sysctl_sched_cfs_bandwidth_slice = 5000; // us

constexpr u64 MIN_CFS_RQ_RUNTIME = 1000000;	       // kept by a queue going idle
constexpr u64 CFS_SLACK_PERIOD = 5000000;	       // slack timer delay
constexpr u64 MIN_BANDWIDTH_EXPIRATION = 2000000;     // period left for slack work
constexpr u64 MAX_CFS_PERIOD_SCALE = 1000000000;      // automatic scaling stops at 1 s

DEFINE_STATIC_KEY_FALSE(__cfs_bandwidth_used);

void cfs_bandwidth_usage_inc(void) { static_key_slow_inc_cpuslocked(&__cfs_bandwidth_used.key); }
void cfs_bandwidth_usage_dec(void) { static_key_slow_dec_cpuslocked(&__cfs_bandwidth_used.key); }

static inline u64 sched_cfs_bandwidth_slice(void)
{
	return static_cast<u64>(sysctl_sched_cfs_bandwidth_slice) * NSEC_PER_USEC;
}

static inline cfs_bandwidth *tg_cfs_bandwidth(task_group *tg) { return &tg->cfs_bandwidth; }

void __refill_cfs_bandwidth_runtime(cfs_bandwidth *cfs_b)
{
	if (cfs_b->quota != RUNTIME_INF)
		cfs_b->runtime = cfs_b->quota;
}

void start_cfs_bandwidth(cfs_bandwidth *cfs_b)
{
	if (cfs_b->period_active)
		return;
	cfs_b->period_active = 1;
	hrtimer_forward_now(&cfs_b->period_timer, cfs_b->period);
	hrtimer_start_expires(&cfs_b->period_timer, HRTIMER_MODE_ABS_PINNED_HARD);
}

// ---------------------------------------------------------------------
// Charging and throttling.

// Takes a slice (less what the queue already owes) from the pool.
static void assign_cfs_rq_runtime(cfs_rq *cfs_rq)
{
	cfs_bandwidth *cfs_b = tg_cfs_bandwidth(cfs_rq->tg);
	u64 amount = 0;
	u64 min_amount = sched_cfs_bandwidth_slice() - static_cast<u64>(cfs_rq->runtime_remaining);
	raw_spin_lock(&cfs_b->lock);
	if (cfs_b->quota == RUNTIME_INF) {
		amount = min_amount;
	} else {
		start_cfs_bandwidth(cfs_b);
		if (cfs_b->runtime > 0) {
			amount = cfs_b->runtime < min_amount ? cfs_b->runtime : min_amount;
			cfs_b->runtime -= amount;
			cfs_b->idle = 0;
		}
	}
	raw_spin_unlock(&cfs_b->lock);
	cfs_rq->runtime_remaining += static_cast<s64>(amount);
}

void __account_cfs_rq_runtime(cfs_rq *cfs_rq, u64 delta_exec)
{
	cfs_rq->runtime_remaining -= static_cast<s64>(delta_exec);
	if (likely(cfs_rq->runtime_remaining > 0))
		return;
	if (cfs_rq->throttled)
		return;
	assign_cfs_rq_runtime(cfs_rq);
	// Out of runtime: the throttle happens when the running entity is put
	// back or the next one is picked.
	if (cfs_rq->runtime_remaining <= 0 && cfs_rq->curr)
		resched_curr_lazy(cfs_rq->rq);
}


static int tg_throttle_down(task_group *tg, void *data)
{
	rq *rq = static_cast<struct rq *>(data);
	cfs_rq *cfs_rq = tg->cfs_rq[cpu_of(rq)];
	if (!cfs_rq->throttle_count) {
		cfs_rq->throttled_clock_task = rq_clock_task(rq);
		list_del_leaf_cfs_rq(cfs_rq);
	}
	cfs_rq->throttle_count++;
	return 0;
}

static int tg_unthrottle_up(task_group *tg, void *data)
{
	rq *rq = static_cast<struct rq *>(data);
	cfs_rq *cfs_rq = tg->cfs_rq[cpu_of(rq)];
	if (!--cfs_rq->throttle_count) {
		cfs_rq->throttled_clock_task_time += rq_clock_task(rq) - cfs_rq->throttled_clock_task;
		if (cfs_rq->nr_running >= 1)
			list_add_leaf_cfs_rq(cfs_rq);
	}
	return 0;
}

void throttle_cfs_rq(cfs_rq *cfs_rq)
{
	rq *rq = cfs_rq->rq;
	cfs_bandwidth *cfs_b = tg_cfs_bandwidth(cfs_rq->tg);
	sched_entity *se = cfs_rq->tg->se[cpu_of(rq)];

	rcu_read_lock();
	walk_tg_tree_from(cfs_rq->tg, tg_throttle_down, tg_nop, rq);
	rcu_read_unlock();

	unsigned int task_delta = cfs_rq->h_nr_running;
	int dequeue = 1;
	for_each_sched_entity(se) {
		if (!se->on_rq)
			break;
		::cfs_rq *qcfs_rq = se->cfs_rq;
		if (dequeue)
			dequeue_entity(qcfs_rq, se, DEQUEUE_SLEEP);
		qcfs_rq->h_nr_running -= task_delta;
		if (qcfs_rq->load.weight)
			dequeue = 0;
	}
	if (!se)
		sub_nr_running(rq, task_delta);

	cfs_rq->throttled = 1;
	cfs_rq->throttled_clock = rq_clock(rq);
	raw_spin_lock(&cfs_b->lock);
	bool empty = list_empty(&cfs_b->throttled_cfs_rq);
	// A distribution in progress walks the list without the lock: put
	// this queue where it does not look.
	if (cfs_b->distribute_running)
		list_add_rcu(&cfs_rq->throttled_list, &cfs_b->throttled_cfs_rq);
	else
		list_add_tail_rcu(&cfs_rq->throttled_list, &cfs_b->throttled_cfs_rq);
	if (empty)
		start_cfs_bandwidth(cfs_b);
	raw_spin_unlock(&cfs_b->lock);
}

void unthrottle_cfs_rq(cfs_rq *cfs_rq)
{
	rq *rq = cfs_rq->rq;
	cfs_bandwidth *cfs_b = tg_cfs_bandwidth(cfs_rq->tg);
	sched_entity *se = cfs_rq->tg->se[cpu_of(rq)];

	cfs_rq->throttled = 0;
	update_rq_clock(rq);
	raw_spin_lock(&cfs_b->lock);
	cfs_b->throttled_time += rq_clock(rq) - cfs_rq->throttled_clock;
	list_del_rcu(&cfs_rq->throttled_list);
	raw_spin_unlock(&cfs_b->lock);

	walk_tg_tree_from(cfs_rq->tg, tg_nop, tg_unthrottle_up, rq);

	if (!cfs_rq->load.weight)
		return;
	unsigned int task_delta = cfs_rq->h_nr_running;
	int enqueue = 1;
	for_each_sched_entity(se) {
		if (se->on_rq)
			enqueue = 0;
		::cfs_rq *qcfs_rq = se->cfs_rq;
		if (enqueue)
			enqueue_entity(qcfs_rq, se, ENQUEUE_WAKEUP);
		qcfs_rq->h_nr_running += task_delta;
		if (cfs_rq_throttled(qcfs_rq))
			break;
	}
	// A walk stopped by a throttled level leaves its branch of the leaf
	// list open: close it up to a queue already listed.
	for (sched_entity *up = se; up; up = up->parent) {
		list_add_leaf_cfs_rq(up->cfs_rq);
		if (rq->tmp_alone_branch == &rq->leaf_cfs_rq_list)
			break;
	}
	WARN_ONCE(rq->tmp_alone_branch != &rq->leaf_cfs_rq_list, "rq->tmp_alone_branch != &rq->leaf_cfs_rq_list");
	if (!se)
		add_nr_running(rq, task_delta);
	// An idle CPU with work again must notice at once.
	if (rq->curr == rq->idle && rq->cfs.nr_running)
		resched_curr(rq);
}

bool __check_cfs_rq_runtime(cfs_rq *cfs_rq)
{
	if (likely(!cfs_rq->runtime_enabled || cfs_rq->runtime_remaining > 0))
		return false;
	if (cfs_rq_throttled(cfs_rq))
		return true;
	throttle_cfs_rq(cfs_rq);
	return true;
}

// A queue that becomes non-empty while out of runtime is throttled before
// anything of it runs.
void __check_enqueue_throttle(cfs_rq *cfs_rq)
{
	if (!cfs_rq->runtime_enabled || cfs_rq->curr)
		return;
	if (cfs_rq_throttled(cfs_rq))
		return;
	account_cfs_rq_runtime(cfs_rq, 0);
	if (cfs_rq->runtime_remaining <= 0)
		throttle_cfs_rq(cfs_rq);
}

// ---------------------------------------------------------------------
// Handing runtime out.

static u64 distribute_cfs_runtime(cfs_bandwidth *cfs_b, u64 remaining)
{
	u64 starting_runtime = remaining;
	cfs_rq *cfs_rq;
	rcu_read_lock();
	list_for_each_entry_rcu(cfs_rq, &cfs_b->throttled_cfs_rq, &cfs_rq::throttled_list) {
		rq *rq = cfs_rq->rq;
		unsigned long flags;
		raw_spin_lock_irqsave(&rq->lock, flags);
		if (cfs_rq_throttled(cfs_rq)) {
			WARN_ONCE(cfs_rq->runtime_remaining > 0, "cfs_rq->runtime_remaining > 0");
			u64 runtime = static_cast<u64>(-cfs_rq->runtime_remaining + 1);
			if (runtime > remaining)
				runtime = remaining;
			remaining -= runtime;
			cfs_rq->runtime_remaining += static_cast<s64>(runtime);
			if (cfs_rq->runtime_remaining > 0)
				unthrottle_cfs_rq(cfs_rq);
		}
		raw_spin_unlock_irqrestore(&rq->lock, flags);
		if (!remaining)
			break;
	}
	rcu_read_unlock();
	return starting_runtime - remaining;
}

// Lock held, interrupts off. Returns whether the group has gone idle (the
// timer then stops).
static int do_sched_cfs_period_timer(cfs_bandwidth *cfs_b, int overrun, unsigned long flags)
{
	if (cfs_b->quota == RUNTIME_INF)
		return 1;
	int throttled = !list_empty(&cfs_b->throttled_cfs_rq);
	cfs_b->nr_periods += overrun;
	if (cfs_b->idle && !throttled)
		return 1;
	__refill_cfs_bandwidth_runtime(cfs_b);
	if (!throttled) {
		// Presumed idle until a queue asks for runtime.
		cfs_b->idle = 1;
		return 0;
	}
	cfs_b->nr_throttled += overrun;
	while (throttled && cfs_b->runtime > 0 && !cfs_b->distribute_running) {
		u64 runtime = cfs_b->runtime;
		cfs_b->distribute_running = true;
		raw_spin_unlock_irqrestore(&cfs_b->lock, flags);
		runtime = distribute_cfs_runtime(cfs_b, runtime);
		raw_spin_lock_irqsave(&cfs_b->lock, flags);
		cfs_b->distribute_running = false;
		throttled = !list_empty(&cfs_b->throttled_cfs_rq);
		cfs_b->runtime -= runtime < cfs_b->runtime ? runtime : cfs_b->runtime;
	}
	cfs_b->idle = 0;
	return 0;
}

static hrtimer_restart sched_cfs_period_timer(hrtimer *timer)
{
	cfs_bandwidth *cfs_b = container_of(timer, cfs_bandwidth, period_timer);
	unsigned long flags;
	int idle = 0, count = 0;
	raw_spin_lock_irqsave(&cfs_b->lock, flags);
	for (;;) {
		int overrun = static_cast<int>(hrtimer_forward_now(timer, cfs_b->period));
		if (!overrun)
			break;
		if (++count > 3) {
			u64 new_period = 2 * static_cast<u64>(cfs_b->period);
			if (new_period < MAX_CFS_PERIOD_SCALE) {
				u64 old = static_cast<u64>(cfs_b->period);
				cfs_b->period = static_cast<ktime_t>(new_period);
				// The quota grows with the period, keeping the ratio.
				if (cfs_b->quota != RUNTIME_INF)
					cfs_b->quota = cfs_b->quota * new_period / old;
				if (printk_ratelimit())
					pr_warn("cfs_period_timer[cpu%d]: period too short, scaling up (new cfs_period_us = %lld, cfs_quota_us = %lld)\n",
						smp_processor_id(), static_cast<long long>(new_period / NSEC_PER_USEC),
						static_cast<long long>(cfs_b->quota == RUNTIME_INF ? -1ll : static_cast<long long>(cfs_b->quota / NSEC_PER_USEC)));
			} else {
				if (printk_ratelimit())
					pr_warn("cfs_period_timer[cpu%d]: period too short, but cannot scale up without losing precision (cfs_period_us = %lld, cfs_quota_us = %lld)\n",
						smp_processor_id(), static_cast<long long>(static_cast<u64>(cfs_b->period) / NSEC_PER_USEC),
						static_cast<long long>(cfs_b->quota == RUNTIME_INF ? -1ll : static_cast<long long>(cfs_b->quota / NSEC_PER_USEC)));
			}
			count = 0;
		}
		idle = do_sched_cfs_period_timer(cfs_b, overrun, flags);
	}
	if (idle)
		cfs_b->period_active = 0;
	raw_spin_unlock_irqrestore(&cfs_b->lock, flags);
	return idle ? HRTIMER_NORESTART : HRTIMER_RESTART;
}

// Whether the period timer fires within min_expire (or is running now):
// then the refill is near and slack work is not worth it.
static int runtime_refresh_within(cfs_bandwidth *cfs_b, u64 min_expire)
{
	hrtimer *refresh_timer = &cfs_b->period_timer;
	if (hrtimer_callback_running(refresh_timer))
		return 1;
	ktime_t remaining = hrtimer_get_remaining(refresh_timer);
	return remaining < static_cast<ktime_t>(min_expire);
}

static void start_cfs_slack_bandwidth(cfs_bandwidth *cfs_b)
{
	u64 min_left = CFS_SLACK_PERIOD + MIN_BANDWIDTH_EXPIRATION;
	if (runtime_refresh_within(cfs_b, min_left))
		return;
	hrtimer_start(&cfs_b->slack_timer, static_cast<ktime_t>(CFS_SLACK_PERIOD), HRTIMER_MODE_REL_HARD);
}

// A queue going idle keeps 1 ms and returns the rest, so that throttled
// queues of the group elsewhere can use it this period.
void __return_cfs_rq_runtime(cfs_rq *cfs_rq)
{
	cfs_bandwidth *cfs_b = tg_cfs_bandwidth(cfs_rq->tg);
	s64 slack_runtime = cfs_rq->runtime_remaining - static_cast<s64>(MIN_CFS_RQ_RUNTIME);
	if (slack_runtime <= 0)
		return;
	raw_spin_lock(&cfs_b->lock);
	if (cfs_b->quota != RUNTIME_INF) {
		cfs_b->runtime += static_cast<u64>(slack_runtime);
		if (cfs_b->runtime > sched_cfs_bandwidth_slice() && !list_empty(&cfs_b->throttled_cfs_rq))
			start_cfs_slack_bandwidth(cfs_b);
	}
	raw_spin_unlock(&cfs_b->lock);
	cfs_rq->runtime_remaining -= slack_runtime;
}


static hrtimer_restart sched_cfs_slack_timer(hrtimer *timer)
{
	cfs_bandwidth *cfs_b = container_of(timer, cfs_bandwidth, slack_timer);
	u64 runtime = 0, slice = sched_cfs_bandwidth_slice();
	unsigned long flags;
	raw_spin_lock_irqsave(&cfs_b->lock, flags);
	if (cfs_b->distribute_running || runtime_refresh_within(cfs_b, MIN_BANDWIDTH_EXPIRATION)) {
		raw_spin_unlock_irqrestore(&cfs_b->lock, flags);
		return HRTIMER_NORESTART;
	}
	if (cfs_b->quota != RUNTIME_INF && cfs_b->runtime > slice)
		runtime = cfs_b->runtime;
	if (runtime)
		cfs_b->distribute_running = true;
	raw_spin_unlock_irqrestore(&cfs_b->lock, flags);
	if (!runtime)
		return HRTIMER_NORESTART;
	runtime = distribute_cfs_runtime(cfs_b, runtime);
	raw_spin_lock_irqsave(&cfs_b->lock, flags);
	cfs_b->runtime -= runtime < cfs_b->runtime ? runtime : cfs_b->runtime;
	cfs_b->distribute_running = false;
	raw_spin_unlock_irqrestore(&cfs_b->lock, flags);
	return HRTIMER_NORESTART;
}

void init_cfs_bandwidth(cfs_bandwidth *cfs_b)
{
	raw_spin_lock_init(&cfs_b->lock);
	cfs_b->runtime = 0;
	cfs_b->quota = RUNTIME_INF;
	cfs_b->period = static_cast<ktime_t>(100 * NSEC_PER_MSEC);
	cfs_b->hierarchical_quota = -1;
	cfs_b->idle = 0;
	cfs_b->period_active = 0;
	INIT_LIST_HEAD(&cfs_b->throttled_cfs_rq);
	hrtimer_init(&cfs_b->period_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_PINNED_HARD);
	cfs_b->period_timer.function = sched_cfs_period_timer;
	hrtimer_init(&cfs_b->slack_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	cfs_b->slack_timer.function = sched_cfs_slack_timer;
	cfs_b->distribute_running = false;
	cfs_b->nr_periods = cfs_b->nr_throttled = 0;
	cfs_b->throttled_time = 0;
}

// ---------------------------------------------------------------------
// Processors coming and going.

void update_runtime_enabled(rq *rq)
{
	task_group *tg;
	rcu_read_lock();
	list_for_each_entry_rcu(tg, &task_groups, &task_group::list) {
		cfs_bandwidth *cfs_b = &tg->cfs_bandwidth;
		cfs_rq *cfs_rq = tg->cfs_rq[cpu_of(rq)];
		raw_spin_lock(&cfs_b->lock);
		cfs_rq->runtime_enabled = cfs_b->quota != RUNTIME_INF;
		raw_spin_unlock(&cfs_b->lock);
	}
	rcu_read_unlock();
}

void unthrottle_offline_cfs_rqs(rq *rq)
{
	task_group *tg;
	rcu_read_lock();
	list_for_each_entry_rcu(tg, &task_groups, &task_group::list) {
		cfs_rq *cfs_rq = tg->cfs_rq[cpu_of(rq)];
		if (!cfs_rq->runtime_enabled)
			continue;
		// The queue must be able to run once to leave the CPU.
		cfs_rq->runtime_remaining = 1;
		cfs_rq->runtime_enabled = 0;
		if (cfs_rq_throttled(cfs_rq))
			unthrottle_cfs_rq(cfs_rq);
	}
	rcu_read_unlock();
}

// Balancing moves no task into or out of a throttled hierarchy.
int throttled_lb_pair(task_group *tg, int src_cpu, int dest_cpu)
{
	return throttled_hierarchy(tg->cfs_rq[src_cpu]) || throttled_hierarchy(tg->cfs_rq[dest_cpu]);
}
