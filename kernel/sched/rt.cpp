// The real-time class: fixed priorities, first in first out within one,
// round-robin slices, and a per-period budget that keeps some processor
// time for the fair class.
#include "sched.h"

unsigned int sysctl_sched_rt_period = 1000000;
int sysctl_sched_rt_runtime = 950000;
int sysctl_sched_rr_timeslice = 100;
int sched_rr_timeslice = 25; // ticks of 4 ms
rt_bandwidth def_rt_bandwidth;

static inline task_struct *rt_task_of(sched_rt_entity *rt_se) { return container_of(rt_se, task_struct, rt); }
static inline bool rt_bandwidth_enabled() { return sysctl_sched_rt_runtime >= 0; }
static inline u64 global_rt_runtime()
{
	return sysctl_sched_rt_runtime < 0 ? RUNTIME_INF : static_cast<u64>(sysctl_sched_rt_runtime) * NSEC_PER_USEC;
}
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
	rt_rq->rt_queued = 0;
	rt_rq->rt_time = 0;
	rt_rq->rt_throttled = 0;
	rt_rq->rt_runtime = 0;
	raw_spin_lock_init(&rt_rq->rt_runtime_lock);
}

void init_rt_bandwidth(rt_bandwidth *rt_b, u64 period, u64 runtime)
{
	rt_b->rt_period = period;
	rt_b->rt_runtime = runtime;
	raw_spin_lock_init(&rt_b->rt_runtime_lock);
	rt_b->rt_period_active = 0;
	rt_b->period_expires = 0;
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
		rt_b->period_expires = sched_clock_cpu(smp_processor_id());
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

// INTERIM (docs/interim.md): the period timer is checked from the tick
// until high-resolution timers exist. Called with the run-queue lock free.
void rt_period_tick_interim(rq *)
{
	rt_bandwidth *rt_b = &def_rt_bandwidth;
	u64 now = sched_clock_cpu(smp_processor_id());
	raw_spin_lock(&rt_b->rt_runtime_lock);
	if (!rt_b->rt_period_active) {
		raw_spin_unlock(&rt_b->rt_runtime_lock);
		return;
	}
	int idle = 0;
	for (;;) {
		if (static_cast<s64>(now - rt_b->period_expires) < 0 || !rt_b->rt_period)
			break;
		int overrun = static_cast<int>((now - rt_b->period_expires) / rt_b->rt_period) + 1;
		rt_b->period_expires += static_cast<u64>(overrun) * rt_b->rt_period;
		raw_spin_unlock(&rt_b->rt_runtime_lock);
		idle = do_sched_rt_period_timer(rt_b, overrun);
		raw_spin_lock(&rt_b->rt_runtime_lock);
	}
	if (idle)
		rt_b->rt_period_active = 0;
	raw_spin_unlock(&rt_b->rt_runtime_lock);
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
	start_rt_bandwidth(&def_rt_bandwidth);
	enqueue_top_rt_rq(rt_rq);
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
	}
	enqueue_top_rt_rq(rt_rq);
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

static void check_preempt_curr_rt(rq *rq, task_struct *p, int)
{
	if (p->prio < rq->curr->prio) {
		resched_curr(rq);
		return;
	}
	// Equal priority: with one processor the priority map finds no other
	// processor for either task, so the running one keeps its place.
}

static task_struct *pick_next_task_rt(rq *rq, task_struct *prev, rq_flags *)
{
	rt_rq *rt_rq = &rq->rt;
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
	if (rq->curr->sched_class != &rt_sched_class)
		update_rt_rq_load_avg(rq_clock_task(rq), rq, 0);
	return p;
}

static void put_prev_task_rt(rq *rq, task_struct *)
{
	update_curr_rt(rq);
	update_rt_rq_load_avg(rq_clock_task(rq), rq, 1);
}

static void set_curr_task_rt(rq *rq) { rq->curr->se.exec_start = rq_clock_task(rq); }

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

static void prio_changed_rt(rq *rq, task_struct *p, int)
{
	if (!task_on_rq_queued(p))
		return;
	if (rq->curr == p) {
		if (rq->rt.highest_prio.curr < p->prio)
			resched_curr(rq);
	} else if (p->prio < rq->curr->prio) {
		resched_curr(rq);
	}
}

static void switched_to_rt(rq *rq, task_struct *p)
{
	if (task_on_rq_queued(p) && rq->curr != p && p->prio < rq->curr->prio)
		resched_curr(rq);
}

static void switched_from_rt(rq *, task_struct *) {}

static unsigned int get_rr_interval_rt(rq *, task_struct *p)
{
	return p->policy == SCHED_RR ? static_cast<unsigned>(sched_rr_timeslice) : 0;
}

static DEFINE_PER_CPU(cpumask, local_cpu_mask);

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

static void rq_online_rt(rq *rq)
{
	cpupri_set(&rq->rd->cpupri_, rq->cpu, rq->rt.highest_prio.curr);
	raw_spin_guard g(&def_rt_bandwidth.rt_runtime_lock);
	raw_spin_guard g2(&rq->rt.rt_runtime_lock);
	rq->rt.rt_runtime = def_rt_bandwidth.rt_runtime;
	rq->rt.rt_time = 0;
	rq->rt.rt_throttled = 0;
}

static void rq_offline_rt(rq *rq)
{
	cpupri_set(&rq->rd->cpupri_, rq->cpu, CPUPRI_INVALID);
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
	.task_woken = nullptr,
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
