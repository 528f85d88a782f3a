// The deadline class: earliest deadline first, each task behind a
// constant-bandwidth server, with reclaiming of unused bandwidth.
#include <korva/hrtimer.h>
#include <korva/sched_attr.h>
#include "deadline_math.h"
#include "sched.h"
#include "cpudeadline.h"

dl_bandwidth def_dl_bandwidth;
constexpr u64 BW_UNIT = 1ull << 20;
constexpr int BW_SHIFT = 20;

static inline task_struct *dl_task_of(sched_dl_entity *dl_se) { return container_of(dl_se, task_struct, dl); }
static inline rq *rq_of_dl_rq(dl_rq *dl_rq) { return container_of(dl_rq, rq, dl); }
static inline bool on_dl_rq(sched_dl_entity *dl_se) { return !RB_EMPTY_NODE(&dl_se->rb_node); }
static inline bool dl_is_implicit(sched_dl_entity *dl_se) { return dl_se->dl_deadline == dl_se->dl_period; }
static inline u64 dl_next_period(sched_dl_entity *dl_se)
{
	return dl_se->deadline - dl_se->dl_deadline + dl_se->dl_period;
}
static inline bool is_dl_boosted(sched_dl_entity *dl_se) { return dl_se->dl_boosted; }

void init_dl_bandwidth(dl_bandwidth *dl_b, u64 period, u64 runtime)
{
	raw_spin_lock_init(&dl_b->dl_runtime_lock);
	dl_b->dl_period = period;
	dl_b->dl_runtime = runtime;
}

static void init_dl_rq_bw_ratio(dl_rq *dl_rq)
{
	if (def_rt_bandwidth.rt_runtime == RUNTIME_INF) {
		dl_rq->bw_ratio = 1 << 8;
		dl_rq->extra_bw = BW_UNIT;
	} else {
		dl_rq->bw_ratio = to_ratio(def_rt_bandwidth.rt_runtime, def_rt_bandwidth.rt_period) >> (BW_SHIFT - 8);
		dl_rq->extra_bw = to_ratio(def_rt_bandwidth.rt_period, def_rt_bandwidth.rt_runtime);
	}
}

void init_dl_rq(dl_rq *dl_rq)
{
	dl_rq->root = rb_root_cached RB_ROOT_CACHED;
	dl_rq->dl_nr_running = 0;
	dl_rq->earliest_dl.curr = dl_rq->earliest_dl.next = 0;
	dl_rq->dl_nr_migratory = 0;
	dl_rq->overloaded = 0;
	dl_rq->pushable_dl_tasks_root = rb_root_cached RB_ROOT_CACHED;
	dl_rq->running_bw = 0;
	dl_rq->this_bw = 0;
	init_dl_rq_bw_ratio(dl_rq);
}

// ---------------------------------------------------------------------
// Bandwidth counters.

static void __add_running_bw(u64 dl_bw, dl_rq *dl_rq)
{
	u64 old = dl_rq->running_bw;
	dl_rq->running_bw += dl_bw;
	WARN_ONCE(dl_rq->running_bw < old, "dl_rq->running_bw < old");
	WARN_ONCE(dl_rq->running_bw > dl_rq->this_bw, "dl_rq->running_bw > dl_rq->this_bw");
}

static void __sub_running_bw(u64 dl_bw, dl_rq *dl_rq)
{
	u64 old = dl_rq->running_bw;
	dl_rq->running_bw -= dl_bw;
	if (WARN_ONCE(dl_rq->running_bw > old, "dl_rq->running_bw > old"))
		dl_rq->running_bw = 0;
}

static void __add_rq_bw(u64 dl_bw, dl_rq *dl_rq)
{
	u64 old = dl_rq->this_bw;
	dl_rq->this_bw += dl_bw;
	WARN_ONCE(dl_rq->this_bw < old, "dl_rq->this_bw < old");
}

static void __sub_rq_bw(u64 dl_bw, dl_rq *dl_rq)
{
	u64 old = dl_rq->this_bw;
	dl_rq->this_bw -= dl_bw;
	if (WARN_ONCE(dl_rq->this_bw > old, "dl_rq->this_bw > old"))
		dl_rq->this_bw = 0;
	WARN_ONCE(dl_rq->running_bw > dl_rq->this_bw, "dl_rq->running_bw > dl_rq->this_bw");
}

// ---------------------------------------------------------------------
// Root-domain bandwidth.

static inline dl_bw *dl_bw_of(int cpu) { return &cpu_rq(cpu)->rd->dl_bw_; }

static int dl_bw_cpus(int cpu)
{
	root_domain *rd = cpu_rq(cpu)->rd;
	int cpus = 0;
	unsigned i;
	for_each_cpu_and(i, &rd->span, cpu_active_mask)
		cpus++;
	return cpus;
}

static void __dl_update(dl_bw *, s64 bw, root_domain *rd)
{
	unsigned i;
	for_each_cpu_and(i, &rd->span, cpu_active_mask) {
		rq *rq = cpu_rq(i);
		rq->dl.extra_bw += static_cast<u64>(bw);
	}
}

static void __dl_sub(dl_bw *dl_b, u64 tsk_bw, int cpus, root_domain *rd)
{
	dl_b->total_bw -= tsk_bw;
	if (cpus)
		__dl_update(dl_b, static_cast<s32>(tsk_bw) / cpus, rd);
}

static void __dl_add(dl_bw *dl_b, u64 tsk_bw, int cpus, root_domain *rd)
{
	dl_b->total_bw += tsk_bw;
	if (cpus)
		__dl_update(dl_b, -(static_cast<s32>(tsk_bw) / cpus), rd);
}

static inline bool __dl_overflow(dl_bw *dl_b, int cpus, u64 old_bw, u64 new_bw)
{
	return dl_b->bw != ~0ull && dl_b->bw * static_cast<u64>(cpus) < dl_b->total_bw - old_bw + new_bw;
}

void init_dl_bw(dl_bw *dl_b)
{
	raw_spin_lock_init(&dl_b->lock);
	raw_spin_lock(&def_dl_bandwidth.dl_runtime_lock);
	if (def_dl_bandwidth.dl_runtime == RUNTIME_INF || !def_dl_bandwidth.dl_period)
		dl_b->bw = ~0ull;
	else
		dl_b->bw = to_ratio(def_dl_bandwidth.dl_period, def_dl_bandwidth.dl_runtime);
	raw_spin_unlock(&def_dl_bandwidth.dl_runtime_lock);
	dl_b->total_bw = 0;
}

// A run queue moving between root domains takes the bandwidth of the
// deadline tasks assigned to it (its this_bw) along.
void dl_bw_move_rq(rq *rq, root_domain *from, root_domain *to)
{
	u64 bw = rq->dl.this_bw;
	if (!bw)
		return;
	if (from) {
		raw_spin_guard g(&from->dl_bw_.lock);
		from->dl_bw_.total_bw -= from->dl_bw_.total_bw < bw ? from->dl_bw_.total_bw : bw;
	}
	raw_spin_guard g(&to->dl_bw_.lock);
	to->dl_bw_.total_bw += bw;
}

// Drops a task's admitted bandwidth from its root domain.
static void dl_release_bw(task_struct *p, u64 bw)
{
	int cpu = task_cpu(p);
	dl_bw *dl_b = dl_bw_of(cpu);
	raw_spin_guard g(&dl_b->lock);
	__dl_sub(dl_b, dl_b->total_bw < bw ? dl_b->total_bw : bw, dl_bw_cpus(cpu), cpu_rq(cpu)->rd);
}

// ---------------------------------------------------------------------
// Timers. Both run in hard interrupt context on the monotonic clock.

static hrtimer_restart dl_task_timer(hrtimer *timer);
static hrtimer_restart inactive_task_timer(hrtimer *timer);

// True when the timer was queued and is now cancelled, so the reference
// it held on the task is the caller's to drop.
static bool dl_timer_try_cancel(hrtimer *t) { return hrtimer_try_to_cancel(t) == 1; }

void init_dl_task_timer(sched_dl_entity *dl_se)
{
	hrtimer_init(&dl_se->dl_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	dl_se->dl_timer.function = dl_task_timer;
}

void init_dl_inactive_task_timer(sched_dl_entity *dl_se)
{
	hrtimer_init(&dl_se->inactive_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	dl_se->inactive_timer.function = inactive_task_timer;
}

static void __dl_clear_params_locked(task_struct *p);

// ---------------------------------------------------------------------
// GRUB states.

static void task_non_contending(task_struct *p)
{
	sched_dl_entity *dl_se = &p->dl;
	rq *rq = task_rq(p);
	dl_rq *dl_rq = &rq->dl;
	if (dl_se->dl_runtime == 0)
		return;
	WARN_ON(dl_se->dl_non_contending);
	s64 zerolag_time = static_cast<s64>(dl_se->deadline) -
			   (dl_se->runtime * static_cast<s64>(dl_se->dl_period)) / static_cast<s64>(dl_se->dl_runtime);
	zerolag_time -= static_cast<s64>(rq_clock(rq));
	if (zerolag_time < 0 || hrtimer_active(&dl_se->inactive_timer)) {
		if (dl_task(p))
			__sub_running_bw(dl_se->dl_bw, dl_rq);
		if (!dl_task(p) || p->state == TASK_DEAD) {
			if (p->state == TASK_DEAD)
				__sub_rq_bw(dl_se->dl_bw, dl_rq);
			dl_release_bw(p, dl_se->dl_bw);
			__dl_clear_params_locked(p);
		}
		return;
	}
	dl_se->dl_non_contending = 1;
	get_task_struct(p);
	hrtimer_start(&dl_se->inactive_timer, zerolag_time, HRTIMER_MODE_REL_HARD);
}

static void task_contending(sched_dl_entity *dl_se, int flags)
{
	dl_rq *dl_rq = &task_rq(dl_task_of(dl_se))->dl;
	if (dl_se->dl_runtime == 0)
		return;
	if (flags & ENQUEUE_MIGRATED)
		__add_rq_bw(dl_se->dl_bw, dl_rq);
	if (dl_se->dl_non_contending) {
		dl_se->dl_non_contending = 0;
		if (dl_timer_try_cancel(&dl_se->inactive_timer))
			put_task_struct(dl_task_of(dl_se));
	} else {
		__add_running_bw(dl_se->dl_bw, dl_rq);
	}
}

// ---------------------------------------------------------------------
// The constant-bandwidth server.

// Whether running the remaining budget before the current deadline would
// exceed the reserved bandwidth; the products are taken in microseconds
// to stay within 64 bits.
static bool dl_entity_overflow(sched_dl_entity *dl_se, sched_dl_entity *pi_se, u64 t)
{
	return dl_overflow_math(pi_se->dl_deadline, pi_se->dl_runtime, dl_se->runtime, dl_se->deadline, t);
}

static void update_dl_revised_wakeup(sched_dl_entity *dl_se, rq *rq)
{
	u64 laxity = dl_se->deadline - rq_clock(rq);
	WARN_ON(dl_time_before(dl_se->deadline, rq_clock(rq)));
	dl_se->runtime = dl_revised_runtime(dl_se->dl_density, laxity);
}

static void update_dl_entity(sched_dl_entity *dl_se, sched_dl_entity *pi_se)
{
	rq *rq = task_rq(dl_task_of(dl_se));
	if (dl_time_before(dl_se->deadline, rq_clock(rq)) || dl_entity_overflow(dl_se, pi_se, rq_clock(rq))) {
		if (unlikely(!dl_is_implicit(dl_se) && !dl_time_before(dl_se->deadline, rq_clock(rq)) &&
			     !is_dl_boosted(dl_se))) {
			update_dl_revised_wakeup(dl_se, rq);
			return;
		}
		dl_se->deadline = rq_clock(rq) + pi_se->dl_deadline;
		dl_se->runtime = static_cast<s64>(pi_se->dl_runtime);
	}
}

static void replenish_dl_entity(sched_dl_entity *dl_se, sched_dl_entity *pi_se)
{
	rq *rq = task_rq(dl_task_of(dl_se));
	BUG_ON(pi_se->dl_runtime <= 0);
	if (dl_se->dl_deadline == 0) {
		dl_se->deadline = rq_clock(rq) + pi_se->dl_deadline;
		dl_se->runtime = static_cast<s64>(pi_se->dl_runtime);
	}
	if (dl_se->dl_yielded && dl_se->runtime > 0)
		dl_se->runtime = 0;
	dl_replenish_periods(&dl_se->runtime, &dl_se->deadline, pi_se->dl_runtime, pi_se->dl_period);
	if (dl_time_before(dl_se->deadline, rq_clock(rq))) {
		static bool lagged_once;
		if (!lagged_once) {
			lagged_once = true;
			printk("sched: DL replenish lagged too much\n");
		}
		dl_se->deadline = rq_clock(rq) + pi_se->dl_deadline;
		dl_se->runtime = static_cast<s64>(pi_se->dl_runtime);
	}
	dl_se->dl_yielded = 0;
	dl_se->dl_throttled = 0;
}

static int start_dl_timer(task_struct *p)
{
	sched_dl_entity *dl_se = &p->dl;
	rq *rq = task_rq(p);
	hrtimer *timer = &dl_se->dl_timer;
	// The period is on the run-queue clock; the timer wants its own.
	ktime_t now = hrtimer_cb_get_time(timer);
	s64 delta = static_cast<s64>(dl_next_period(dl_se) - rq_clock(rq));
	ktime_t act = now + delta;
	if ((act - now) / 1000 < 0)
		return 0;
	if (!hrtimer_is_queued(timer)) {
		get_task_struct(p);
		hrtimer_start(timer, act, HRTIMER_MODE_ABS_HARD);
	}
	return 1;
}

static void dl_check_constrained_dl(sched_dl_entity *dl_se)
{
	task_struct *p = dl_task_of(dl_se);
	rq *rq = task_rq(p);
	if (dl_time_before(dl_se->deadline, rq_clock(rq)) && dl_time_before(rq_clock(rq), dl_next_period(dl_se))) {
		if (unlikely(is_dl_boosted(dl_se) || !start_dl_timer(p)))
			return;
		dl_se->dl_throttled = 1;
		if (dl_se->runtime > 0)
			dl_se->runtime = 0;
	}
}

// ---------------------------------------------------------------------
// Overload marks and the pushable tree.

static DEFINE_PER_CPU(callback_head, dl_push_head);
static DEFINE_PER_CPU(callback_head, dl_pull_head);
static void push_dl_tasks(rq *rq);
static void pull_dl_task(rq *this_rq);

static inline int dl_overloaded(rq *rq) { return atomic_read(&rq->rd->dlo_count); }

static void dl_set_overload(rq *rq)
{
	if (!rq->online)
		return;
	cpumask_set_cpu(static_cast<unsigned>(rq->cpu), &rq->rd->dlo_mask);
	smp_wmb();
	atomic_inc(&rq->rd->dlo_count);
}

static void dl_clear_overload(rq *rq)
{
	if (!rq->online)
		return;
	atomic_dec(&rq->rd->dlo_count);
	cpumask_clear_cpu(static_cast<unsigned>(rq->cpu), &rq->rd->dlo_mask);
}

void update_dl_migration(dl_rq *dl_rq)
{
	if (dl_rq->dl_nr_migratory && dl_rq->dl_nr_running > 1) {
		if (!dl_rq->overloaded) {
			dl_set_overload(rq_of_dl_rq(dl_rq));
			dl_rq->overloaded = 1;
		}
	} else if (dl_rq->overloaded) {
		dl_clear_overload(rq_of_dl_rq(dl_rq));
		dl_rq->overloaded = 0;
	}
}

static inline bool has_pushable_dl_tasks(rq *rq) { return !RB_EMPTY_ROOT(&rq->dl.pushable_dl_tasks_root.rb_root); }

static void enqueue_pushable_dl_task(rq *rq, task_struct *p)
{
	dl_rq *dl_rq = &rq->dl;
	BUG_ON(!RB_EMPTY_NODE(&p->pushable_dl_tasks));
	rb_node **link = &dl_rq->pushable_dl_tasks_root.rb_root.rb_node, *parent = nullptr;
	bool leftmost = true;
	while (*link) {
		parent = *link;
		task_struct *entry = container_of(parent, task_struct, pushable_dl_tasks);
		if (dl_time_before(p->dl.deadline, entry->dl.deadline)) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right;
			leftmost = false;
		}
	}
	if (leftmost)
		dl_rq->earliest_dl.next = p->dl.deadline;
	rb_link_node(&p->pushable_dl_tasks, parent, link);
	rb_insert_color_cached(&p->pushable_dl_tasks, &dl_rq->pushable_dl_tasks_root, leftmost);
}

static void dequeue_pushable_dl_task(rq *rq, task_struct *p)
{
	dl_rq *dl_rq = &rq->dl;
	if (RB_EMPTY_NODE(&p->pushable_dl_tasks))
		return;
	if (dl_rq->pushable_dl_tasks_root.rb_leftmost == &p->pushable_dl_tasks) {
		rb_node *next = rb_next(&p->pushable_dl_tasks);
		if (next)
			dl_rq->earliest_dl.next = container_of(next, task_struct, pushable_dl_tasks)->dl.deadline;
	}
	rb_erase_cached(&p->pushable_dl_tasks, &dl_rq->pushable_dl_tasks_root);
	RB_CLEAR_NODE(&p->pushable_dl_tasks);
}

static void queue_push_dl_tasks(rq *rq)
{
	if (!has_pushable_dl_tasks(rq))
		return;
	queue_balance_callback(rq, &per_cpu(dl_push_head, rq->cpu), push_dl_tasks);
}

static void queue_pull_dl_task(rq *rq)
{
	queue_balance_callback(rq, &per_cpu(dl_pull_head, rq->cpu), pull_dl_task);
}

// ---------------------------------------------------------------------
// The tree.

static void __enqueue_dl_entity(sched_dl_entity *dl_se)
{
	task_struct *p = dl_task_of(dl_se);
	rq *rq = task_rq(p);
	dl_rq *dl_rq = &rq->dl;
	BUG_ON(on_dl_rq(dl_se));
	rb_node **link = &dl_rq->root.rb_root.rb_node, *parent = nullptr;
	bool leftmost = true;
	while (*link) {
		parent = *link;
		sched_dl_entity *entry = container_of(parent, sched_dl_entity, rb_node);
		if (dl_time_before(dl_se->deadline, entry->deadline)) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right;
			leftmost = false;
		}
	}
	rb_link_node(&dl_se->rb_node, parent, link);
	rb_insert_color_cached(&dl_se->rb_node, &dl_rq->root, leftmost);
	WARN_ON(!dl_prio(p->prio));
	dl_rq->dl_nr_running++;
	add_nr_running(rq, 1);
	if (dl_rq->earliest_dl.curr == 0 || dl_time_before(dl_se->deadline, dl_rq->earliest_dl.curr)) {
		dl_rq->earliest_dl.curr = dl_se->deadline;
		if (rq->online)
			cpudl_set(&rq->rd->cpudl_, rq->cpu, dl_se->deadline);
	}
	if (p->nr_cpus_allowed > 1)
		dl_rq->dl_nr_migratory++;
	update_dl_migration(dl_rq);
}

static void __dequeue_dl_entity(sched_dl_entity *dl_se)
{
	task_struct *p = dl_task_of(dl_se);
	rq *rq = task_rq(p);
	dl_rq *dl_rq = &rq->dl;
	if (!on_dl_rq(dl_se))
		return;
	rb_erase_cached(&dl_se->rb_node, &dl_rq->root);
	RB_CLEAR_NODE(&dl_se->rb_node);
	WARN_ON(!dl_prio(p->prio));
	WARN_ON(!dl_rq->dl_nr_running);
	dl_rq->dl_nr_running--;
	sub_nr_running(rq, 1);
	if (!dl_rq->dl_nr_running) {
		dl_rq->earliest_dl.curr = dl_rq->earliest_dl.next = 0;
		if (rq->online)
			cpudl_clear(&rq->rd->cpudl_, rq->cpu);
	} else {
		rb_node *leftmost = rb_first_cached(&dl_rq->root);
		dl_rq->earliest_dl.curr = container_of(leftmost, sched_dl_entity, rb_node)->deadline;
		if (rq->online)
			cpudl_set(&rq->rd->cpudl_, rq->cpu, dl_rq->earliest_dl.curr);
	}
	if (p->nr_cpus_allowed > 1)
		dl_rq->dl_nr_migratory--;
	update_dl_migration(dl_rq);
}

static void enqueue_dl_entity(sched_dl_entity *dl_se, sched_dl_entity *pi_se, int flags)
{
	BUG_ON(on_dl_rq(dl_se));
	rq *rq = task_rq(dl_task_of(dl_se));
	if (flags & ENQUEUE_WAKEUP) {
		task_contending(dl_se, flags);
		update_dl_entity(dl_se, pi_se);
	} else if (flags & ENQUEUE_REPLENISH) {
		replenish_dl_entity(dl_se, pi_se);
	} else if ((flags & ENQUEUE_RESTORE) && dl_time_before(dl_se->deadline, rq_clock(rq))) {
		if (!dl_se->dl_throttled) {
			WARN_ON(is_dl_boosted(dl_se));
			dl_se->deadline = rq_clock(rq) + dl_se->dl_deadline;
			dl_se->runtime = static_cast<s64>(dl_se->dl_runtime);
		}
	}
	__enqueue_dl_entity(dl_se);
}

static void enqueue_task_dl(rq *rq, task_struct *p, int flags)
{
	task_struct *pi_task = p->pi_top_task;
	sched_dl_entity *pi_se = &p->dl;
	if (pi_task && dl_prio(pi_task->normal_prio) && p->dl.dl_boosted) {
		pi_se = &pi_task->dl;
	} else if (!dl_prio(p->normal_prio)) {
		BUG_ON(!p->dl.dl_boosted || flags != ENQUEUE_REPLENISH);
		return;
	}
	if (!p->dl.dl_throttled && !dl_is_implicit(&p->dl))
		dl_check_constrained_dl(&p->dl);
	if (p->on_rq == 2 || (flags & ENQUEUE_RESTORE)) {
		__add_rq_bw(p->dl.dl_bw, &rq->dl);
		__add_running_bw(p->dl.dl_bw, &rq->dl);
	}
	if (p->dl.dl_throttled && !(flags & ENQUEUE_REPLENISH)) {
		if (flags & ENQUEUE_WAKEUP)
			task_contending(&p->dl, flags);
		return;
	}
	enqueue_dl_entity(&p->dl, pi_se, flags);
	if (!task_current(rq, p) && p->nr_cpus_allowed > 1)
		enqueue_pushable_dl_task(rq, p);
}

static void update_curr_dl(rq *rq);

static void dequeue_task_dl(rq *rq, task_struct *p, int flags)
{
	update_curr_dl(rq);
	__dequeue_dl_entity(&p->dl);
	dequeue_pushable_dl_task(rq, p);
	if (p->on_rq == 2 || (flags & DEQUEUE_SAVE)) {
		__sub_running_bw(p->dl.dl_bw, &rq->dl);
		__sub_rq_bw(p->dl.dl_bw, &rq->dl);
	}
	if (flags & DEQUEUE_SLEEP)
		task_non_contending(p);
}

// ---------------------------------------------------------------------
// Accounting.

static u64 grub_reclaim(u64 delta, rq *rq, sched_dl_entity *dl_se)
{
	return grub_reclaim_math(delta, rq->dl.this_bw, rq->dl.running_bw, rq->dl.extra_bw, dl_se->dl_bw,
				 rq->dl.bw_ratio);
}

static bool is_leftmost(task_struct *p, dl_rq *dl_rq)
{
	return rb_first_cached(&dl_rq->root) == &p->dl.rb_node;
}

static void update_curr_dl(rq *rq)
{
	task_struct *curr = rq->curr;
	sched_dl_entity *dl_se = &curr->dl;
	if (!dl_task(curr) || !on_dl_rq(dl_se))
		return;
	u64 now = rq_clock_task(rq);
	s64 delta_exec = static_cast<s64>(now - curr->se.exec_start);
	if (unlikely(delta_exec <= 0)) {
		if (unlikely(dl_se->dl_yielded))
			goto throttle;
		return;
	}
	curr->se.sum_exec_runtime += delta_exec;
	curr->se.exec_start = now;
	{
		u64 scaled = static_cast<u64>(delta_exec);
		if (unlikely(dl_se->flags & SCHED_FLAG_RECLAIM))
			scaled = grub_reclaim(scaled, rq, dl_se);
		dl_se->runtime -= static_cast<s64>(scaled);
	}
throttle:
	if (dl_se->runtime <= 0 || dl_se->dl_yielded) {
		dl_se->dl_throttled = 1;
		if (dl_se->runtime <= 0 && (dl_se->flags & SCHED_FLAG_DL_OVERRUN))
			dl_se->dl_overrun = 1;
		__dequeue_dl_entity(dl_se);
		dequeue_pushable_dl_task(rq, curr);
		if (unlikely(is_dl_boosted(dl_se) || !start_dl_timer(curr)))
			enqueue_task_dl(rq, curr, ENQUEUE_REPLENISH);
		if (!is_leftmost(curr, &rq->dl))
			resched_curr(rq);
	}
	if (sysctl_sched_rt_runtime >= 0 && delta_exec > 0) {
		rt_rq *rt_rq = &rq->rt;
		raw_spin_guard g(&rt_rq->rt_runtime_lock);
		if (sched_rt_bandwidth_account(rt_rq))
			rt_rq->rt_time += delta_exec;
	}
}

// ---------------------------------------------------------------------
// Timer functions. Called without the run-queue lock.

static hrtimer_restart dl_task_timer(hrtimer *timer)
{
	sched_dl_entity *dl_se = container_of(timer, sched_dl_entity, dl_timer);
	task_struct *p = dl_task_of(dl_se);
	rq_flags rf;
	rq *rq = task_rq_lock(p, &rf);
	if (!dl_task(p) || is_dl_boosted(dl_se) || !dl_se->dl_throttled)
		goto unlock;
	sched_clock_tick();
	update_rq_clock(rq);
	if (!task_on_rq_queued(p)) {
		replenish_dl_entity(dl_se, dl_se);
		goto unlock;
	}
	enqueue_task_dl(rq, p, ENQUEUE_REPLENISH);
	if (dl_task(rq->curr))
		dl_sched_class.check_preempt_curr(rq, p, 0);
	else
		resched_curr(rq);
	// A replenished task that cannot run here may run elsewhere.
	if (has_pushable_dl_tasks(rq))
		push_dl_tasks(rq);
unlock:
	task_rq_unlock(rq, p, &rf);
	put_task_struct(p);
	return HRTIMER_NORESTART;
}

static hrtimer_restart inactive_task_timer(hrtimer *timer)
{
	sched_dl_entity *dl_se = container_of(timer, sched_dl_entity, inactive_timer);
	task_struct *p = dl_task_of(dl_se);
	rq_flags rf;
	rq *rq = task_rq_lock(p, &rf);
	sched_clock_tick();
	update_rq_clock(rq);
	if (!dl_task(p) || p->state == TASK_DEAD) {
		if (p->state == TASK_DEAD && dl_se->dl_non_contending) {
			__sub_running_bw(dl_se->dl_bw, &rq->dl);
			__sub_rq_bw(dl_se->dl_bw, &rq->dl);
			dl_se->dl_non_contending = 0;
		}
		dl_release_bw(p, dl_se->dl_bw);
		__dl_clear_params_locked(p);
	} else if (dl_se->dl_non_contending) {
		__sub_running_bw(dl_se->dl_bw, &rq->dl);
		dl_se->dl_non_contending = 0;
	}
	task_rq_unlock(rq, p, &rf);
	put_task_struct(p);
	return HRTIMER_NORESTART;
}

// ---------------------------------------------------------------------
// Class slots.

static void yield_task_dl(rq *rq)
{
	rq->curr->dl.dl_yielded = 1;
	update_rq_clock(rq);
	update_curr_dl(rq);
	rq_clock_skip_update(rq);
}

// Equal deadlines: the running task stays unless only the woken one is
// stuck here.
static void check_preempt_equal_dl(rq *rq, task_struct *p)
{
	if (rq->curr->nr_cpus_allowed == 1 || !cpudl_find(&rq->rd->cpudl_, rq->curr, nullptr))
		return;
	if (p->nr_cpus_allowed != 1 && cpudl_find(&rq->rd->cpudl_, p, nullptr))
		return;
	resched_curr(rq);
}

static void check_preempt_curr_dl(rq *rq, task_struct *p, int)
{
	if (dl_time_before(p->dl.deadline, rq->curr->dl.deadline)) {
		resched_curr(rq);
		return;
	}
	if (p->dl.deadline == rq->curr->dl.deadline && !test_tsk_need_resched(rq->curr))
		check_preempt_equal_dl(rq, p);
}

static task_struct *pick_next_task_dl(rq *rq, task_struct *prev, rq_flags *)
{
	dl_rq *dl_rq = &rq->dl;
	if (dl_task(prev)) {
		// The pull drops the lock; the stop task may have come.
		pull_dl_task(rq);
		if (rq->stop && task_on_rq_queued(rq->stop))
			return RETRY_TASK;
	}
	if (prev->sched_class == &dl_sched_class)
		update_curr_dl(rq);
	if (unlikely(!dl_rq->dl_nr_running))
		return nullptr;
	put_prev_task(rq, prev);
	rb_node *left = rb_first_cached(&dl_rq->root);
	BUG_ON(!left);
	task_struct *p = dl_task_of(container_of(left, sched_dl_entity, rb_node));
	p->se.exec_start = rq_clock_task(rq);
	dequeue_pushable_dl_task(rq, p);
	if (hrtick_enabled(rq))
		hrtick_start(rq, static_cast<u64>(p->dl.runtime));
	queue_push_dl_tasks(rq);
	return p;
}

static void put_prev_task_dl(rq *rq, task_struct *p)
{
	update_curr_dl(rq);
	if (on_dl_rq(&p->dl) && p->nr_cpus_allowed > 1)
		enqueue_pushable_dl_task(rq, p);
}

static void set_curr_task_dl(rq *rq)
{
	rq->curr->se.exec_start = rq_clock_task(rq);
	dequeue_pushable_dl_task(rq, rq->curr);
}

static void task_tick_dl(rq *rq, task_struct *p, int queued)
{
	update_curr_dl(rq);
	if (hrtick_enabled(rq) && queued && p->dl.runtime > 0 && is_leftmost(p, &rq->dl))
		hrtick_start(rq, static_cast<u64>(p->dl.runtime));
}

static void task_fork_dl(task_struct *) {}

static void switched_from_dl(rq *rq, task_struct *p)
{
	if (task_on_rq_queued(p) && p->dl.dl_runtime)
		task_non_contending(p);
	if (!task_on_rq_queued(p)) {
		if (p->dl.dl_non_contending)
			__sub_running_bw(p->dl.dl_bw, &rq->dl);
		__sub_rq_bw(p->dl.dl_bw, &rq->dl);
		// Already inactive, with no timer left to do it: its admitted
		// bandwidth would otherwise stay counted for good.
		if (!hrtimer_active(&p->dl.inactive_timer) && p->dl.dl_bw) {
			dl_release_bw(p, p->dl.dl_bw);
			__dl_clear_params_locked(p);
		}
	}
	if (p->dl.dl_non_contending)
		p->dl.dl_non_contending = 0;
	// No deadline work left here: others' surplus may come.
	if (task_on_rq_queued(p) && !rq->dl.dl_nr_running)
		queue_pull_dl_task(rq);
}

static void switched_to_dl(rq *rq, task_struct *p)
{
	if (dl_timer_try_cancel(&p->dl.inactive_timer))
		put_task_struct(p);
	if (!task_on_rq_queued(p)) {
		__add_rq_bw(p->dl.dl_bw, &rq->dl);
		return;
	}
	if (rq->curr != p) {
		if (p->nr_cpus_allowed > 1 && rq->dl.overloaded)
			queue_push_dl_tasks(rq);
		if (dl_task(rq->curr))
			check_preempt_curr_dl(rq, p, 0);
		else
			resched_curr(rq);
	}
}

static void prio_changed_dl(rq *rq, task_struct *p, int)
{
	if (task_on_rq_queued(p) || rq->curr == p) {
		// Whether the deadline moved earlier or later is not known.
		if (!rq->dl.overloaded)
			queue_pull_dl_task(rq);
		if (dl_time_before(rq->dl.earliest_dl.curr, p->dl.deadline))
			resched_curr(rq);
	}
}

static void migrate_task_rq_dl(task_struct *p, int)
{
	if (p->state != TASK_WAKING)
		return;
	rq *rq = task_rq(p);
	raw_spin_lock(&rq->lock);
	if (p->dl.dl_non_contending) {
		update_rq_clock(rq);
		__sub_running_bw(p->dl.dl_bw, &rq->dl);
		p->dl.dl_non_contending = 0;
		if (dl_timer_try_cancel(&p->dl.inactive_timer))
			put_task_struct(p);
	}
	__sub_rq_bw(p->dl.dl_bw, &rq->dl);
	raw_spin_unlock(&rq->lock);
}

static DEFINE_PER_CPU(cpumask, local_cpu_mask_dl);

void init_sched_dl_class(void)
{
	unsigned cpu;
	for_each_possible_cpu(cpu)
		cpumask_clear(&per_cpu(local_cpu_mask_dl, cpu));
}

// A CPU where the task would run at once: one without deadline work, or the
// one whose earliest deadline is the latest, preferring the task's own CPU
// and then CPUs close to it.
static int find_later_rq(task_struct *task)
{
	cpumask *later_mask = this_cpu_ptr(&local_cpu_mask_dl);
	int this_cpu = smp_processor_id();
	int cpu = task_cpu(task);
	if (task->nr_cpus_allowed == 1)
		return -1;
	if (!cpudl_find(&task_rq(task)->rd->cpudl_, task, later_mask))
		return -1;
	return nearest_cpu_in_mask(cpu, this_cpu, later_mask);
}

static int select_task_rq_dl(task_struct *p, int cpu, int sd_flag, int)
{
	if (sd_flag != SD_BALANCE_WAKE)
		return cpu;
	rq *rq = cpu_rq(cpu);
	rcu_read_lock();
	task_struct *curr = READ_ONCE(rq->curr);
	if (unlikely(dl_task(curr)) &&
	    (curr->nr_cpus_allowed < 2 || !dl_time_before(p->dl.deadline, curr->dl.deadline)) && p->nr_cpus_allowed > 1) {
		int target = find_later_rq(p);
		if (target != -1 &&
		    (dl_time_before(p->dl.deadline, cpu_rq(target)->dl.earliest_dl.curr) ||
		     cpu_rq(target)->dl.dl_nr_running == 0))
			cpu = target;
	}
	rcu_read_unlock();
	return cpu;
}

// ---------------------------------------------------------------------
// Push and pull.

constexpr int DL_MAX_TRIES = 3;

// Locks a CPU where the task would run at once (no deadline work, or a
// later earliest deadline) alongside rq, whose lock may be dropped and
// re-taken meanwhile; none after three tries.
static rq *find_lock_later_rq(task_struct *task, rq *rq)
{
	struct rq *later_rq = nullptr;
	for (int tries = 0; tries < DL_MAX_TRIES; tries++) {
		int cpu = find_later_rq(task);
		if (cpu == -1 || cpu == rq->cpu)
			break;
		later_rq = cpu_rq(cpu);
		if (later_rq->dl.dl_nr_running && !dl_time_before(task->dl.deadline, later_rq->dl.earliest_dl.curr)) {
			// Retrying would not change the answer.
			later_rq = nullptr;
			break;
		}
		double_lock_balance(rq, later_rq);
		if (unlikely(task_rq(task) != rq ||
			     !cpumask_test_cpu(static_cast<unsigned>(later_rq->cpu), task->cpus_ptr) ||
			     task_running(rq, task) || !dl_task(task) || !task_on_rq_queued(task))) {
			double_unlock_balance(rq, later_rq);
			later_rq = nullptr;
			break;
		}
		if (!later_rq->dl.dl_nr_running || dl_time_before(task->dl.deadline, later_rq->dl.earliest_dl.curr))
			break;
		double_unlock_balance(rq, later_rq);
		later_rq = nullptr;
	}
	return later_rq;
}

static task_struct *pick_next_pushable_dl_task(rq *rq)
{
	if (!has_pushable_dl_tasks(rq))
		return nullptr;
	task_struct *p = container_of(rb_first_cached(&rq->dl.pushable_dl_tasks_root), task_struct, pushable_dl_tasks);
	BUG_ON(rq->cpu != task_cpu(p));
	BUG_ON(task_current(rq, p));
	BUG_ON(p->nr_cpus_allowed <= 1);
	BUG_ON(!task_on_rq_queued(p));
	BUG_ON(!dl_task(p));
	return p;
}

// Moves a task between two locked run queues with its bandwidth.
static void move_dl_task_locked(rq *src, task_struct *p, rq *dst)
{
	deactivate_task(src, p, 0);
	__sub_running_bw(p->dl.dl_bw, &src->dl);
	__sub_rq_bw(p->dl.dl_bw, &src->dl);
	set_task_cpu(p, static_cast<unsigned>(dst->cpu));
	__add_rq_bw(p->dl.dl_bw, &dst->dl);
	update_rq_clock(dst);
	__add_running_bw(p->dl.dl_bw, &dst->dl);
	activate_task(dst, p, ENQUEUE_NOCLOCK);
}

static int push_dl_task(rq *rq)
{
	if (!rq->dl.overloaded)
		return 0;
	task_struct *next_task = pick_next_pushable_dl_task(rq);
	if (!next_task)
		return 0;
	int ret = 0;
retry:
	if (WARN_ON(next_task == rq->curr))
		return 0;
	// The running task is later and could itself go elsewhere: run the
	// earlier one here instead.
	if (dl_task(rq->curr) && dl_time_before(next_task->dl.deadline, rq->curr->dl.deadline) &&
	    rq->curr->nr_cpus_allowed > 1) {
		resched_curr(rq);
		return 0;
	}
	get_task_struct(next_task);
	struct rq *later_rq = find_lock_later_rq(next_task, rq);
	if (!later_rq) {
		task_struct *task = pick_next_pushable_dl_task(rq);
		if (task == next_task || !task)
			goto out;
		put_task_struct(next_task);
		next_task = task;
		goto retry;
	}
	move_dl_task_locked(rq, next_task, later_rq);
	ret = 1;
	resched_curr(later_rq);
	double_unlock_balance(rq, later_rq);
out:
	put_task_struct(next_task);
	return ret;
}

static void push_dl_tasks(rq *rq)
{
	while (push_dl_task(rq))
		;
}

// The earliest of rq's pushable tasks that may run on cpu.
static task_struct *pick_earliest_pushable_dl_task(rq *rq, int cpu)
{
	if (!has_pushable_dl_tasks(rq))
		return nullptr;
	for (rb_node *n = rb_first_cached(&rq->dl.pushable_dl_tasks_root); n; n = rb_next(n)) {
		task_struct *p = container_of(n, task_struct, pushable_dl_tasks);
		if (!task_running(rq, p) && cpumask_test_cpu(static_cast<unsigned>(cpu), p->cpus_ptr))
			return p;
	}
	return nullptr;
}

static void pull_dl_task(rq *this_rq)
{
	if (likely(!dl_overloaded(this_rq)))
		return;
	smp_rmb();
	int this_cpu = this_rq->cpu;
	bool resched = false;
	u64 dmin = LONG_MAX;
	unsigned cpu;
	for_each_cpu(cpu, &this_rq->rd->dlo_mask) {
		if (static_cast<int>(cpu) == this_cpu)
			continue;
		rq *src_rq = cpu_rq(cpu);
		// Read unlocked: nothing there can beat what runs here.
		if (this_rq->dl.dl_nr_running &&
		    dl_time_before(this_rq->dl.earliest_dl.curr, src_rq->dl.earliest_dl.next))
			continue;
		double_lock_balance(this_rq, src_rq);
		if (src_rq->dl.dl_nr_running <= 1)
			goto skip;
		{
			task_struct *p = pick_earliest_pushable_dl_task(src_rq, this_cpu);
			if (p && dl_time_before(p->dl.deadline, dmin) &&
			    (!this_rq->dl.dl_nr_running || dl_time_before(p->dl.deadline, this_rq->dl.earliest_dl.curr))) {
				if (WARN_ON(p == src_rq->curr) || WARN_ON(!task_on_rq_queued(p)))
					goto skip;
				// About to preempt where it is: leave it there.
				if (dl_time_before(p->dl.deadline, src_rq->curr->dl.deadline))
					goto skip;
				resched = true;
				move_dl_task_locked(src_rq, p, this_rq);
				dmin = p->dl.deadline;
			}
		}
	skip:
		double_unlock_balance(this_rq, src_rq);
	}
	if (resched)
		resched_curr(this_rq);
}

// A woken task that cannot preempt here goes where it can.
static void task_woken_dl(rq *rq, task_struct *p)
{
	if (!task_running(rq, p) && !test_tsk_need_resched(rq->curr) && p->nr_cpus_allowed > 1 &&
	    dl_task(rq->curr) &&
	    (rq->curr->nr_cpus_allowed < 2 || !dl_time_before(p->dl.deadline, rq->curr->dl.deadline)))
		push_dl_tasks(rq);
}

static void rq_online_dl(rq *rq)
{
	if (rq->dl.overloaded)
		dl_set_overload(rq);
	cpudl_set_freecpu(&rq->rd->cpudl_, rq->cpu);
	if (rq->dl.dl_nr_running > 0)
		cpudl_set(&rq->rd->cpudl_, rq->cpu, rq->dl.earliest_dl.curr);
}

static void rq_offline_dl(rq *rq)
{
	if (rq->dl.overloaded)
		dl_clear_overload(rq);
	cpudl_clear(&rq->rd->cpudl_, rq->cpu);
	cpudl_clear_freecpu(&rq->rd->cpudl_, rq->cpu);
}

// Moving to CPUs outside the current root domain (another exclusive set,
// which reserved the bandwidth already) releases it from this one.
static void set_cpus_allowed_dl(task_struct *p, const cpumask *new_mask)
{
	BUG_ON(!dl_task(p));
	rq *rq = task_rq(p);
	root_domain *src_rd = rq->rd;
	if (!bitmap_intersects(cpumask_bits(&src_rd->span), cpumask_bits(new_mask), nr_cpumask_bits)) {
		dl_bw *src_dl_b = dl_bw_of(cpu_of(rq));
		raw_spin_guard g(&src_dl_b->lock);
		__dl_sub(src_dl_b, p->dl.dl_bw, dl_bw_cpus(task_cpu(p)), src_rd);
	}
	set_cpus_allowed_common(p, new_mask);
}

const sched_class dl_sched_class = {
	.next = &rt_sched_class,
	.enqueue_task = enqueue_task_dl,
	.dequeue_task = dequeue_task_dl,
	.yield_task = yield_task_dl,
	.yield_to_task = nullptr,
	.check_preempt_curr = check_preempt_curr_dl,
	.pick_next_task = pick_next_task_dl,
	.put_prev_task = put_prev_task_dl,
	.select_task_rq = select_task_rq_dl,
	.migrate_task_rq = migrate_task_rq_dl,
	.task_woken = task_woken_dl,
	.set_cpus_allowed = set_cpus_allowed_dl,
	.rq_online = rq_online_dl,
	.rq_offline = rq_offline_dl,
	.set_curr_task = set_curr_task_dl,
	.task_tick = task_tick_dl,
	.task_fork = task_fork_dl,
	.task_dead = nullptr,
	.switched_from = switched_from_dl,
	.switched_to = switched_to_dl,
	.prio_changed = prio_changed_dl,
	.get_rr_interval = nullptr,
	.update_curr = update_curr_dl,
	.task_change_group = nullptr,
};

// ---------------------------------------------------------------------
// Parameters and admission against the root domain's bandwidth.

static void __dl_clear_params_locked(task_struct *p)
{
	sched_dl_entity *dl_se = &p->dl;
	dl_se->dl_runtime = dl_se->dl_deadline = dl_se->dl_period = 0;
	dl_se->flags = 0;
	dl_se->dl_bw = dl_se->dl_density = 0;
	dl_se->dl_throttled = dl_se->dl_yielded = dl_se->dl_non_contending = dl_se->dl_overrun = 0;
}

void __dl_clear_params(task_struct *p) { __dl_clear_params_locked(p); }

void __setparam_dl(task_struct *p, const sched_attr *attr)
{
	sched_dl_entity *dl_se = &p->dl;
	dl_se->dl_runtime = attr->sched_runtime;
	dl_se->dl_deadline = attr->sched_deadline;
	dl_se->dl_period = attr->sched_period ? attr->sched_period : dl_se->dl_deadline;
	dl_se->flags = static_cast<unsigned>(attr->sched_flags);
	dl_se->dl_bw = to_ratio(dl_se->dl_period, dl_se->dl_runtime);
	dl_se->dl_density = to_ratio(dl_se->dl_deadline, dl_se->dl_runtime);
}

void __getparam_dl(task_struct *p, sched_attr *attr)
{
	sched_dl_entity *dl_se = &p->dl;
	attr->sched_priority = p->rt_priority;
	attr->sched_runtime = dl_se->dl_runtime;
	attr->sched_deadline = dl_se->dl_deadline;
	attr->sched_period = dl_se->dl_period;
	attr->sched_flags = dl_se->flags;
}

bool __checkparam_dl(const sched_attr *attr)
{
	if (attr->sched_deadline == 0)
		return false;
	if (attr->sched_runtime < (1ull << 10))
		return false;
	if (attr->sched_deadline & (1ull << 63) || attr->sched_period & (1ull << 63))
		return false;
	if ((attr->sched_period && attr->sched_period < attr->sched_deadline) ||
	    attr->sched_deadline < attr->sched_runtime)
		return false;
	return true;
}

bool dl_param_changed(task_struct *p, const sched_attr *attr)
{
	sched_dl_entity *dl_se = &p->dl;
	return dl_se->dl_runtime != attr->sched_runtime || dl_se->dl_deadline != attr->sched_deadline ||
	       dl_se->dl_period != attr->sched_period || dl_se->flags != attr->sched_flags;
}

int sched_dl_overflow(task_struct *p, int policy, const sched_attr *attr)
{
	u64 period = attr->sched_period ? attr->sched_period : attr->sched_deadline;
	u64 runtime = attr->sched_runtime;
	u64 new_bw = dl_policy(policy) ? to_ratio(period, runtime) : 0;
	if (attr->sched_flags & SCHED_FLAG_SUGOV)
		return 0;
	if (new_bw == p->dl.dl_bw && task_has_dl_policy(p))
		return 0;
	int cpu = task_cpu(p);
	dl_bw *dl_b = dl_bw_of(cpu);
	root_domain *rd = cpu_rq(cpu)->rd;
	int err = -1;
	raw_spin_lock(&dl_b->lock);
	int cpus = dl_bw_cpus(cpu);
	if (dl_policy(policy) && !task_has_dl_policy(p) && !__dl_overflow(dl_b, cpus, 0, new_bw)) {
		if (hrtimer_active(&p->dl.inactive_timer))
			__dl_sub(dl_b, p->dl.dl_bw, cpus, rd);
		__dl_add(dl_b, new_bw, cpus, rd);
		err = 0;
	} else if (dl_policy(policy) && task_has_dl_policy(p) && !__dl_overflow(dl_b, cpus, p->dl.dl_bw, new_bw)) {
		__dl_sub(dl_b, p->dl.dl_bw, cpus, rd);
		__dl_add(dl_b, new_bw, cpus, rd);
		rq *rq = task_rq(p);
		if (!task_on_rq_queued(p)) {
			__sub_rq_bw(p->dl.dl_bw, &rq->dl);
			__add_rq_bw(new_bw, &rq->dl);
		}
		err = 0;
	} else if (!dl_policy(policy) && task_has_dl_policy(p)) {
		// Released when the task becomes inactive.
		err = 0;
	}
	raw_spin_unlock(&dl_b->lock);
	return err;
}

// A task moving to another CPU set: its bandwidth is reserved in the
// destination's root domain at once; the old one gives it back when the
// task's mask changes.
int dl_task_can_attach(task_struct *p, const cpumask *cs_cpus_allowed)
{
	unsigned dest = nr_cpu_ids;
	for (unsigned c = cpumask_first(cs_cpus_allowed); c < nr_cpu_ids; c = cpumask_next(c, cs_cpus_allowed)) {
		if (cpu_active(c)) {
			dest = c;
			break;
		}
	}
	if (dest >= nr_cpu_ids)
		return -22;
	rcu_read_lock_sched();
	dl_bw *dl_b = dl_bw_of(static_cast<int>(dest));
	unsigned long flags;
	raw_spin_lock_irqsave(&dl_b->lock, flags);
	int cpus = dl_bw_cpus(static_cast<int>(dest));
	int ret = 0;
	if (__dl_overflow(dl_b, cpus, 0, p->dl.dl_bw))
		ret = -16;
	else
		__dl_add(dl_b, p->dl.dl_bw, cpus, cpu_rq(dest)->rd);
	raw_spin_unlock_irqrestore(&dl_b->lock, flags);
	rcu_read_unlock_sched();
	return ret;
}

int dl_cpuset_cpumask_can_shrink(const cpumask *cur, const cpumask *trial)
{
	rcu_read_lock_sched();
	dl_bw *dl_b = dl_bw_of(static_cast<int>(cpumask_first(cur)));
	unsigned long flags;
	raw_spin_lock_irqsave(&dl_b->lock, flags);
	u64 trial_cpus = cpumask_weight(trial);
	int ret = !(dl_b->bw != ~0ull && dl_b->bw * trial_cpus < dl_b->total_bw);
	raw_spin_unlock_irqrestore(&dl_b->lock, flags);
	rcu_read_unlock_sched();
	return ret;
}

bool dl_cpu_busy(unsigned int cpu)
{
	unsigned long flags;
	dl_bw *dl_b = dl_bw_of(static_cast<int>(cpu));
	raw_spin_lock_irqsave(&dl_b->lock, flags);
	int cpus = dl_bw_cpus(static_cast<int>(cpu));
	bool overflow = __dl_overflow(dl_b, cpus, 0, 0);
	raw_spin_unlock_irqrestore(&dl_b->lock, flags);
	return overflow;
}

// Checks the settings just written, before they are applied.
int sched_dl_global_validate(void)
{
	u64 new_bw = global_rt_runtime() == RUNTIME_INF ? 1ull << 20 : to_ratio(global_rt_period(), global_rt_runtime());
	unsigned cpu;
	for_each_possible_cpu(cpu) {
		dl_bw *dl_b = dl_bw_of(static_cast<int>(cpu));
		int cpus = dl_bw_cpus(static_cast<int>(cpu));
		unsigned long flags;
		raw_spin_lock_irqsave(&dl_b->lock, flags);
		bool busy = new_bw * static_cast<u64>(cpus) < dl_b->total_bw;
		raw_spin_unlock_irqrestore(&dl_b->lock, flags);
		if (busy)
			return -16;
	}
	return 0;
}

void sched_dl_do_global(void)
{
	{
		raw_spin_guard g(&def_dl_bandwidth.dl_runtime_lock);
		def_dl_bandwidth.dl_period = global_rt_period();
		def_dl_bandwidth.dl_runtime = global_rt_runtime();
	}
	u64 new_bw = global_rt_runtime() == RUNTIME_INF ? ~0ull : to_ratio(global_rt_period(), global_rt_runtime());
	unsigned cpu;
	for_each_possible_cpu(cpu) {
		dl_bw *dl_b = dl_bw_of(static_cast<int>(cpu));
		unsigned long flags;
		raw_spin_lock_irqsave(&dl_b->lock, flags);
		dl_b->bw = new_bw;
		raw_spin_unlock_irqrestore(&dl_b->lock, flags);
		init_dl_rq_bw_ratio(&cpu_rq(cpu)->dl);
	}
}


int cpudl_find(cpudl *cp, task_struct *p, cpumask *later_mask)
{
	return cpudl_find_mask(cp, p->cpus_ptr, p->dl.deadline, later_mask);
}
