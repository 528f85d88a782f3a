// Kernel threads at work: creation through kthreadd, stop before and after
// the first run, parking, kthread workers, and the processor death
// hand-shake.
#include "ktest_kthread.h"
#include <korva/errno.h>
#include <korva/jiffies.h>
#include <korva/kthread.h>
#include <korva/nodemask.h>
#include <korva/ktest.h>
#include <korva/rcupdate.h>
#include <korva/sched_attr.h>
#include <korva/smp.h>
#include <korva/smpboot.h>
#include <korva/string.h>
#include <korva/timer.h>

namespace {

int ran;

int returns_seven(void *data)
{
	ran++;
	*static_cast<task_struct **>(data) = current;
	while (!kthread_should_stop()) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop()) {
			__set_current_state(TASK_RUNNING);
			break;
		}
		schedule();
	}
	return 7;
}

bool state_becomes(unsigned int cpu, int state)
{
	for (int i = 0; i < 1000; i++) {
		if (cpu_report_state(static_cast<int>(cpu)) == state)
			return true;
		msleep(1);
	}
	return false;
}

int parks(void *data)
{
	auto *passes = static_cast<int *>(data);
	for (;;) {
		if (kthread_should_park())
			kthread_parkme();
		if (kthread_should_stop())
			return 0;
		(*passes)++;
		set_current_state(TASK_INTERRUPTIBLE);
		if (!kthread_should_park() && !kthread_should_stop())
			schedule();
		__set_current_state(TASK_RUNNING);
	}
}

} // namespace

KTEST(kthread, create_run_stop)
{
	task_struct *seen = nullptr;
	ran = 0;
	task_struct *t = kthread_create(returns_seven, &seen, "kthread-test-%s", "long-name-cut");
	KASSERT_FALSE(IS_ERR(t));
	// Named after the format, cut to the 15 characters a name holds; a
	// kernel thread with kthreadd as its origin, asleep until woken.
	KEXPECT_STREQ(t->comm, "kthread-test-lo");
	KEXPECT_TRUE(t->flags & PF_KTHREAD);
	KEXPECT_EQ(t->state, TASK_UNINTERRUPTIBLE);
	KEXPECT_EQ(t->policy, SCHED_NORMAL);
	KEXPECT_EQ(ran, 0);
	KEXPECT_TRUE(kthread_data(t) == &seen);
	wake_up_process(t);
	while (!READ_ONCE(seen))
		yield();
	KEXPECT_TRUE(seen == t);
	KEXPECT_EQ(kthread_stop(t), 7);
	KEXPECT_EQ(ran, 1);
}

// kthreadd forks a thread or worker meant for one processor on that
// processor's memory node.
KTEST(kthread, per_cpu_threads_ask_for_their_node)
{
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		task_struct *seen = nullptr;
		task_struct *t = kthread_create_on_cpu(returns_seven, &seen, cpu, "ktest_node/%u");
		KASSERT_FALSE(IS_ERR(t));
		KEXPECT_EQ(int(READ_ONCE(kthreadd_task->pref_node_fork)), cpu_to_node(int(cpu)));
		KEXPECT_EQ(kthread_stop(t), -EINTR);
		kthread_worker *w = kthread_create_worker_on_cpu(int(cpu), 0, "ktest_wnode/%u", cpu);
		KASSERT_FALSE(IS_ERR(w));
		KEXPECT_EQ(int(READ_ONCE(kthreadd_task->pref_node_fork)), cpu_to_node(int(cpu)));
		kthread_destroy_worker(w);
	}
}

KTEST(kthread, stop_before_first_run)
{
	task_struct *seen = nullptr;
	ran = 0;
	task_struct *t = kthread_create(returns_seven, &seen, "never-runs");
	KASSERT_FALSE(IS_ERR(t));
	// Never woken: stopping it ends it without running its function.
	KEXPECT_EQ(kthread_stop(t), -EINTR);
	KEXPECT_EQ(ran, 0);
}

KTEST(kthread, park_unpark)
{
	int passes = 0;
	task_struct *t = kthread_run(parks, &passes, "parker");
	KASSERT_FALSE(IS_ERR(t));
	while (!READ_ONCE(passes))
		yield();
	KEXPECT_EQ(kthread_park(t), 0);
	KEXPECT_EQ(t->state, TASK_PARKED);
	int before = READ_ONCE(passes);
	// A second request while one is pending is refused.
	KEXPECT_EQ(kthread_park(t), -EBUSY);
	wake_up_process(t); // an ordinary wake-up does not end the park
	yield();
	KEXPECT_EQ(READ_ONCE(passes), before);
	kthread_unpark(t);
	while (READ_ONCE(passes) == before)
		yield();
	// A parked thread can be stopped: unparked, it sees the stop.
	KEXPECT_EQ(kthread_park(t), 0);
	KEXPECT_EQ(kthread_stop(t), 0);
}

namespace {
struct order_work {
	kthread_work work;
	int id;
	int *log;
	int *n;
};
void log_work(kthread_work *w)
{
	auto *o = container_of(w, order_work, work);
	o->log[(*o->n)++] = o->id;
}
int counted;
void count_work(kthread_work *) { counted++; }
} // namespace

KTEST(kthread, worker_order_flush_cancel)
{
	kthread_worker *worker = kthread_create_worker(0, "kworker-test");
	KASSERT_FALSE(IS_ERR(worker));
	int log[8] = {}, n = 0;
	order_work w[3];
	for (int i = 0; i < 3; i++) {
		kthread_init_work(&w[i].work, log_work);
		w[i].id = i + 1;
		w[i].log = log;
		w[i].n = &n;
	}
	// Works run one at a time in the order queued; a pending work is not
	// queued twice. The worker shares this CPU, so it cannot run while
	// this thread holds it at a real-time priority.
	set_cpus_allowed_ptr(current, cpumask_of(0));
	set_cpus_allowed_ptr(worker->task, cpumask_of(0));
	// The new worker may still be running elsewhere: one flush makes it
	// sleep on this CPU, where it wakes next.
	kthread_flush_worker(worker);
	{
		static const sched_param high = {.sched_priority = 10};
		sched_setscheduler_nocheck(current, SCHED_FIFO, &high);
		KEXPECT_TRUE(kthread_queue_work(worker, &w[0].work));
		KEXPECT_TRUE(kthread_queue_work(worker, &w[1].work));
		KEXPECT_FALSE(kthread_queue_work(worker, &w[0].work));
		KEXPECT_TRUE(kthread_queue_work(worker, &w[2].work));
		// Cancelled while pending: true, and it never runs.
		KEXPECT_TRUE(kthread_cancel_work_sync(&w[1].work));
		static const sched_param normal = {.sched_priority = 0};
		sched_setscheduler_nocheck(current, SCHED_NORMAL, &normal);
	}
	set_cpus_allowed_ptr(current, cpu_possible_mask);
	kthread_flush_worker(worker);
	KEXPECT_EQ(n, 2);
	KEXPECT_EQ(log[0], 1);
	KEXPECT_EQ(log[1], 3);
	// Idle works: flush returns at once, cancel reports nothing pending.
	kthread_flush_work(&w[0].work);
	KEXPECT_FALSE(kthread_cancel_work_sync(&w[0].work));
	// A delayed work with no delay is ready at once: no timer is started.
	kthread_delayed_work dw;
	kthread_init_delayed_work(&dw, count_work);
	KEXPECT_TRUE(kthread_queue_delayed_work(worker, &dw, 0));
	KEXPECT_FALSE(timer_pending(&dw.timer));
	kthread_flush_worker(worker);
	KEXPECT_EQ(counted, 1);
	kthread_destroy_worker(worker);
}

namespace {
// Reports this processor's death (as a dying processor would) after a pause.
struct death_report {
	unsigned int delay_ms;
	bool result;
};

int reports_death(void *arg)
{
	auto *d = static_cast<death_report *>(arg);
	msleep(d->delay_ms);
	d->result = cpu_report_death();
	return ktest_sleep_until_stopped();
}

bool report_death_on(unsigned int cpu, unsigned int delay_ms, task_struct **t, death_report *d)
{
	*d = {delay_ms, false};
	*t = kthread_create_on_cpu(reports_death, d, cpu, "ktest_death/%u");
	if (IS_ERR(*t))
		return false;
	wake_up_process(*t);
	return true;
}
} // namespace

// The state word of this processor, driven through the hand-shake and
// restored: a clean death, one the survivor waits for, none at all (the
// survivor gives up and marks the processor broken) and a late one.
KTEST(kthread, death_handshake)
{
	unsigned int cpu = static_cast<unsigned int>(raw_smp_processor_id());
	int saved = cpu_report_state(static_cast<int>(cpu));
	KEXPECT_EQ(saved, CPU_STATE_ONLINE);
	KEXPECT_EQ(cpu_check_up_prepare(static_cast<int>(cpu)), -EIO);
	task_struct *t;
	death_report d;

	// Reported before the survivor looks.
	KASSERT_TRUE(report_death_on(cpu, 0, &t, &d));
	KEXPECT_TRUE(state_becomes(cpu, CPU_STATE_DEAD));
	KEXPECT_TRUE(cpu_wait_death(cpu, 5));
	KEXPECT_EQ(cpu_report_state(static_cast<int>(cpu)), CPU_STATE_POST_DEAD);
	kthread_stop(t);
	KEXPECT_TRUE(d.result);

	// Reported while the survivor sleeps in its back-off.
	KEXPECT_EQ(cpu_check_up_prepare(static_cast<int>(cpu)), 0);
	KEXPECT_EQ(cpu_report_state(static_cast<int>(cpu)), CPU_STATE_UP_PREPARE);
	cpu_set_state_online(static_cast<int>(cpu));
	KASSERT_TRUE(report_death_on(cpu, 100, &t, &d));
	KEXPECT_TRUE(cpu_wait_death(cpu, 5));
	KEXPECT_EQ(cpu_report_state(static_cast<int>(cpu)), CPU_STATE_POST_DEAD);
	kthread_stop(t);
	KEXPECT_TRUE(d.result);

	// Never reported: the survivor gives up once its budget is slept away
	// and marks the processor broken, which bringing it up refuses.
	KEXPECT_EQ(cpu_check_up_prepare(static_cast<int>(cpu)), 0);
	cpu_set_state_online(static_cast<int>(cpu));
	unsigned long start = jiffies;
	KEXPECT_FALSE(cpu_wait_death(cpu, 1));
	KEXPECT_GE(jiffies - start, static_cast<unsigned long>(HZ));
	KEXPECT_EQ(cpu_report_state(static_cast<int>(cpu)), CPU_STATE_BROKEN);
	KEXPECT_EQ(cpu_check_up_prepare(static_cast<int>(cpu)), -EAGAIN);

	// The death comes after all: late, and still refused until the
	// processor is brought back by hand.
	KASSERT_TRUE(report_death_on(cpu, 0, &t, &d));
	KEXPECT_TRUE(state_becomes(cpu, CPU_STATE_DEAD_LATE));
	kthread_stop(t);
	KEXPECT_FALSE(d.result);
	KEXPECT_EQ(cpu_check_up_prepare(static_cast<int>(cpu)), -EBUSY);

	cpu_set_state_online(static_cast<int>(cpu));
	KEXPECT_EQ(cpu_report_state(static_cast<int>(cpu)), saved);
}

namespace {

// Sleeps again at once each time it is woken: every wake-up from another
// processor is a preemption request for whatever runs on its own.
int rt_sleeper(void *) { return ktest_sleep_until_stopped(); }

int waker(void *data)
{
	auto *target = static_cast<task_struct *>(data);
	while (!kthread_should_stop())
		wake_up_process(target);
	return 0;
}

int exits_at_once(void *) { return 0; }

} // namespace

// Threads exit on a processor whose real-time thread is woken without a
// pause from another one, so preemption requests reach them at every point
// of their exit. A dead thread switched out while still queued loses its
// last reference twice: once at that switch and again when it runs on.
KTEST(kthread, exit_under_preemption_drops_one_reference)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP("one processor");
	unsigned int target = cpumask_next(cpumask_first(cpu_online_mask), cpu_online_mask);
	unsigned int other = cpumask_first(cpu_online_mask);

	task_struct *sleeper = kthread_create_on_cpu(rt_sleeper, nullptr, target, "rtsleep/%u");
	KASSERT_TRUE(!IS_ERR(sleeper));
	static const sched_param fifo = {.sched_priority = 50};
	KASSERT_EQ(sched_setscheduler_nocheck(sleeper, SCHED_FIFO, &fifo), 0);
	wake_up_process(sleeper);
	task_struct *w = kthread_create_on_cpu(waker, sleeper, other, "waker/%u");
	KASSERT_TRUE(!IS_ERR(w));
	wake_up_process(w);

	int bad = 0;
	for (int i = 0; i < 200 && !bad; i++) {
		task_struct *t = kthread_create_on_cpu(exits_at_once, nullptr, target, "exiter/%u");
		KASSERT_TRUE(!IS_ERR(t));
		// Our reference keeps the record readable after the thread is gone.
		get_task_struct(t);
		int before = atomic_read(&t->usage);
		wake_up_process(t);
		for (int wait = 0; wait < 5000; wait++) {
			if (READ_ONCE(t->state) == TASK_DEAD && !READ_ONCE(t->on_rq) && !READ_ONCE(t->on_cpu) &&
			    atomic_read(&t->usage) < before)
				break;
			schedule_timeout_uninterruptible(1);
		}
		// The task's own reference went at its last switch; the reaper's
		// (kthreadd reaps at once) goes after two grace periods.
		rcu_barrier();
		rcu_barrier();
		if (atomic_read(&t->usage) != before - 2) {
			ktest_printf("exit %d: %d references left of %d\n", i, atomic_read(&t->usage), before);
			bad++;
		}
		put_task_struct(t);
	}
	kthread_stop(w);
	kthread_stop(sleeper);
	KEXPECT_EQ(bad, 0);
}
