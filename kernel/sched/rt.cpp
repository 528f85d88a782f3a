// The real-time class: fixed priorities, first in first out within one,
// round-robin slices, and a per-period budget that keeps some processor
// time for the fair class.
#include <korva/hrtimer.h>
#include <korva/jiffies.h>
#include <korva/mutex.h>
#include <korva/sysctl.h>
#include "sched.h"
#include "rt_push_chain.h"

unsigned int sysctl_sched_rt_period = 1000000;
int sysctl_sched_rt_runtime = 950000;
int sysctl_sched_rr_timeslice = 100;
int sched_rr_timeslice = 25; // ticks of 4 ms
rt_bandwidth def_rt_bandwidth;

static inline task_struct *rt_task_of(sched_rt_entity *rt_se) { return container_of(rt_se, task_struct, rt); }
static inline bool rt_bandwidth_enabled() { return sysctl_sched_rt_runtime >= 0; }
int sched_rr_timeslice_jiffies(void) { return sched_rr_timeslice; }

void init_rt_rq(rt_rq *rt_rq)
{
	rt_prio_array *array = &rt_rq->active;
	for (int i = 0; i < MAX_RT_PRIO; i++) {
		INIT_LIST_HEAD(array->queue + i);
		__clear_bit(i, array->bitmap);
	}
	// The delimiter: a search over an empty array stops at 100.
	__set_bit(MAX_RT_PRIO, array->bitmap);
	rt_rq->highest_prio.curr = rt_rq->highest_prio.next = MAX_RT_PRIO;
	rt_rq->rt_nr_migratory = 0;
	rt_rq->overloaded = 0;
	plist_head_init(&rt_rq->pushable_tasks);
	rt_rq->rt_queued = 0;
	rt_rq->rt_time = 0;
	rt_rq->rt_throttled = 0;
	rt_rq->rt_runtime = 0;
	raw_spin_lock_init(&rt_rq->rt_runtime_lock);
}

static hrtimer_restart sched_rt_period_timer(hrtimer *timer);

void init_rt_bandwidth(rt_bandwidth *rt_b, u64 period, u64 runtime)
{
	rt_b->rt_period = period;
	rt_b->rt_runtime = runtime;
	raw_spin_lock_init(&rt_b->rt_runtime_lock);
	rt_b->rt_period_active = 0;
	hrtimer_init(&rt_b->rt_period_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	rt_b->rt_period_timer.function = sched_rt_period_timer;
}

static inline rq *rq_of_rt_rq(rt_rq *rt_rq) { return container_of(rt_rq, rq, rt); }

static void dequeue_top_rt_rq(rt_rq *rt_rq)
{
	rq *rq = rq_of_rt_rq(rt_rq);
	if (!rt_rq->rt_queued)
		return;
	BUG_ON(!rq->nr_running);
	sub_nr_running(rq, rt_rq->rt_nr_running);
	rt_rq->rt_queued = 0;
}

static void enqueue_top_rt_rq(rt_rq *rt_rq)
{
	rq *rq = rq_of_rt_rq(rt_rq);
	if (rt_rq->rt_queued || rt_rq->rt_throttled)
		return;
	if (rt_rq->rt_nr_running) {
		add_nr_running(rq, rt_rq->rt_nr_running);
		rt_rq->rt_queued = 1;
	}
}

static void start_rt_bandwidth(rt_bandwidth *rt_b)
{
	if (!rt_bandwidth_enabled() || rt_b->rt_runtime == RUNTIME_INF)
		return;
	raw_spin_guard g(&rt_b->rt_runtime_lock);
	if (!rt_b->rt_period_active) {
		rt_b->rt_period_active = 1;
		// The first period starts now: a zero forward only moves the
		// expiry up to the present.
		hrtimer_forward_now(&rt_b->rt_period_timer, 0);
		hrtimer_start_expires(&rt_b->rt_period_timer, HRTIMER_MODE_ABS_PINNED_HARD);
	}
}

static unsigned first_rt_prio(const rt_prio_array *array)
{
	return static_cast<unsigned>(find_first_bit(array->bitmap, MAX_RT_PRIO + 1));
}

static void update_curr_rt(rq *rq)
{
	task_struct *curr = rq->curr;
	if (curr->sched_class != &rt_sched_class)
		return;
	u64 now = rq_clock_task(rq);
	s64 delta_exec = static_cast<s64>(now - curr->se.exec_start);
	if (unlikely(delta_exec <= 0))
		return;
	curr->se.sum_exec_runtime += delta_exec;
	curr->se.exec_start = now;
	if (!rt_bandwidth_enabled())
		return;
	rt_rq *rt_rq = &rq->rt;
	if (rt_rq->rt_runtime == RUNTIME_INF)
		return;
	raw_spin_lock(&rt_rq->rt_runtime_lock);
	rt_rq->rt_time += delta_exec;
	bool exceeded = false;
	if (rt_rq->rt_throttled) {
		exceeded = true;
	} else if (rt_rq->rt_runtime < def_rt_bandwidth.rt_period && rt_rq->rt_time > rt_rq->rt_runtime) {
		if (sched_feat(RT_RUNTIME_GREED) && rq->nr_running == rt_rq->rt_nr_running) {
			rt_rq->rt_time = 0;
		} else if (likely(def_rt_bandwidth.rt_runtime)) {
			rt_rq->rt_throttled = 1;
			static bool once;
			if (!once) {
				once = true;
				printk("sched: RT throttling activated\n");
			}
		} else {
			rt_rq->rt_time = 0;
		}
		if (rt_rq->rt_throttled) {
			dequeue_top_rt_rq(rt_rq);
			exceeded = true;
		}
	}
	raw_spin_unlock(&rt_rq->rt_runtime_lock);
	if (exceeded)
		resched_curr(rq);
}

// Refill of every queue's budget; returns whether the period timer may stop.
static int do_sched_rt_period_timer(rt_bandwidth *rt_b, int overrun)
{
	int idle = 1, throttled = 0;
	for (unsigned cpu = cpumask_first(cpu_online_mask); cpu < nr_cpu_ids;
	     cpu = cpumask_next(cpu, cpu_online_mask)) {
		rq *rq = cpu_rq(cpu);
		rt_rq *rt_rq = &rq->rt;
		int enqueue = 0;
		bool skip;
		raw_spin_lock(&rt_rq->rt_runtime_lock);
		if (!sched_feat(RT_RUNTIME_SHARE) && rt_rq->rt_runtime != RUNTIME_INF)
			rt_rq->rt_runtime = rt_b->rt_runtime;
		skip = !rt_rq->rt_time && !rt_rq->rt_nr_running;
		raw_spin_unlock(&rt_rq->rt_runtime_lock);
		if (skip)
			continue;
		raw_spin_lock(&rq->lock);
		update_rq_clock(rq);
		if (rt_rq->rt_time) {
			raw_spin_lock(&rt_rq->rt_runtime_lock);
			u64 runtime = rt_rq->rt_runtime;
			u64 forgive = static_cast<u64>(overrun) * runtime;
			rt_rq->rt_time -= rt_rq->rt_time < forgive ? rt_rq->rt_time : forgive;
			if (rt_rq->rt_throttled && rt_rq->rt_time < runtime) {
				rt_rq->rt_throttled = 0;
				enqueue = 1;
				if (rt_rq->rt_nr_running && rq->curr == rq->idle)
					rq->clock_update_flags &= ~RQCF_REQ_SKIP;
			}
			if (rt_rq->rt_time || rt_rq->rt_nr_running)
				idle = 0;
			raw_spin_unlock(&rt_rq->rt_runtime_lock);
		} else if (rt_rq->rt_nr_running) {
			idle = 0;
			if (!rt_rq->rt_throttled)
				enqueue = 1;
		}
		if (rt_rq->rt_throttled)
			throttled = 1;
		if (enqueue) {
			enqueue_top_rt_rq(rt_rq);
			resched_curr(rq);
		}
		raw_spin_unlock(&rq->lock);
	}
	if (!throttled && (!rt_bandwidth_enabled() || rt_b->rt_runtime == RUNTIME_INF))
		return 1;
	return idle;
}

static hrtimer_restart sched_rt_period_timer(hrtimer *timer)
{
	rt_bandwidth *rt_b = container_of(timer, rt_bandwidth, rt_period_timer);
	int idle = 0;
	raw_spin_lock(&rt_b->rt_runtime_lock);
	for (;;) {
		int overrun = static_cast<int>(hrtimer_forward_now(timer, static_cast<ktime_t>(rt_b->rt_period)));
		if (!overrun)
			break;
		raw_spin_unlock(&rt_b->rt_runtime_lock);
		idle = do_sched_rt_period_timer(rt_b, overrun);
		raw_spin_lock(&rt_b->rt_runtime_lock);
	}
	if (idle)
		rt_b->rt_period_active = 0;
	raw_spin_unlock(&rt_b->rt_runtime_lock);
	return idle ? HRTIMER_NORESTART : HRTIMER_RESTART;
}

// ---------------------------------------------------------------------
// Overload marks and the pushable list.

static DEFINE_PER_CPU(callback_head, rt_push_head);
static DEFINE_PER_CPU(callback_head, rt_pull_head);
static void push_rt_tasks(rq *rq);
static void pull_rt_task(rq *this_rq);

static inline int rt_overloaded(rq *rq) { return atomic_read(&rq->rd->rto_count); }

// The mask bit goes in before the count and comes out after it, so that a
// reader that sees the count finds the bit.
static void rt_set_overload(rq *rq)
{
	if (!rq->online)
		return;
	cpumask_set_cpu(static_cast<unsigned>(rq->cpu), &rq->rd->rto_mask);
	smp_wmb();
	atomic_inc(&rq->rd->rto_count);
}

static void rt_clear_overload(rq *rq)
{
	if (!rq->online)
		return;
	atomic_dec(&rq->rd->rto_count);
	cpumask_clear_cpu(static_cast<unsigned>(rq->cpu), &rq->rd->rto_mask);
}

void update_rt_migration(rt_rq *rt_rq)
{
	if (rt_rq->rt_nr_migratory && rt_rq->rt_nr_total > 1) {
		if (!rt_rq->overloaded) {
			rt_set_overload(rq_of_rt_rq(rt_rq));
			rt_rq->overloaded = 1;
		}
	} else if (rt_rq->overloaded) {
		rt_clear_overload(rq_of_rt_rq(rt_rq));
		rt_rq->overloaded = 0;
	}
}

static inline bool has_pushable_tasks(rq *rq) { return !plist_head_empty(&rq->rt.pushable_tasks); }

static void enqueue_pushable_task(rq *rq, task_struct *p)
{
	plist_del(&p->pushable_tasks, &rq->rt.pushable_tasks);
	plist_node_init(&p->pushable_tasks, p->prio);
	plist_add(&p->pushable_tasks, &rq->rt.pushable_tasks);
	if (p->prio < rq->rt.highest_prio.next)
		rq->rt.highest_prio.next = p->prio;
}

static void dequeue_pushable_task(rq *rq, task_struct *p)
{
	plist_del(&p->pushable_tasks, &rq->rt.pushable_tasks);
	if (has_pushable_tasks(rq))
		rq->rt.highest_prio.next = plist_first(&rq->rt.pushable_tasks)->prio;
	else
		rq->rt.highest_prio.next = MAX_RT_PRIO;
}

static void queue_push_tasks(rq *rq)
{
	if (!has_pushable_tasks(rq))
		return;
	queue_balance_callback(rq, &per_cpu(rt_push_head, rq->cpu), push_rt_tasks);
}

static void queue_pull_task(rq *rq)
{
	queue_balance_callback(rq, &per_cpu(rt_pull_head, rq->cpu), pull_rt_task);
}

static void enqueue_task_rt(rq *rq, task_struct *p, int flags)
{
	sched_rt_entity *rt_se = &p->rt;
	rt_rq *rt_rq = &rq->rt;
	if (flags & ENQUEUE_WAKEUP)
		rt_se->timeout = 0;
	rt_se->back = nullptr;
	dequeue_top_rt_rq(rt_rq);
	bool move = (flags & (ENQUEUE_RESTORE | ENQUEUE_MOVE)) != ENQUEUE_RESTORE;
	list_head *queue = rt_rq->active.queue + p->prio;
	if (move) {
		WARN_ON_ONCE(rt_se->on_list);
		if (flags & ENQUEUE_HEAD)
			list_add(&rt_se->run_list, queue);
		else
			list_add_tail(&rt_se->run_list, queue);
		__set_bit(p->prio, rt_rq->active.bitmap);
		rt_se->on_list = 1;
	}
	rt_se->on_rq = 1;
	WARN_ON(!rt_prio(p->prio));
	rt_rq->rt_nr_running++;
	if (p->policy == SCHED_RR)
		rt_rq->rr_nr_running++;
	if (p->prio < rt_rq->highest_prio.curr) {
		rt_rq->highest_prio.curr = p->prio;
		if (rq->online)
			cpupri_set(&rq->rd->cpupri_, rq->cpu, p->prio);
	}
	rt_rq->rt_nr_total++;
	if (p->nr_cpus_allowed > 1)
		rt_rq->rt_nr_migratory++;
	update_rt_migration(rt_rq);
	start_rt_bandwidth(&def_rt_bandwidth);
	enqueue_top_rt_rq(rt_rq);
	if (!task_current(rq, p) && p->nr_cpus_allowed > 1)
		enqueue_pushable_task(rq, p);
}

static void dequeue_task_rt(rq *rq, task_struct *p, int flags)
{
	sched_rt_entity *rt_se = &p->rt;
	rt_rq *rt_rq = &rq->rt;
	update_curr_rt(rq);
	rt_se->back = nullptr;
	dequeue_top_rt_rq(rt_rq);
	if (rt_se->on_rq) {
		bool move = (flags & (DEQUEUE_SAVE | DEQUEUE_MOVE)) != DEQUEUE_SAVE;
		if (move) {
			WARN_ON_ONCE(!rt_se->on_list);
			list_del_init(&rt_se->run_list);
			if (list_empty(rt_rq->active.queue + p->prio))
				__clear_bit(p->prio, rt_rq->active.bitmap);
			rt_se->on_list = 0;
		}
		rt_se->on_rq = 0;
		WARN_ON(!rt_prio(p->prio));
		WARN_ON(!rt_rq->rt_nr_running);
		rt_rq->rt_nr_running--;
		if (p->policy == SCHED_RR)
			rt_rq->rr_nr_running--;
		int prev_prio = rt_rq->highest_prio.curr;
		if (!rt_rq->rt_nr_running) {
			rt_rq->highest_prio.curr = MAX_RT_PRIO;
		} else {
			WARN_ON(p->prio < rt_rq->highest_prio.curr);
			if (p->prio == rt_rq->highest_prio.curr)
				rt_rq->highest_prio.curr = static_cast<int>(first_rt_prio(&rt_rq->active));
		}
		if (rq->online && rt_rq->highest_prio.curr != prev_prio)
			cpupri_set(&rq->rd->cpupri_, rq->cpu, rt_rq->highest_prio.curr);
		rt_rq->rt_nr_total--;
		if (p->nr_cpus_allowed > 1)
			rt_rq->rt_nr_migratory--;
		update_rt_migration(rt_rq);
	}
	enqueue_top_rt_rq(rt_rq);
	// The count taken off above was judged with this task still among the
	// real-time ones; with none left queued nothing judged the tick again,
	// and the fair tasks left behind may need it.
	if (!rt_rq->rt_queued)
		sched_update_tick_dependency(rq);
	dequeue_pushable_task(rq, p);
}

static void requeue_task_rt(rq *rq, task_struct *p, int head)
{
	sched_rt_entity *rt_se = &p->rt;
	if (!rt_se->on_rq)
		return;
	list_head *queue = rq->rt.active.queue + p->prio;
	if (head)
		list_move(&rt_se->run_list, queue);
	else
		list_move_tail(&rt_se->run_list, queue);
}

static void yield_task_rt(rq *rq) { requeue_task_rt(rq, rq->curr, 0); }

// Equal priorities: whichever of the two can go elsewhere should; when
// only the running one can, the woken one goes first and the running one
// is pushed away.
static void check_preempt_equal_prio(rq *rq, task_struct *p)
{
	if (rq->curr->nr_cpus_allowed == 1 ||
	    !cpupri_find_mask(&rq->rd->cpupri_, rq->curr->prio, rq->curr->cpus_ptr, nullptr))
		return;
	if (p->nr_cpus_allowed != 1 && cpupri_find_mask(&rq->rd->cpupri_, p->prio, p->cpus_ptr, nullptr))
		return;
	requeue_task_rt(rq, p, 1);
	resched_curr(rq);
}

static void check_preempt_curr_rt(rq *rq, task_struct *p, int)
{
	if (p->prio < rq->curr->prio) {
		resched_curr(rq);
		return;
	}
	if (p->prio == rq->curr->prio && !test_tsk_need_resched(rq->curr))
		check_preempt_equal_prio(rq, p);
}

static task_struct *pick_next_task_rt(rq *rq, task_struct *prev, rq_flags *)
{
	rt_rq *rt_rq = &rq->rt;
	// The previous task was more urgent than anything queued here: it is
	// leaving, so look for work elsewhere (the pull drops the lock).
	if (prev->prio < rq->rt.highest_prio.curr) {
		pull_rt_task(rq);
		if (unlikely((rq->stop && task_on_rq_queued(rq->stop)) || rq->dl.dl_nr_running))
			return RETRY_TASK;
	}
	if (prev->sched_class == &rt_sched_class)
		update_curr_rt(rq);
	if (!rt_rq->rt_queued)
		return nullptr;
	put_prev_task(rq, prev);
	unsigned idx = first_rt_prio(&rt_rq->active);
	BUG_ON(idx >= static_cast<unsigned>(MAX_RT_PRIO));
	list_head *queue = rt_rq->active.queue + idx;
	BUG_ON(list_empty(queue));
	sched_rt_entity *rt_se = list_entry_of(queue->next, &sched_rt_entity::run_list);
	task_struct *p = rt_task_of(rt_se);
	p->se.exec_start = rq_clock_task(rq);
	dequeue_pushable_task(rq, p);
	queue_push_tasks(rq);
	if (rq->curr->sched_class != &rt_sched_class)
		update_rt_rq_load_avg(rq_clock_task(rq), rq, 0);
	return p;
}

static void put_prev_task_rt(rq *rq, task_struct *p)
{
	update_curr_rt(rq);
	update_rt_rq_load_avg(rq_clock_task(rq), rq, 1);
	if (p->rt.on_rq && p->nr_cpus_allowed > 1)
		enqueue_pushable_task(rq, p);
}

static void set_curr_task_rt(rq *rq)
{
	rq->curr->se.exec_start = rq_clock_task(rq);
	dequeue_pushable_task(rq, rq->curr);
}

static void task_tick_rt(rq *rq, task_struct *p, int)
{
	update_curr_rt(rq);
	update_rt_rq_load_avg(rq_clock_task(rq), rq, 1);
	if (p->policy != SCHED_RR)
		return;
	if (--p->rt.time_slice)
		return;
	p->rt.time_slice = static_cast<unsigned>(sched_rr_timeslice);
	if (p->rt.run_list.prev != p->rt.run_list.next) {
		requeue_task_rt(rq, p, 0);
		resched_curr(rq);
	}
}

static void prio_changed_rt(rq *rq, task_struct *p, int oldprio)
{
	if (!task_on_rq_queued(p))
		return;
	if (rq->curr == p) {
		// Lowered: a more urgent task elsewhere may want this CPU.
		if (oldprio < p->prio)
			queue_pull_task(rq);
		if (rq->rt.highest_prio.curr < p->prio)
			resched_curr(rq);
	} else if (p->prio < rq->curr->prio) {
		resched_curr(rq);
	}
}

static void switched_to_rt(rq *rq, task_struct *p)
{
	if (!task_on_rq_queued(p) || rq->curr == p)
		return;
	if (p->nr_cpus_allowed > 1 && rq->rt.overloaded)
		queue_push_tasks(rq);
	if (p->prio < rq->curr->prio && cpu_online(static_cast<unsigned>(cpu_of(rq))))
		resched_curr(rq);
}

// The last real-time task left: other CPUs' surplus may come here.
static void switched_from_rt(rq *rq, task_struct *p)
{
	if (!task_on_rq_queued(p) || rq->rt.rt_nr_running)
		return;
	queue_pull_task(rq);
}

static unsigned int get_rr_interval_rt(rq *, task_struct *p)
{
	return p->policy == SCHED_RR ? static_cast<unsigned>(sched_rr_timeslice) : 0;
}

static DEFINE_PER_CPU(cpumask, local_cpu_mask);

// Whether run time of another class (deadline) is charged to this
// queue's real-time budget.
bool sched_rt_bandwidth_account(rt_rq *rt_rq)
{
	return def_rt_bandwidth.rt_period_active || rt_rq->rt_time < def_rt_bandwidth.rt_runtime;
}

// A throttled queue whose CPU would otherwise idle forgets its used time.
int try_to_unthrottle_rt_rq(rt_rq *rt_rq)
{
	rq *rq = rq_of_rt_rq(rt_rq);
	raw_spin_lock(&rt_rq->rt_runtime_lock);
	if (!rt_rq->rt_throttled) {
		raw_spin_unlock(&rt_rq->rt_runtime_lock);
		return 0;
	}
	rt_rq->rt_time = 0;
	rt_rq->rt_throttled = 0;
	raw_spin_unlock(&rt_rq->rt_runtime_lock);
	if (rt_rq->rt_nr_running) {
		enqueue_top_rt_rq(rt_rq);
		resched_curr(rq);
	}
	return 1;
}

void init_sched_rt_class(void)
{
	unsigned cpu;
	for_each_possible_cpu(cpu)
		cpumask_clear(&per_cpu(local_cpu_mask, cpu));
}

// Real-time scheduling is not grouped: a task group has no real-time part.
int alloc_rt_sched_group(task_group *, task_group *) { return 1; }
void free_rt_sched_group(task_group *) {}

// A CPU running something less urgent than the task, preferring the task's
// own CPU, then this CPU and CPUs close to the task's.
static int find_lowest_rq(task_struct *task)
{
	cpumask *lowest_mask = this_cpu_ptr(&local_cpu_mask);
	int this_cpu = smp_processor_id();
	int cpu = task_cpu(task);
	if (task->nr_cpus_allowed == 1)
		return -1;
	if (!cpupri_find_mask(&task_rq(task)->rd->cpupri_, task->prio, task->cpus_ptr, lowest_mask))
		return -1;
	return nearest_cpu_in_mask(cpu, this_cpu, lowest_mask);
}

static int select_task_rq_rt(task_struct *p, int cpu, int sd_flag, int)
{
	if (sd_flag != SD_BALANCE_WAKE && sd_flag != SD_BALANCE_FORK)
		return cpu;
	rq *rq = cpu_rq(cpu);
	rcu_read_lock();
	task_struct *curr = READ_ONCE(rq->curr);
	if (curr && unlikely(rt_task(curr)) && (curr->nr_cpus_allowed < 2 || curr->prio <= p->prio)) {
		int target = find_lowest_rq(p);
		if (target != -1 && p->prio < cpu_rq(target)->rt.highest_prio.curr)
			cpu = target;
	}
	rcu_read_unlock();
	return cpu;
}

// ---------------------------------------------------------------------
// Push and pull.

constexpr int RT_MAX_TRIES = 3;

// Locks a CPU where the task would run at once, alongside rq (whose lock
// may be dropped and re-taken meanwhile); none after three tries.
static rq *find_lock_lowest_rq(task_struct *task, rq *rq)
{
	struct rq *lowest_rq = nullptr;
	for (int tries = 0; tries < RT_MAX_TRIES; tries++) {
		int cpu = find_lowest_rq(task);
		if (cpu == -1 || cpu == rq->cpu)
			break;
		lowest_rq = cpu_rq(cpu);
		if (lowest_rq->rt.highest_prio.curr <= task->prio) {
			// Retrying would not find a better target.
			lowest_rq = nullptr;
			break;
		}
		double_lock_balance(rq, lowest_rq);
		if (unlikely(task_rq(task) != rq ||
			     !cpumask_test_cpu(static_cast<unsigned>(lowest_rq->cpu), task->cpus_ptr) ||
			     task_running(rq, task) || !rt_task(task) || !task_on_rq_queued(task))) {
			double_unlock_balance(rq, lowest_rq);
			lowest_rq = nullptr;
			break;
		}
		if (lowest_rq->rt.highest_prio.curr > task->prio)
			break;
		double_unlock_balance(rq, lowest_rq);
		lowest_rq = nullptr;
	}
	return lowest_rq;
}

static task_struct *pick_next_pushable_task(rq *rq)
{
	if (!has_pushable_tasks(rq))
		return nullptr;
	task_struct *p = container_of(plist_first(&rq->rt.pushable_tasks), task_struct, pushable_tasks);
	BUG_ON(rq->cpu != task_cpu(p));
	BUG_ON(task_current(rq, p));
	BUG_ON(p->nr_cpus_allowed <= 1);
	BUG_ON(!task_on_rq_queued(p));
	BUG_ON(!rt_task(p));
	return p;
}

// Moves the most urgent pushable task to a CPU running something less
// urgent; 1 when a task moved.
static int push_rt_task(rq *rq)
{
	if (!rq->rt.overloaded)
		return 0;
	task_struct *next_task = pick_next_pushable_task(rq);
	if (!next_task)
		return 0;
	int ret = 0;
retry:
	if (WARN_ON(next_task == rq->curr))
		return 0;
	// It outranks what runs here: it should run here instead.
	if (unlikely(next_task->prio < rq->curr->prio)) {
		resched_curr(rq);
		return 0;
	}
	get_task_struct(next_task);
	struct rq *lowest_rq = find_lock_lowest_rq(next_task, rq);
	if (!lowest_rq) {
		// Nowhere to go. Try again only if the lock was dropped and
		// another task came first meanwhile; otherwise the other CPUs
		// pull when they can take it.
		task_struct *task = pick_next_pushable_task(rq);
		if (task == next_task || !task)
			goto out;
		put_task_struct(next_task);
		next_task = task;
		goto retry;
	}
	deactivate_task(rq, next_task, 0);
	set_task_cpu(next_task, static_cast<unsigned>(lowest_rq->cpu));
	activate_task(lowest_rq, next_task, 0);
	ret = 1;
	resched_curr(lowest_rq);
	double_unlock_balance(rq, lowest_rq);
out:
	put_task_struct(next_task);
	return ret;
}

static void push_rt_tasks(rq *rq)
{
	while (push_rt_task(rq))
		;
}

// The push chain: a pull request makes the overloaded CPUs push in turn,
// instead of every pulling CPU locking every overloaded CPU's queue.
static int rto_next_cpu(root_domain *rd)
{
	return rto_chain_next_cpu(&rd->rto_mask, &rd->rto_cpu, &rd->rto_loop, &rd->rto_loop_next);
}

static void tell_cpu_to_push(rq *rq)
{
	root_domain *rd = rq->rd;
	atomic_inc(&rd->rto_loop_next);
	if (!rto_chain_start_trylock(&rd->rto_loop_start))
		return;
	int cpu = -1;
	raw_spin_lock(&rd->rto_lock);
	// A running chain sees the bumped count and makes another pass.
	if (rd->rto_cpu < 0)
		cpu = rto_next_cpu(rd);
	raw_spin_unlock(&rd->rto_lock);
	rto_chain_start_unlock(&rd->rto_loop_start);
	if (cpu >= 0) {
		// The chain's reference keeps the domain while the work travels.
		sched_get_rd(rd);
		irq_work_queue_on(&rd->rto_push_work, cpu);
	}
}

// One step of the chain, in hard-interrupt context on the visited CPU.
void rto_push_irq_work_func(irq_work *work)
{
	root_domain *rd = container_of(work, root_domain, rto_push_work);
	rq *rq = this_rq();
	if (has_pushable_tasks(rq)) {
		raw_spin_lock(&rq->lock);
		push_rt_tasks(rq);
		raw_spin_unlock(&rq->lock);
	}
	raw_spin_lock(&rd->rto_lock);
	int cpu = rto_next_cpu(rd);
	raw_spin_unlock(&rd->rto_lock);
	if (cpu < 0) {
		sched_put_rd(rd);
		return;
	}
	irq_work_queue_on(&rd->rto_push_work, cpu);
}

// The most urgent of rq's pushable tasks that may run on cpu.
static task_struct *pick_highest_pushable_task(rq *rq, int cpu)
{
	plist_node *node;
	plist_for_each(node, &rq->rt.pushable_tasks)
	{
		task_struct *p = container_of(node, task_struct, pushable_tasks);
		if (!task_running(rq, p) && cpumask_test_cpu(static_cast<unsigned>(cpu), p->cpus_ptr))
			return p;
	}
	return nullptr;
}

static void pull_rt_task(rq *this_rq)
{
	int this_cpu = this_rq->cpu;
	int count = rt_overloaded(this_rq);
	if (likely(!count))
		return;
	smp_rmb();
	// The only overloaded CPU is this one.
	if (count == 1 && cpumask_test_cpu(static_cast<unsigned>(this_cpu), &this_rq->rd->rto_mask))
		return;
	if (sched_feat(RT_PUSH_IPI)) {
		tell_cpu_to_push(this_rq);
		return;
	}
	bool resched = false;
	unsigned cpu;
	for_each_cpu(cpu, &this_rq->rd->rto_mask) {
		if (static_cast<int>(cpu) == this_cpu)
			continue;
		rq *src_rq = cpu_rq(cpu);
		// Read unlocked: a CPU whose value rises pushes by itself.
		if (src_rq->rt.highest_prio.next >= this_rq->rt.highest_prio.curr)
			continue;
		double_lock_balance(this_rq, src_rq);
		task_struct *p = pick_highest_pushable_task(src_rq, this_cpu);
		if (p && p->prio < this_rq->rt.highest_prio.curr) {
			if (WARN_ON(p == src_rq->curr) || WARN_ON(!task_on_rq_queued(p)))
				goto skip;
			// About to preempt where it is: leave it there.
			if (p->prio < src_rq->curr->prio)
				goto skip;
			resched = true;
			deactivate_task(src_rq, p, 0);
			set_task_cpu(p, static_cast<unsigned>(this_cpu));
			activate_task(this_rq, p, 0);
		}
	skip:
		double_unlock_balance(this_rq, src_rq);
	}
	if (resched)
		resched_curr(this_rq);
}

// A woken task that cannot preempt here goes where it can.
static void task_woken_rt(rq *rq, task_struct *p)
{
	if (!task_running(rq, p) && !test_tsk_need_resched(rq->curr) && p->nr_cpus_allowed > 1 &&
	    (dl_task(rq->curr) || rt_task(rq->curr)) &&
	    (rq->curr->nr_cpus_allowed < 2 || rq->curr->prio <= p->prio))
		push_rt_tasks(rq);
}

static void rq_online_rt(rq *rq)
{
	if (rq->rt.overloaded)
		rt_set_overload(rq);
	{
		raw_spin_guard g(&def_rt_bandwidth.rt_runtime_lock);
		raw_spin_guard g2(&rq->rt.rt_runtime_lock);
		rq->rt.rt_runtime = def_rt_bandwidth.rt_runtime;
		rq->rt.rt_time = 0;
		rq->rt.rt_throttled = 0;
	}
	cpupri_set(&rq->rd->cpupri_, rq->cpu, rq->rt.highest_prio.curr);
}

static void rq_offline_rt(rq *rq)
{
	if (rq->rt.overloaded)
		rt_clear_overload(rq);
	{
		raw_spin_guard g(&def_rt_bandwidth.rt_runtime_lock);
		raw_spin_guard g2(&rq->rt.rt_runtime_lock);
		rq->rt.rt_runtime = RUNTIME_INF;
		rq->rt.rt_throttled = 0;
	}
	if (rq->rt.rt_nr_running) {
		enqueue_top_rt_rq(&rq->rt);
		resched_curr(rq);
	}
	cpupri_set(&rq->rd->cpupri_, rq->cpu, CPUPRI_INVALID);
}

const sched_class rt_sched_class = {
	.next = &fair_sched_class,
	.enqueue_task = enqueue_task_rt,
	.dequeue_task = dequeue_task_rt,
	.yield_task = yield_task_rt,
	.yield_to_task = nullptr,
	.check_preempt_curr = check_preempt_curr_rt,
	.pick_next_task = pick_next_task_rt,
	.put_prev_task = put_prev_task_rt,
	.select_task_rq = select_task_rq_rt,
	.migrate_task_rq = nullptr,
	.task_woken = task_woken_rt,
	.set_cpus_allowed = set_cpus_allowed_common,
	.rq_online = rq_online_rt,
	.rq_offline = rq_offline_rt,
	.set_curr_task = set_curr_task_rt,
	.task_tick = task_tick_rt,
	.task_fork = nullptr,
	.task_dead = nullptr,
	.switched_from = switched_from_rt,
	.switched_to = switched_to_rt,
	.prio_changed = prio_changed_rt,
	.get_rr_interval = get_rr_interval_rt,
	.update_curr = update_curr_rt,
	.task_change_group = nullptr,
};

// ---------------------------------------------------------------------
// The "sched_rt_period_us", "sched_rt_runtime_us" and
// "sched_rr_timeslice_ms" settings.

// The period must be set, and a runtime other than -1 (no limit) fit in
// it; compared unsigned, any other negative runtime is refused.
static int sched_rt_global_validate(void)
{
	if (sysctl_sched_rt_period == 0)
		return -22;
	if (sysctl_sched_rt_runtime != -1 &&
	    static_cast<u32>(sysctl_sched_rt_runtime) > static_cast<u32>(sysctl_sched_rt_period))
		return -22;
	return 0;
}

static void sched_rt_do_global(void)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&def_rt_bandwidth.rt_runtime_lock, flags);
	unsigned cpu;
	for_each_possible_cpu(cpu) {
		rt_rq *rt_rq = &cpu_rq(cpu)->rt;
		raw_spin_guard g(&rt_rq->rt_runtime_lock);
		rt_rq->rt_runtime = global_rt_runtime();
	}
	def_rt_bandwidth.rt_runtime = global_rt_runtime();
	def_rt_bandwidth.rt_period = global_rt_period();
	raw_spin_unlock_irqrestore(&def_rt_bandwidth.rt_runtime_lock, flags);
}

// INTERIM (docs/interim.md): no /proc/sys row calls these yet.
int sched_rt_handler(ctl_table *table, int write, user_ptr<void> buffer, size_t *lenp, loff_t *ppos)
{
	static DEFINE_MUTEX(mutex);
	mutex_lock(&mutex);
	int old_period = static_cast<int>(sysctl_sched_rt_period);
	int old_runtime = sysctl_sched_rt_runtime;
	int ret = proc_dointvec(table, write, buffer, lenp, ppos);
	if (!ret && write) {
		ret = sched_rt_global_validate();
		if (!ret)
			ret = sched_dl_global_validate();
		if (!ret) {
			sched_rt_do_global();
			sched_dl_do_global();
		}
		if (ret) {
			sysctl_sched_rt_period = static_cast<unsigned>(old_period);
			sysctl_sched_rt_runtime = old_runtime;
		}
	}
	mutex_unlock(&mutex);
	return ret;
}

int sched_rr_handler(ctl_table *table, int write, user_ptr<void> buffer, size_t *lenp, loff_t *ppos)
{
	static DEFINE_MUTEX(mutex);
	mutex_lock(&mutex);
	int ret = proc_dointvec(table, write, buffer, lenp, ppos);
	// The file keeps what was written; 0 or less means the default slice.
	if (!ret && write)
		sched_rr_timeslice = sysctl_sched_rr_timeslice <= 0
					     ? RR_TIMESLICE
					     : static_cast<int>(msecs_to_jiffies(static_cast<unsigned>(sysctl_sched_rr_timeslice)));
	mutex_unlock(&mutex);
	return ret;
}
