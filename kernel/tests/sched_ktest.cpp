// The scheduler at work: kernel threads switching, waking and preempting
// each other on the boot processor, with the tick driven from the test.
#include <korva/completion.h>
#include <korva/ktest.h>
#include <korva/sched/signal.h>
#include <korva/tick.h>
#include <korva/slab.h>
#include <korva/string.h>
#include <korva/wait.h>
#include "../sched/sched.h"

// The timer interrupt as it will arrive: the tick in hard-interrupt context,
// then the preemption check of the interrupt return.
static void tick_here(void)
{
	unsigned long flags;
	local_irq_save(flags);
	__preempt_count_add(HARDIRQ_OFFSET);
	scheduler_tick();
	__preempt_count_sub(HARDIRQ_OFFSET);
	local_irq_restore(flags);
	preempt_disable();
	preempt_enable();
}

static task_struct *spawn(int (*fn)(void *), void *arg)
{
	int pid = kernel_thread(fn, arg, CLONE_FS | SIGCHLD);
	return pid > 0 ? find_task_by_vpid(pid) : nullptr;
}

static void set_policy(task_struct *p, int policy, int prio)
{
	sched_param sp = {prio};
	KEXPECT_EQ(sched_setscheduler_nocheck(p, policy, &sp), 0);
}

// Sleeps until *flag is set by someone who then wakes this task.
static void sleep_until(volatile int *flag)
{
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (*flag)
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
}

// ---------------------------------------------------------------------

struct pingpong {
	completion go;
	completion done;
	task_struct *peer[2];
	volatile int turn;
	int rounds;
	int seen[2];
};

template <int ME> static int pingpong_fn(void *arg)
{
	auto *pp = static_cast<pingpong *>(arg);
	wait_for_completion(&pp->go);
	for (int i = 0; i < pp->rounds; i++) {
		for (;;) {
			set_current_state(TASK_UNINTERRUPTIBLE);
			if (pp->turn == ME)
				break;
			schedule();
		}
		__set_current_state(TASK_RUNNING);
		pp->seen[ME]++;
		pp->turn = 1 - ME;
		wake_up_process(pp->peer[1 - ME]);
	}
	complete(&pp->done);
	return 0;
}

KTEST(sched_core, threads_wake_each_other)
{
	auto *pp = static_cast<pingpong *>(kzalloc(sizeof(pingpong), GFP_KERNEL));
	init_completion(&pp->go);
	init_completion(&pp->done);
	pp->rounds = 200;
	u64 switches = this_rq()->nr_switches;
	pp->peer[0] = spawn(pingpong_fn<0>, pp);
	pp->peer[1] = spawn(pingpong_fn<1>, pp);
	KASSERT_TRUE(pp->peer[0] && pp->peer[1]);
	KEXPECT_NE(pp->peer[0]->pid, pp->peer[1]->pid);
	complete_all(&pp->go);
	KEXPECT_EQ(pp->go.done, ~0u);
	wait_for_completion(&pp->done);
	wait_for_completion(&pp->done);
	KEXPECT_EQ(pp->seen[0], 200);
	KEXPECT_EQ(pp->seen[1], 200);
	KEXPECT_GE(this_rq()->nr_switches - switches, 400ull);
	// Both have exited or are about to: let them finish before freeing.
	int pids[2] = {pp->peer[0]->pid, pp->peer[1]->pid};
	for (int pid : pids)
		while (find_task_by_vpid(pid))
			yield();
	kfree(pp);
}

// ---------------------------------------------------------------------

struct order_rec {
	int log[8];
	int n;
	completion done;
};
struct order_arg {
	order_rec *rec;
	int id;
	volatile int go;
};

static int order_fn(void *arg)
{
	auto *a = static_cast<order_arg *>(arg);
	a->rec->log[a->rec->n++] = a->id;
	complete(&a->rec->done);
	return 0;
}

KTEST(sched_rt, fifo_runs_in_priority_then_arrival_order)
{
	order_rec rec = {};
	init_completion(&rec.done);
	order_arg args[4];
	// Children of a FIFO task inherit its policy and queue behind it in
	// the order they arrive; a more important one runs at once.
	set_policy(current, SCHED_FIFO, 10);
	static const int arrival[3] = {0, 1, 3};
	for (int i : arrival) {
		args[i] = {&rec, i, 0};
		KASSERT_TRUE(spawn(order_fn, &args[i]) != nullptr);
	}
	KEXPECT_EQ(rec.n, 0);
	args[2] = {&rec, 2, 0};
	task_struct *t = spawn(order_fn, &args[2]);
	KASSERT_TRUE(t != nullptr);
	set_policy(t, SCHED_FIFO, 20);
	KEXPECT_EQ(rec.n, 1);
	set_policy(current, SCHED_NORMAL, 0);
	for (int i = 0; i < 4; i++)
		wait_for_completion(&rec.done);
	KASSERT_EQ(rec.n, 4);
	KEXPECT_EQ(rec.log[0], 2);
	KEXPECT_EQ(rec.log[1], 0);
	KEXPECT_EQ(rec.log[2], 1);
	KEXPECT_EQ(rec.log[3], 3);
}

KTEST(sched_rt, lowered_while_queued_goes_first_in_its_level)
{
	order_rec rec = {};
	init_completion(&rec.done);
	order_arg args[3];
	set_policy(current, SCHED_FIFO, 90);
	for (int i = 0; i < 3; i++) {
		args[i] = {&rec, i, 0};
		task_struct *t = spawn(order_fn, &args[i]);
		KASSERT_TRUE(t != nullptr);
		set_policy(t, SCHED_FIFO, 10); // from 90: to the head of level 10
	}
	set_policy(current, SCHED_NORMAL, 0);
	for (int i = 0; i < 3; i++)
		wait_for_completion(&rec.done);
	KEXPECT_EQ(rec.log[0], 2);
	KEXPECT_EQ(rec.log[1], 1);
	KEXPECT_EQ(rec.log[2], 0);
}

struct rr_shared {
	volatile int stop;
	int last;
	int switches;
	int ticks[2];
	int runs[2][8];
	completion done;
};
struct rr_arg {
	rr_shared *s;
	int id;
};

static int rr_fn(void *arg)
{
	auto *a = static_cast<rr_arg *>(arg);
	rr_shared *s = a->s;
	while (!s->stop) {
		if (s->last != a->id) {
			if (s->switches < 8)
				s->runs[a->id][s->switches / 2] = s->ticks[a->id];
			s->switches++;
			s->last = a->id;
		}
		s->ticks[a->id]++;
		if (s->ticks[0] + s->ticks[1] >= 200)
			s->stop = 1;
		tick_here();
	}
	complete(&s->done);
	return 0;
}

KTEST(sched_rt, round_robin_alternates_every_slice)
{
	auto *s = static_cast<rr_shared *>(kzalloc(sizeof(rr_shared), GFP_KERNEL));
	s->last = -1;
	init_completion(&s->done);
	rr_arg a0 = {s, 0}, a1 = {s, 1};
	// Slices are counted in the ticks this test drives.
	scheduler_tick_held = true;
	set_policy(current, SCHED_FIFO, 90);
	task_struct *t0 = spawn(rr_fn, &a0), *t1 = spawn(rr_fn, &a1);
	KASSERT_TRUE(t0 && t1);
	set_policy(t0, SCHED_RR, 30);
	set_policy(t1, SCHED_RR, 30);
	KEXPECT_EQ(static_cast<int>(t0->rt.time_slice), sched_rr_timeslice);
	set_policy(current, SCHED_NORMAL, 0);
	wait_for_completion(&s->done);
	wait_for_completion(&s->done);
	// 200 ticks at 25 per slice: eight slices, strictly alternating.
	KEXPECT_EQ(s->switches, 8);
	KEXPECT_EQ(s->ticks[0], 100);
	KEXPECT_EQ(s->ticks[1], 100);
	scheduler_tick_held = false;
	kfree(s);
}

// ---------------------------------------------------------------------

struct sleeper_arg {
	volatile int release;
	volatile int woke;
	completion done;
};

static int sleeper_fn(void *arg)
{
	auto *a = static_cast<sleeper_arg *>(arg);
	sleep_until(&a->release);
	a->woke = 1;
	complete(&a->done);
	return 0;
}

KTEST(sched_wakeup, state_mask_and_saved_state)
{
	sleeper_arg a = {};
	init_completion(&a.done);
	task_struct *t = spawn(sleeper_fn, &a);
	KASSERT_TRUE(t != nullptr);
	// Let it run until it sleeps uninterruptibly.
	while (t->state != TASK_UNINTERRUPTIBLE || t->on_rq)
		yield();
	// A wake-up for interruptible sleepers leaves it alone.
	KEXPECT_EQ(wake_up_state(t, TASK_INTERRUPTIBLE), 0);
	KEXPECT_EQ(t->state, TASK_UNINTERRUPTIBLE);
	// Pretend it blocks on a sleeping lock after an ordinary sleep: the
	// ordinary wake-up ends only the saved sleep; a lock wake-up does not
	// touch a task whose only matching sleep is the saved one.
	unsigned long flags;
	raw_spin_lock_irqsave(&t->pi_lock, flags);
	t->saved_state = TASK_INTERRUPTIBLE;
	t->state = TASK_UNINTERRUPTIBLE | TASK_NOLOAD;
	raw_spin_unlock_irqrestore(&t->pi_lock, flags);
	KEXPECT_EQ(try_to_wake_up(t, TASK_INTERRUPTIBLE, WF_LOCK_SLEEPER), 0);
	KEXPECT_EQ(wake_up_state(t, TASK_INTERRUPTIBLE), 1);
	KEXPECT_EQ(t->saved_state, TASK_RUNNING);
	KEXPECT_EQ(t->on_rq, 0);
	// The lock wake-up then ends the lock wait, leaving saved_state alone.
	a.release = 1;
	KEXPECT_EQ(wake_up_lock_sleeper(t), 1);
	wait_for_completion(&a.done);
	KEXPECT_EQ(a.woke, 1);
}

KTEST(sched_wakeup, wake_queues_keep_two_nodes)
{
	sleeper_arg a = {};
	init_completion(&a.done);
	task_struct *t = spawn(sleeper_fn, &a);
	KASSERT_TRUE(t != nullptr);
	while (t->state != TASK_UNINTERRUPTIBLE || t->on_rq)
		yield();
	int usage = atomic_read(&t->usage);
	DEFINE_WAKE_Q(q1);
	DEFINE_WAKE_Q(q2);
	DEFINE_WAKE_Q(qs);
	wake_q_add(&q1, t);
	wake_q_add(&q2, t); // already on an ordinary queue: not queued again
	wake_q_add_sleeper(&qs, t);
	KEXPECT_FALSE(wake_q_empty(&q1));
	KEXPECT_TRUE(wake_q_empty(&q2));
	KEXPECT_FALSE(wake_q_empty(&qs));
	KEXPECT_EQ(atomic_read(&t->usage), usage + 2);
	a.release = 1;
	wake_up_q_sleeper(&qs);
	wake_up_q(&q1);
	KEXPECT_EQ(t->wake_q.next, nullptr);
	KEXPECT_EQ(t->wake_q_sleeper.next, nullptr);
	wait_for_completion(&a.done);
}

// ---------------------------------------------------------------------

struct timeout_arg {
	completion c;
	long result;
	completion done;
};

static int timeout_waiter(void *arg)
{
	auto *a = static_cast<timeout_arg *>(arg);
	a->result = static_cast<long>(wait_for_completion_timeout(&a->c, 1));
	complete(&a->done);
	return 0;
}

KTEST(sched_wait, completion_racing_the_timeout_counts)
{
	timeout_arg a;
	init_completion(&a.c);
	init_completion(&a.done);
	a.result = -100;
	// The timeout counts the ticks this test drives.
	scheduler_tick_held = true;
	set_policy(current, SCHED_FIFO, 50);
	task_struct *t = spawn(timeout_waiter, &a);
	KASSERT_TRUE(t != nullptr);
	set_policy(current, SCHED_NORMAL, 0);
	// It now sleeps with one tick to go; the tick ends the time, and the
	// completion arrives before the waiter runs again. Preemption stays off
	// from the moment it is seen asleep: a real tick's timer expiry in
	// between could otherwise let it run first.
	for (;;) {
		preempt_disable();
		if (t->state == TASK_UNINTERRUPTIBLE && !t->on_rq)
			break;
		preempt_enable();
		yield();
	}
	tick_here();
	complete(&a.c);
	preempt_enable();
	wait_for_completion(&a.done);
	scheduler_tick_held = false;
	KEXPECT_EQ(a.result, 1);
	KEXPECT_EQ(a.c.done, 0u);
	// Signalled before the wait: not lost, and consumed once.
	complete(&a.c);
	KEXPECT_TRUE(completion_done(&a.c));
	KEXPECT_TRUE(try_wait_for_completion(&a.c));
	KEXPECT_FALSE(try_wait_for_completion(&a.c));
}

static int calls_in_batch;
static int count_wake(wait_queue_entry *, unsigned, int, void *)
{
	calls_in_batch++;
	return 1;
}
static int stop_wake(wait_queue_entry *, unsigned, int, void *) { return -1; }

KTEST(sched_wait, long_walks_resume_at_a_bookmark)
{
	constexpr int N = 200;
	auto *entries = static_cast<wait_queue_entry *>(kcalloc(N, sizeof(wait_queue_entry), GFP_KERNEL));
	wait_queue_head head;
	init_waitqueue_head(&head);
	for (int i = 0; i < N; i++) {
		init_waitqueue_entry(&entries[i], current);
		entries[i].func = count_wake;
		add_wait_queue_exclusive(&head, &entries[i]);
		entries[i].flags = 0; // non-exclusive: every one is woken
	}
	wait_queue_entry bookmark;
	bookmark.flags = 0;
	bookmark.func = nullptr;
	bookmark.private_ = nullptr;
	INIT_LIST_HEAD(&bookmark.entry);
	int batches[8] = {}, holds = 0;
	do {
		calls_in_batch = 0;
		__wake_up_locked_key_bookmark(&head, TASK_NORMAL, nullptr, &bookmark);
		batches[holds++] = calls_in_batch;
	} while ((bookmark.flags & WQ_FLAG_BOOKMARK) && holds < 8);
	KEXPECT_EQ(holds, 4);
	KEXPECT_EQ(batches[0], 65);
	KEXPECT_EQ(batches[1], 65);
	KEXPECT_EQ(batches[2], 65);
	KEXPECT_EQ(batches[3], 5);
	// No bookmark is left behind: the list holds the entries alone.
	int left = 0;
	for (wait_queue_entry *e : list_entries(&head.head, &wait_queue_entry::entry)) {
		KEXPECT_EQ(e->flags & WQ_FLAG_BOOKMARK, 0u);
		left++;
	}
	KEXPECT_EQ(left, N);
	// A negative result stops the walk; the rest stays queued.
	entries[10].func = stop_wake;
	calls_in_batch = 0;
	__wake_up(&head, TASK_NORMAL, 0, nullptr);
	KEXPECT_EQ(calls_in_batch, 10);
	kfree(entries);
}

// ---------------------------------------------------------------------

KTEST(sched_core, migrate_disable_nests_and_pins)
{
	rq *rq = this_rq();
	int pinned = rq->nr_pinned;
	int lazy = current->thread_info.preempt_lazy_count;
	migrate_disable();
	migrate_disable();
	KEXPECT_EQ(rq->nr_pinned, pinned + 1);
	KEXPECT_EQ(current->migrate_disable, 2);
	KEXPECT_EQ(current->pinned_on_cpu, smp_processor_id());
	KEXPECT_EQ(current->thread_info.preempt_lazy_count, lazy + 1);
	// Switched out while pinned: the mask narrows to this processor once.
	yield();
	KEXPECT_TRUE(current->migrate_disable_scheduled);
	KEXPECT_EQ(current->nr_cpus_allowed, 1);
	KEXPECT_TRUE(current->cpus_ptr != &current->cpus_mask);
	yield();
	migrate_enable();
	KEXPECT_EQ(rq->nr_pinned, pinned + 1);
	migrate_enable();
	KEXPECT_EQ(rq->nr_pinned, pinned);
	KEXPECT_EQ(current->pinned_on_cpu, -1);
	KEXPECT_FALSE(current->migrate_disable_scheduled);
	KEXPECT_TRUE(current->cpus_ptr == &current->cpus_mask);
	KEXPECT_EQ(current->thread_info.preempt_lazy_count, lazy);
}

struct flag_arg {
	volatile int started;
	u64 started_at; // the run queue's switch count when it first ran
	completion done;
};

static int flag_fn(void *arg)
{
	auto *a = static_cast<flag_arg *>(arg);
	a->started_at = this_rq()->nr_switches;
	a->started = 1;
	complete(&a->done);
	return 0;
}

KTEST(sched_fair, lazy_requests_wait_for_the_lazy_count)
{
	// Fair-over-fair preemption is only a lazy request: it sets neither
	// the immediate flag nor the folded bit, and a lazy count holds it
	// off until the count drops. A real-time thread woken by an interrupt
	// meanwhile (a timer's, say) preempts at once and is no fault: that
	// round is run again.
	bool undisturbed = false;
	for (int round = 0; round < 10 && !undisturbed; round++) {
		flag_arg a = {};
		init_completion(&a.done);
		preempt_disable();
		task_struct *t = spawn(flag_fn, &a);
		KASSERT_TRUE(t != nullptr);
		KEXPECT_EQ(t->sched_class, &fair_sched_class);
		// Make the new task the one the fair class picks next.
		current->se.vruntime += 100 * NSEC_PER_MSEC;
		local_irq_disable();
		bool was_set = test_tsk_need_resched(current);
		resched_curr_lazy(this_rq());
		bool lazy = test_tsk_need_resched_lazy(current);
		bool now = test_tsk_need_resched(current), folded = test_preempt_need_resched();
		local_irq_enable();
		u64 switches = this_rq()->nr_switches;
		preempt_lazy_disable();
		preempt_enable();
		int held_off = !a.started;
		preempt_disable();
		preempt_lazy_enable();
		preempt_enable();
		KEXPECT_EQ(a.started, 1);
		wait_for_completion(&a.done);
		// Run straight after this thread while the lazy count was held,
		// the lazy request was not held off; run only after some other
		// thread, it followed a real-time preemption.
		if (was_set || (!held_off && a.started_at != switches + 1))
			continue;
		undisturbed = true;
		KEXPECT_TRUE(lazy);
		KEXPECT_FALSE(now);
		KEXPECT_FALSE(folded);
		KEXPECT_TRUE(held_off);
	}
	KEXPECT_TRUE(undisturbed);
}

// ---------------------------------------------------------------------

struct nice_hog {
	volatile int *stop;
	u64 ran;
	completion done;
};

static int nice_hog_fn(void *arg)
{
	auto *h = static_cast<nice_hog *>(arg);
	while (!*h->stop)
		tick_here();
	h->ran = current->se.sum_exec_runtime;
	complete(&h->done);
	return 0;
}

KTEST(sched_fair, shares_follow_nice)
{
	// nice 0 against nice 5: weights 1024 : 335.
	volatile int stop = 0;
	nice_hog h[2] = {};
	for (auto &x : h) {
		x.stop = &stop;
		init_completion(&x.done);
	}
	set_policy(current, SCHED_FIFO, 50);
	task_struct *t0 = spawn(nice_hog_fn, &h[0]), *t1 = spawn(nice_hog_fn, &h[1]);
	KASSERT_TRUE(t0 && t1);
	set_policy(t0, SCHED_NORMAL, 0);
	set_policy(t1, SCHED_NORMAL, 0);
	set_user_nice(t1, 5);
	u64 start = sched_clock_cpu(0);
	set_user_nice(current, 19);
	set_policy(current, SCHED_NORMAL, 0);
	// Let them share for a while of guest time, checking now and then.
	while (sched_clock_cpu(0) - start < 200 * NSEC_PER_MSEC)
		schedule_timeout_uninterruptible(1);
	stop = 1;
	wait_for_completion(&h[0].done);
	wait_for_completion(&h[1].done);
	set_user_nice(current, 0);
	u64 r0 = h[0].ran, r1 = h[1].ran;
	KASSERT_GT(r1, 0ull);
	// 1024 / 335 = 3.057. Without counted instructions the guest clock
	// follows the host's, whose stalls land on whichever hog runs: the
	// bounds only catch a nice value that is ignored or inverted.
	u64 ratio_x1000 = r0 * 1000 / r1;
	ktest_printf("nice 0 / nice 5 run time ratio x1000: %llu\n", static_cast<unsigned long long>(ratio_x1000));
	KEXPECT_GT(ratio_x1000, 1500ull);
	KEXPECT_LT(ratio_x1000, 6000ull);
}
