// Waiting for a task to leave its CPU, I/O waits, yielding a sleeping lock,
// simple work, idle polling and injection, the statistics switch and the
// task dump.
#include <korva/completion.h>
#include "cred_guard.h"
#include <korva/ktest.h>
#include <korva/sched/signal.h>
#include <korva/sched/task.h>
#include <korva/kthread.h>
#include <korva/spinlock.h>
#include <korva/string.h>
#include <korva/swork.h>
#include <korva/sysctl.h>
#include <korva/timekeeping.h>
#include "../sched/sched.h"

char task_state_to_char(const task_struct *p);

namespace {
task_struct *spawn(int (*fn)(void *), void *arg)
{
	int pid = kernel_thread(fn, arg, CLONE_FS | SIGCHLD);
	return pid > 0 ? find_task_by_vpid(pid) : nullptr;
}

void set_policy(task_struct *p, int policy, int prio)
{
	sched_param sp = {prio};
	KEXPECT_EQ(sched_setscheduler_nocheck(p, policy, &sp), 0);
}

int test_cpu() { return num_online_cpus() > 1 ? 1 : 0; }

// A fair task that spins until told to sleep, then sleeps.
struct spinner {
	volatile int go;
	volatile int asleep;
};

int spinner_fn(void *arg)
{
	auto *s = static_cast<spinner *>(arg);
	while (!s->go)
		cpu_relax();
	set_current_state(TASK_UNINTERRUPTIBLE);
	s->asleep = 1;
	schedule();
	__set_current_state(TASK_RUNNING);
	return 0;
}

// A real-time waiter on the spinner's CPU: the spinner is preempted, not
// asleep, so the wait must let it run.
struct waiter {
	task_struct *target;
	spinner *s;
	unsigned long ncsw;
	u64 took_ns;
	completion done;
};

int waiter_fn(void *arg)
{
	auto *w = static_cast<waiter *>(arg);
	w->s->go = 1;
	u64 t0 = ktime_get_ns();
	w->ncsw = wait_task_inactive(w->target, 0);
	w->took_ns = ktime_get_ns() - t0;
	complete(&w->done);
	return 0;
}
} // namespace

KTEST(sched_waits, inactive_wait_sleeps_for_a_preempted_task)
{
	int cpu = test_cpu();
	spinner s = {};
	task_struct *t = spawn(spinner_fn, &s);
	KASSERT_TRUE(t);
	KEXPECT_EQ(set_cpus_allowed_ptr(t, cpumask_of(cpu)), 0);
	waiter w = {};
	w.target = t;
	w.s = &s;
	init_completion(&w.done);
	task_struct *wt = kthread_create(waiter_fn, &w, "wti_waiter");
	KASSERT_TRUE(!IS_ERR(wt));
	kthread_bind(wt, static_cast<unsigned>(cpu));
	set_policy(wt, SCHED_FIFO, 50);
	wake_up_process(wt);
	wait_for_completion(&w.done);
	ktest_printf("wait_task_inactive took %llu us\n", static_cast<unsigned long long>(w.took_ns / 1000));
	// The spinner ran and went to sleep long before any throttling of
	// the waiter (950 ms) could have let it.
	KEXPECT_NE(w.ncsw, 0ul);
	KEXPECT_EQ(s.asleep, 1);
	KEXPECT_LT(w.took_ns, 200 * NSEC_PER_MSEC);
	KEXPECT_EQ(t->state, TASK_UNINTERRUPTIBLE);
	KEXPECT_FALSE(task_curr(t));
	wake_up_process(t);
}

namespace {
struct io_sleeper {
	volatile int asleep;
	volatile int in_iowait_after;
	long left;
	completion done;
};

int io_sleeper_fn(void *arg)
{
	auto *s = static_cast<io_sleeper *>(arg);
	set_current_state(TASK_UNINTERRUPTIBLE);
	s->asleep = 1;
	s->left = io_schedule_timeout(MAX_SCHEDULE_TIMEOUT);
	s->in_iowait_after = current->in_iowait;
	complete(&s->done);
	return 0;
}
} // namespace

KTEST(sched_waits, io_sleeper_counts_as_an_iowait_on_its_cpu)
{
	int cpu = test_cpu();
	io_sleeper s = {};
	init_completion(&s.done);
	task_struct *t = kthread_create(io_sleeper_fn, &s, "io_sleeper");
	KASSERT_TRUE(!IS_ERR(t));
	kthread_bind(t, static_cast<unsigned>(cpu));
	unsigned long before = nr_iowait_cpu(cpu);
	wake_up_process(t);
	while (!s.asleep || t->on_rq)
		schedule_timeout_uninterruptible(1);
	KEXPECT_EQ(nr_iowait_cpu(cpu), before + 1);
	KEXPECT_GE(nr_iowait(), 1ul);
	KEXPECT_TRUE(t->in_iowait);
	wake_up_process(t);
	wait_for_completion(&s.done);
	KEXPECT_EQ(nr_iowait_cpu(cpu), before);
	KEXPECT_EQ(s.left, MAX_SCHEDULE_TIMEOUT);
	KEXPECT_EQ(s.in_iowait_after, 0);
	// This CPU's figures, read together.
	unsigned long waiters = 99, load = 0;
	preempt_disable();
	get_iowait_load(&waiters, &load);
	KEXPECT_EQ(waiters, nr_iowait_cpu(smp_processor_id()));
	KEXPECT_EQ(load, this_rq()->load.weight);
	preempt_enable();
}

KTEST(sched_waits, lock_is_dropped_only_for_an_immediate_request)
{
	static DEFINE_SPINLOCK(lock);
	struct {
		int flag; // -1: none
		int dropped;
	} cases[] = {{-1, 0}, {TIF_NEED_RESCHED_LAZY, 0}, {TIF_NEED_RESCHED, 1}};
	for (auto &c : cases) {
		spin_lock(&lock);
		if (c.flag >= 0) {
			set_tsk_thread_flag(current, static_cast<unsigned>(c.flag));
			if (c.flag == TIF_NEED_RESCHED)
				set_preempt_need_resched();
		}
		// Holding the lock keeps a lazy count: only the immediate
		// request drops it.
		KEXPECT_EQ(__cond_resched_lock(&lock), c.dropped);
		spin_unlock(&lock);
		clear_tsk_thread_flag(current, TIF_NEED_RESCHED_LAZY);
		KEXPECT_FALSE(test_tsk_need_resched(current));
	}
	KEXPECT_TRUE(task_curr(current));
}

namespace {
struct swork_probe {
	swork_event ev;
	int runs;
	int requeue;
	bool requeued;
	completion ran;
};

void swork_probe_fn(swork_event *ev)
{
	auto *p = container_of(ev, swork_probe, ev);
	p->runs++;
	if (p->requeue) {
		p->requeue--;
		p->requeued = swork_queue(ev);
	}
	complete(&p->ran);
}

task_struct *find_kswork()
{
	task_struct *found = nullptr;
	rcu_read_lock();
	task_struct *g, *t;
	for_each_process_thread(g, t) {
		if (!strcmp(t->comm, "kswork"))
			found = t;
	}
	rcu_read_unlock();
	return found;
}
} // namespace

KTEST(swork, queued_once_while_pending_and_again_from_its_callback)
{
	KASSERT_EQ(swork_get(), 0);
	swork_probe p = {};
	INIT_SWORK(&p.ev, swork_probe_fn);
	init_completion(&p.ran);
	// Queued twice before it runs: it runs once.
	preempt_disable();
	KEXPECT_TRUE(swork_queue(&p.ev));
	KEXPECT_FALSE(swork_queue(&p.ev));
	preempt_enable();
	wait_for_completion(&p.ran);
	KEXPECT_EQ(p.runs, 1);
	// Queued again from its own callback: it runs again.
	p.requeue = 1;
	KEXPECT_TRUE(swork_queue(&p.ev));
	wait_for_completion(&p.ran);
	wait_for_completion(&p.ran);
	KEXPECT_TRUE(p.requeued);
	KEXPECT_EQ(p.runs, 3);
	swork_put();
}

KTEST(swork, thread_lives_while_referenced)
{
	// The timer code holds a reference from start-up: take the count
	// from nothing in a fresh pair here.
	KASSERT_EQ(swork_get(), 0);
	KASSERT_EQ(swork_get(), 0);
	task_struct *t = find_kswork();
	KASSERT_TRUE(t);
	swork_put();
	KEXPECT_EQ(find_kswork(), t);
	swork_put();
	// Others may still hold it; the thread ends only with the last.
	swork_probe p = {};
	INIT_SWORK(&p.ev, swork_probe_fn);
	init_completion(&p.ran);
	KASSERT_EQ(swork_get(), 0);
	KEXPECT_TRUE(swork_queue(&p.ev));
	wait_for_completion(&p.ran);
	swork_put();
}

KTEST(sched_idle, poll_requests_nest)
{
	int base = READ_ONCE(cpu_idle_force_poll);
	cpu_idle_poll_ctrl(true);
	cpu_idle_poll_ctrl(true);
	KEXPECT_EQ(cpu_idle_force_poll, base + 2);
	cpu_idle_poll_ctrl(false);
	// One request is still in force: idle keeps polling.
	KEXPECT_EQ(cpu_idle_force_poll, base + 1);
	KEXPECT_GT(cpu_idle_force_poll, 0);
	cpu_idle_poll_ctrl(false);
	KEXPECT_EQ(cpu_idle_force_poll, base);
}

namespace {
struct injector {
	unsigned long ms;
	u64 took_ns;
	completion done;
};

int injector_fn(void *arg)
{
	auto *in = static_cast<injector *>(arg);
	u64 t0 = ktime_get_ns();
	play_idle(in->ms);
	in->took_ns = ktime_get_ns() - t0;
	complete(&in->done);
	return 0;
}
} // namespace

KTEST(sched_idle, injected_idle_lasts_its_duration)
{
	injector in = {};
	in.ms = 10;
	init_completion(&in.done);
	task_struct *t = kthread_create(injector_fn, &in, "idle_inject");
	KASSERT_TRUE(!IS_ERR(t));
	kthread_bind(t, static_cast<unsigned>(test_cpu()));
	set_policy(t, SCHED_FIFO, 50);
	wake_up_process(t);
	wait_for_completion(&in.done);
	ktest_printf("play_idle(10) took %llu us\n", static_cast<unsigned long long>(in.took_ns / 1000));
	KEXPECT_GE(in.took_ns, 10 * NSEC_PER_MSEC);
	KEXPECT_LT(in.took_ns, 200 * NSEC_PER_MSEC);
	KEXPECT_FALSE(t->flags & PF_IDLE);
}

namespace {
user_ptr<void> u(const void *p) { return user_ptr<void>::from_addr(reinterpret_cast<unsigned long>(p)); }
int write_setting(ctl_table *t, const char *text)
{
	char buf[32];
	strcpy(buf, text);
	size_t len = strlen(buf);
	loff_t pos = 0;
	return t->proc_handler(t, 1, u(buf), &len, &pos);
}
} // namespace

KTEST(sched_stats, switch_parameter_and_setting)
{
	bool boot = __sched_schedstats, now = sched_schedstats;
	char enable[] = "enable", disable[] = "disable", bad[] = "on";
	KEXPECT_EQ(setup_schedstats(enable), 1);
	KEXPECT_TRUE(__sched_schedstats);
	KEXPECT_EQ(setup_schedstats(disable), 1);
	KEXPECT_FALSE(__sched_schedstats);
	KEXPECT_EQ(setup_schedstats(bad), 0); // "Unable to parse schedstats="
	KEXPECT_EQ(setup_schedstats(nullptr), 0);
	KEXPECT_FALSE(__sched_schedstats);

	ctl_table t = {"sched_schedstats", nullptr, sizeof(int), 0644, nullptr, sysctl_schedstats, nullptr, nullptr, nullptr};
	KEXPECT_EQ(write_setting(&t, "2"), -22);
	KEXPECT_EQ(sched_schedstats, now);
	KEXPECT_EQ(write_setting(&t, "1"), 0);
	KEXPECT_TRUE(schedstat_enabled());
	// Without sys_admin writes are refused.
	int err;
	{
		without_capabilities unprivileged;
		err = write_setting(&t, "0");
	}
	KEXPECT_EQ(err, -1);
	KEXPECT_TRUE(schedstat_enabled());
	KEXPECT_EQ(write_setting(&t, "0"), 0);
	KEXPECT_FALSE(schedstat_enabled());
	force_schedstat_enabled();
	KEXPECT_TRUE(schedstat_enabled());
	set_schedstats(now);
	__sched_schedstats = boot;
}

KTEST(sched_stats, state_letters_and_the_dump)
{
	task_struct fake = {};
	struct {
		long state;
		char letter;
	} cases[] = {{TASK_RUNNING, 'R'},   {TASK_INTERRUPTIBLE, 'S'}, {TASK_UNINTERRUPTIBLE, 'D'},
		     {__TASK_STOPPED, 'T'}, {__TASK_TRACED, 't'},	       {TASK_PARKED, 'P'},
		     {TASK_IDLE, 'I'},	    {TASK_KILLABLE, 'D'}};
	for (auto &c : cases) {
		fake.state = c.state;
		KEXPECT_EQ(task_state_to_char(&fake), c.letter);
	}
	// The dumps walk every task and print; they must simply come back.
	show_state_filter(TASK_UNINTERRUPTIBLE);
	dump_cpu_task(0);
}
