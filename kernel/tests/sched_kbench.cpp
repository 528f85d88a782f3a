// Instructions per round trip between two kernel threads waking each other
// (two context switches, each with its wake-up), and per wake-up of a
// sleeping task on the same processor (the step that puts it back to sleep
// is not counted), alone and with 10, 100 and 1,000 other runnable fair tasks queued.
// The extra tasks stay queued from one call of a benchmark to the next, so
// the measured difference between calls holds no set-up.
#include <korva/kbench.h>
#include <korva/sched/signal.h>
#include <korva/string.h>
#include "../sched/sched.h"
#include "../sched/sched_group.h"

namespace {
task_struct *bench_peer, *bench_caller;
volatile int bench_turn; // 1: the peer's turn, 0: the caller's

void sleep_until_turn(int want)
{
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (bench_turn == want)
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
}

int bench_peer_fn(void *)
{
	for (;;) {
		sleep_until_turn(1);
		bench_turn = 0;
		wake_up_process(bench_caller);
	}
	return 0;
}

task_struct *bench_parked;
volatile int parked_release;
int bench_parked_fn(void *)
{
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (parked_release)
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

// Runnable fair tasks that are never picked: queued far to the right of
// the timeline, they only make the queue deeper. Too large for a stack and
// never freed, so they live here.
constexpr int MAX_FILLERS = 1000;
task_struct fillers[MAX_FILLERS];

int fillers_queued;
void remove_fillers(int n);

void add_fillers(int n)
{
	if (fillers_queued == n)
		return;
	remove_fillers(fillers_queued);
	fillers_queued = n;
	for (int i = 0; i < n; i++) {
		task_struct *p = &fillers[i];
		memset(p, 0, sizeof(*p));
		p->state = TASK_RUNNING;
		p->prio = p->static_prio = p->normal_prio = NICE_TO_PRIO(19);
		raw_spin_lock_init(&p->pi_lock);
		sched_stand_in_init(p);
		// Stand-ins cannot run: no balancer may move one to an idle CPU.
		cpumask_clear(&p->cpus_mask);
		cpumask_set_cpu(raw_smp_processor_id(), &p->cpus_mask);
		p->nr_cpus_allowed = 1;
		p->se.vruntime = 1000 * NSEC_PER_SEC; // relative: far behind everyone
	}
	rq *rq = this_rq();
	raw_spin_lock_irq(&rq->lock);
	update_rq_clock(rq);
	for (int i = 0; i < n; i++) {
		activate_task(rq, &fillers[i], ENQUEUE_NOCLOCK);
		fillers[i].on_rq = 1;
	}
	raw_spin_unlock_irq(&rq->lock);
}

void remove_fillers(int n)
{
	fillers_queued = 0;
	rq *rq = this_rq();
	raw_spin_lock_irq(&rq->lock);
	update_rq_clock(rq);
	for (int i = 0; i < n; i++) {
		deactivate_task(rq, &fillers[i], DEQUEUE_NOCLOCK);
		fillers[i].on_rq = 0;
	}
	raw_spin_unlock_irq(&rq->lock);
}

void ensure_peer(void)
{
	if (bench_peer)
		return;
	bench_caller = current;
	bench_turn = 0;
	bench_peer = find_task_by_vpid(kernel_thread(bench_peer_fn, nullptr, CLONE_FS | SIGCHLD));
	// Let it reach its first sleep.
	while (bench_peer->state != TASK_UNINTERRUPTIBLE || bench_peer->on_rq)
		yield();
}

// ops round trips: one switch there and one back.
void switch_rounds(unsigned long ops, int fillers_n)
{
	ensure_peer();
	add_fillers(fillers_n);
	for (unsigned long i = 0; i < ops; i++) {
		bench_turn = 1;
		wake_up_process(bench_peer);
		sleep_until_turn(0);
	}
}

// The same round trips with both tasks in one task group: every level of
// the group is walked on each switch. Moving in and out is set-up, the
// same for n and 2n operations.
task_group *bench_group;
void group_switch_rounds(unsigned long ops)
{
	ensure_peer();
	if (!bench_group) {
		bench_group = sched_create_group(&root_task_group);
		sched_online_group(bench_group, &root_task_group);
	}
	sched_move_task_to(current, bench_group);
	sched_move_task_to(bench_peer, bench_group);
	switch_rounds(ops, 0);
	sched_move_task_to(bench_peer, &root_task_group);
	sched_move_task_to(current, &root_task_group);
}

// ops wake-ups of a task that sleeps on this processor; after each the
// task is put back to sleep directly, the way its own schedule() would
// take it off the queue, outside the count.
void wakeup_rounds(unsigned long ops, int fillers_n)
{
	if (!bench_parked) {
		parked_release = 0;
		bench_parked = find_task_by_vpid(kernel_thread(bench_parked_fn, nullptr, CLONE_FS | SIGCHLD));
		while (bench_parked->state != TASK_UNINTERRUPTIBLE || bench_parked->on_rq)
			yield();
	}
	add_fillers(fillers_n);
	task_struct *p = bench_parked;
	rq *rq = this_rq();
	preempt_disable();
	for (unsigned long i = 0; i < ops; i++) {
		wake_up_process(p);
		u64 t = kbench_untimed_begin();
		raw_spin_lock_irq(&rq->lock);
		p->state = TASK_UNINTERRUPTIBLE;
		deactivate_task(rq, p, DEQUEUE_SLEEP);
		p->on_rq = 0;
		raw_spin_unlock_irq(&rq->lock);
		kbench_untimed_end(t);
	}
	clear_tsk_thread_flag(current, TIF_NEED_RESCHED_LAZY);
	preempt_enable();
}
} // namespace

// Goal: 1,500 instructions per switch, so 3,000 per round trip.
KBENCH_GOAL(sched_switch_pair, 3000) { switch_rounds(ops, 0); }
KBENCH(sched_switch_pair_grouped) { group_switch_rounds(ops); }
KBENCH_GOAL(sched_switch_pair_runnable_10, 2700) { switch_rounds(ops, 10); }
KBENCH_GOAL(sched_switch_pair_runnable_100, 2700) { switch_rounds(ops, 100); }
KBENCH_GOAL(sched_switch_pair_runnable_1000, 2700) { switch_rounds(ops, 1000); }
KBENCH_GOAL(sched_wakeup, 600) { wakeup_rounds(ops, 0); }
KBENCH_GOAL(sched_wakeup_runnable_10, 650) { wakeup_rounds(ops, 10); }
KBENCH_GOAL(sched_wakeup_runnable_100, 650) { wakeup_rounds(ops, 100); }
KBENCH_GOAL(sched_wakeup_runnable_1000, 650) { wakeup_rounds(ops, 1000); }
