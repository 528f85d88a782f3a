// The two classes that bracket the chain: the stopper at the top, the idle
// task at the bottom, and the idle loop the idle task runs.
#include <korva/rcupdate.h>
#include "sched.h"
#include <korva/clockchips.h>
#include <korva/cpuhotplug.h>
#include <korva/tick_sched.h>

void arch_cpu_idle(void);
void arch_cpu_idle_dead(void);
void arch_cpu_idle_prepare(void);
void arch_cpu_idle_exit(void);

// Idle halts unless someone needs it to poll ("idle=poll", or a caller
// that cannot wait for a halted processor): a nesting count.
int cpu_idle_force_poll;

void cpu_idle_poll_ctrl(bool enable)
{
	if (enable) {
		cpu_idle_force_poll++;
	} else {
		cpu_idle_force_poll--;
		WARN_ON_ONCE(cpu_idle_force_poll < 0);
	}
}

// ---------------------------------------------------------------------
// Stop class.

static void enqueue_task_stop(rq *rq, task_struct *, int) { add_nr_running(rq, 1); }
static void dequeue_task_stop(rq *rq, task_struct *, int) { sub_nr_running(rq, 1); }
static void yield_task_stop(rq *) { BUG(); }
static void check_preempt_curr_stop(rq *, task_struct *, int) {}

static task_struct *pick_next_task_stop(rq *rq, task_struct *prev, rq_flags *)
{
	task_struct *stop = rq->stop;
	if (!stop || !task_on_rq_queued(stop))
		return nullptr;
	put_prev_task(rq, prev);
	stop->se.exec_start = rq_clock_task(rq);
	return stop;
}

static void put_prev_task_stop(rq *rq, task_struct *)
{
	task_struct *curr = rq->curr;
	s64 delta = static_cast<s64>(rq_clock_task(rq) - curr->se.exec_start);
	if (delta < 0)
		delta = 0;
	curr->se.sum_exec_runtime += delta;
	curr->se.exec_start = rq_clock_task(rq);
}

static int select_task_rq_stop(task_struct *p, int, int, int) { return task_cpu(p); }
static void set_curr_task_stop(rq *rq) { rq->stop->se.exec_start = rq_clock_task(rq); }
static void task_tick_stop(rq *, task_struct *, int) {}
static void switched_to_stop(rq *, task_struct *) { BUG(); }
static void prio_changed_stop(rq *, task_struct *, int) { BUG(); }
static unsigned int get_rr_interval_stop(rq *, task_struct *) { return 0; }
static void update_curr_stop(rq *) {}

const sched_class stop_sched_class = {
	.next = &dl_sched_class,
	.enqueue_task = enqueue_task_stop,
	.dequeue_task = dequeue_task_stop,
	.yield_task = yield_task_stop,
	.yield_to_task = nullptr,
	.check_preempt_curr = check_preempt_curr_stop,
	.pick_next_task = pick_next_task_stop,
	.put_prev_task = put_prev_task_stop,
	.select_task_rq = select_task_rq_stop,
	.migrate_task_rq = nullptr,
	.task_woken = nullptr,
	.set_cpus_allowed = set_cpus_allowed_common,
	.rq_online = nullptr,
	.rq_offline = nullptr,
	.set_curr_task = set_curr_task_stop,
	.task_tick = task_tick_stop,
	.task_fork = nullptr,
	.task_dead = nullptr,
	.switched_from = nullptr,
	.switched_to = switched_to_stop,
	.prio_changed = prio_changed_stop,
	.get_rr_interval = get_rr_interval_stop,
	.update_curr = update_curr_stop,
	.task_change_group = nullptr,
};

// ---------------------------------------------------------------------
// Idle class.

static void dequeue_task_idle(rq *rq, task_struct *, int)
{
	raw_spin_unlock_irq(&rq->lock);
	printk(KERN_ERR "bad: scheduling from the idle thread!\n");
	WARN_ON(1);
	raw_spin_lock_irq(&rq->lock);
}

static void check_preempt_curr_idle(rq *rq, task_struct *, int) { resched_curr(rq); }

static task_struct *pick_next_task_idle(rq *rq, task_struct *prev, rq_flags *)
{
	put_prev_task(rq, prev);
	if (sched_smt_present)
		__update_idle_core(rq);
	if (schedstat_enabled())
		rq->sched_goidle++;
	return rq->idle;
}

static void put_prev_task_idle(rq *, task_struct *) {}
static int select_task_rq_idle(task_struct *p, int, int, int) { return task_cpu(p); }
static void set_curr_task_idle(rq *) {}
static void task_tick_idle(rq *, task_struct *, int) {}
static void switched_to_idle(rq *, task_struct *) { BUG(); }
static void prio_changed_idle(rq *, task_struct *, int) { BUG(); }
static unsigned int get_rr_interval_idle(rq *, task_struct *) { return 0; }
static void update_curr_idle(rq *) {}

const sched_class idle_sched_class = {
	.next = nullptr,
	.enqueue_task = nullptr,
	.dequeue_task = dequeue_task_idle,
	.yield_task = nullptr,
	.yield_to_task = nullptr,
	.check_preempt_curr = check_preempt_curr_idle,
	.pick_next_task = pick_next_task_idle,
	.put_prev_task = put_prev_task_idle,
	.select_task_rq = select_task_rq_idle,
	.migrate_task_rq = nullptr,
	.task_woken = nullptr,
	.set_cpus_allowed = set_cpus_allowed_common,
	.rq_online = nullptr,
	.rq_offline = nullptr,
	.set_curr_task = set_curr_task_idle,
	.task_tick = task_tick_idle,
	.task_fork = nullptr,
	.task_dead = nullptr,
	.switched_from = nullptr,
	.switched_to = switched_to_idle,
	.prio_changed = prio_changed_idle,
	.get_rr_interval = get_rr_interval_idle,
	.update_curr = update_curr_idle,
	.task_change_group = nullptr,
};

// ---------------------------------------------------------------------
// The idle loop.

void sched_ttwu_pending(void);

static inline bool idle_should_leave()
{
	// Either kind of request ends idling: a lazy one too.
	return need_resched();
}

__section(".cpuidle.text") static int cpu_idle_poll(void)
{
	local_irq_enable();
	while (!idle_should_leave() && READ_ONCE(cpu_idle_force_poll) > 0)
		cpu_relax();
	return 1;
}

__section(".cpuidle.text") static void default_idle_call(void)
{
	clear_tsk_thread_flag(current, TIF_POLLING_IDLE);
	smp_mb();
	if (idle_should_leave()) {
		local_irq_enable();
		return;
	}
	// The architecture's routine enables interrupts as it halts, so a
	// wake-up interrupt cannot slip in between.
	arch_cpu_idle();
}

static void cpuidle_idle_call(void)
{
	if (idle_should_leave()) {
		local_irq_enable();
		return;
	}
	// INTERIM (docs/interim.md): no CPU-idle driver: the default halt,
	// with the tick stopped until the next event.
	tick_nohz_idle_stop_tick();
	default_idle_call();
	set_tsk_thread_flag(current, TIF_POLLING_IDLE);
	if (WARN_ON_ONCE(irqs_disabled()))
		local_irq_enable();
}

static void do_idle(void)
{
	set_tsk_thread_flag(current, TIF_POLLING_IDLE);
	tick_nohz_idle_enter();
	while (!idle_should_leave()) {
		barrier();
		local_irq_disable();
		// A processor taken off line parks here for good (or until it is
		// started again from the beginning).
		if (unlikely(!cpu_online(static_cast<unsigned int>(smp_processor_id())))) {
			cpuhp_report_idle_dead();
			arch_cpu_idle_dead();
		}
		// Idle is an extended quiescent state: RCU stops waiting for
		// this CPU until an interrupt or the loop's end.
		rcu_idle_enter();
		if (READ_ONCE(cpu_idle_force_poll) > 0) {
			tick_nohz_idle_restart_tick();
			cpu_idle_poll();
		} else
			cpuidle_idle_call();
		arch_cpu_idle_exit();
		rcu_idle_exit();
	}
	tick_nohz_idle_exit();
	// Polling received no interrupt that would have folded the request.
	if (test_tsk_need_resched(current))
		set_preempt_need_resched();
	clear_tsk_thread_flag(current, TIF_POLLING_IDLE);
	smp_mb();
	sched_ttwu_pending();
	schedule_idle();
}

// Idle injection: the caller, a pinned FIFO kernel thread, runs the idle
// loop itself until its timer says the time is up.
struct idle_timer {
	hrtimer timer;
	int done;
};

static hrtimer_restart idle_inject_timer_fn(hrtimer *timer)
{
	idle_timer *it = container_of(timer, idle_timer, timer);
	WRITE_ONCE(it->done, 1);
	set_tsk_thread_flag(current, TIF_NEED_RESCHED);
	return HRTIMER_NORESTART;
}

void play_idle(unsigned long duration_ms)
{
	task_struct *p = current;
	WARN_ON_ONCE(p->policy != SCHED_FIFO);
	WARN_ON_ONCE(p->nr_cpus_allowed != 1);
	WARN_ON_ONCE(!(p->flags & PF_KTHREAD));
	WARN_ON_ONCE(!(p->flags & PF_NO_SETAFFINITY));
	WARN_ON_ONCE(!duration_ms);

	preempt_disable();
	p->flags |= PF_IDLE;
	// INTERIM (docs/interim.md): no CPU-idle framework to ask for its
	// deepest state; the loop halts in the default way.
	idle_timer it;
	it.done = 0;
	hrtimer_init(&it.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	it.timer.function = idle_inject_timer_fn;
	hrtimer_start(&it.timer, static_cast<ktime_t>(duration_ms * NSEC_PER_MSEC), HRTIMER_MODE_REL_PINNED_HARD);
	while (!READ_ONCE(it.done))
		do_idle();
	hrtimer_cancel(&it.timer);
	p->flags &= ~PF_IDLE;
	if (test_tsk_need_resched(p))
		set_preempt_need_resched();
	preempt_enable();
}

// The architecture needs nothing around the idle loop.
void arch_cpu_idle_prepare(void) {}
void arch_cpu_idle_exit(void) {}

// The CPU-idle framework records the state it enters, for placement.
void sched_idle_set_state(cpuidle_state *idle_state) { this_rq()->idle_state = idle_state; }

__noreturn void cpu_startup_entry(int state)
{
	arch_cpu_idle_prepare();
	// A secondary processor tells the hot-plug code it has reached idle.
	cpuhp_online_idle(static_cast<cpuhp_state>(state));
	for (;;)
		do_idle();
}
