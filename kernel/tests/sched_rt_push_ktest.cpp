// Real-time and deadline tasks spread over the CPUs by push and pull: N + 1
// busy real-time tasks started on one of N CPUs end up one per CPU (two on
// the first), a more urgent wake-up on a busy CPU pushes the running task
// away, a task whose priority drops lets a waiting task elsewhere pull in,
// and a deadline task preempted by an earlier deadline moves to a free CPU.
// The busy tasks stay off CPU 0, where the test thread watches: they
// outrank the timer thread, so on CPU 0 they would stop its timeouts.
#include <korva/jiffies.h>
#include <korva/ktest.h>
#include <korva/kthread.h>
#include "../sched/sched.h"
#include "ktest_kthread.h"

namespace {
constexpr int MAX_SPINNERS = 9;

struct spinner {
	task_struct *task;
	volatile int stop;
	volatile int started;
	volatile int cpu; // where it last ran
};

int spin_fn(void *arg)
{
	auto *s = static_cast<spinner *>(arg);
	WRITE_ONCE(s->started, 1);
	while (!READ_ONCE(s->stop)) {
		WRITE_ONCE(s->cpu, raw_smp_processor_id());
		cpu_relax();
	}
	return ktest_sleep_until_stopped();
}

void set_fifo(task_struct *p, int prio)
{
	sched_param sp = {prio};
	KEXPECT_EQ(sched_setscheduler_nocheck(p, SCHED_FIFO, &sp), 0);
}

// A spinner created asleep on cpu; woken by the caller. Every test creates
// all its threads before it wakes any: creating one needs kthreadd, a fair
// thread that busy real-time threads would keep waiting.
void make_spinner(spinner *s, const char *name, unsigned cpu)
{
	s->stop = 0;
	s->started = 0;
	s->cpu = -1;
	s->task = kthread_create(spin_fn, s, "%s", name);
	KASSERT_NE(s->task, nullptr);
	kthread_bind(s->task, cpu);
}

void stop_spinner(spinner *s)
{
	WRITE_ONCE(s->stop, 1);
	kthread_stop(s->task);
}

// The test thread runs on CPU 0 above every spinner, so it gets its CPU
// back whenever it wakes.
cpumask not0;

void become_watcher(void)
{
	cpumask_copy(&not0, cpu_online_mask);
	cpumask_clear_cpu(0, &not0);
	set_cpus_allowed_ptr(current, cpumask_of(0));
	set_fifo(current, 90);
}

void become_ordinary(void)
{
	sched_param sp = {0};
	sched_setscheduler_nocheck(current, SCHED_NORMAL, &sp);
	set_cpus_allowed_ptr(current, cpu_possible_mask);
}

// Every wait also allows a second for a virtual CPU that the host keeps
// from running (the guest's clock goes on meanwhile); what is waited for is
// still only reached by the push or pull under test.
bool wait_until(bool (*cond)(void *), void *arg, unsigned long ticks)
{
	unsigned long end = jiffies + ticks + HZ;
	while (!cond(arg)) {
		if (time_after(jiffies, end))
			return false;
		schedule_timeout_uninterruptible(1);
	}
	return true;
}

struct spread_state {
	spinner *s;
	int n;
};

// CPUs other than 0 each run a spinner of the set.
bool others_run_spinners(void *arg)
{
	auto *st = static_cast<spread_state *>(arg);
	for (unsigned c = 1; c < nr_cpu_ids; c++) {
		if (!cpu_online(c))
			continue;
		task_struct *curr = READ_ONCE(cpu_rq(c)->curr);
		bool ours = false;
		for (int i = 0; i < st->n; i++)
			ours = ours || curr == st->s[i].task;
		if (!ours)
			return false;
	}
	return true;
}

bool moved_off_1(void *arg)
{
	auto *s = static_cast<spinner *>(arg);
	return task_cpu(s->task) != 1 && READ_ONCE(s->cpu) != 1 && READ_ONCE(s->cpu) != -1;
}

bool on_cpu_1(void *arg)
{
	auto *s = static_cast<spinner *>(arg);
	return task_cpu(s->task) == 1 && READ_ONCE(s->cpu) == 1;
}

bool started(void *arg) { return READ_ONCE(static_cast<spinner *>(arg)->started); }
} // namespace

KTEST(sched_rt_spread, n_plus_one_spread_from_one_cpu)
{
	unsigned ncpus = num_online_cpus();
	int n = static_cast<int>(ncpus); // one more than the CPUs they may use
	if (ncpus < 3 || n > MAX_SPINNERS)
		return;
	static spinner s[MAX_SPINNERS];
	become_watcher();
	// All queue on CPU 1, then may go anywhere but CPU 0: only pushing can
	// move them, since none of them ever sleeps.
	for (int i = 0; i < n; i++) {
		make_spinner(&s[i], "rt_spread", 1);
		set_fifo(s[i].task, 10);
	}
	for (int i = 0; i < n; i++)
		wake_up_process(s[i].task);
	for (int i = 0; i < n; i++)
		set_cpus_allowed_ptr(s[i].task, &not0);
	spread_state st = {s, n};
	KEXPECT_TRUE(wait_until(others_run_spinners, &st, 25));
	int per_cpu_count[MAX_SPINNERS] = {};
	for (int i = 0; i < n; i++)
		per_cpu_count[task_cpu(s[i].task)]++;
	KEXPECT_EQ(per_cpu_count[0], 0);
	KEXPECT_EQ(per_cpu_count[1], 2);
	for (unsigned c = 2; c < ncpus; c++)
		KEXPECT_EQ(per_cpu_count[c], 1);
	for (int i = 0; i < n; i++)
		WRITE_ONCE(s[i].stop, 1);
	for (int i = 0; i < n; i++)
		stop_spinner(&s[i]);
	become_ordinary();
}

KTEST(sched_rt_push, urgent_wakeup_pushes_running_task_away)
{
	if (num_online_cpus() < 3)
		return;
	static spinner low, high;
	become_watcher();
	make_spinner(&low, "rt_low", 1);
	make_spinner(&high, "rt_high", 1);
	set_fifo(low.task, 10);
	set_fifo(high.task, 20);
	wake_up_process(low.task);
	KASSERT_TRUE(wait_until(on_cpu_1, &low, 25));
	set_cpus_allowed_ptr(low.task, &not0);
	KEXPECT_TRUE(on_cpu_1(&low));
	// The more urgent task may run on CPU 1 only: the one it preempts is
	// pushed to a CPU that runs nothing real-time.
	wake_up_process(high.task);
	KEXPECT_TRUE(wait_until(started, &high, 25));
	KEXPECT_TRUE(wait_until(moved_off_1, &low, 25));
	KEXPECT_EQ(task_cpu(high.task), 1);
	stop_spinner(&high);
	stop_spinner(&low);
	become_ordinary();
}

// CPU 1 runs a pinned task at 30 with a migratable task at 20 waiting
// behind it; every other CPU it may use runs a pinned task at 30. When the
// one on CPU 2 drops to 5, the waiting task comes to CPU 2: through the
// chain of pushes (the default) and through the direct pull.
KTEST(sched_rt_push, lowered_priority_pulls_waiting_task)
{
	unsigned ncpus = num_online_cpus();
	if (ncpus < 3 || ncpus > MAX_SPINNERS)
		return;
	static const bool push_chain[] = {true, false};
	unsigned int saved = sysctl_sched_features;
	become_watcher();
	for (bool chain : push_chain) {
		if (chain)
			sysctl_sched_features |= 1u << __SCHED_FEAT_RT_PUSH_IPI;
		else
			sysctl_sched_features &= ~(1u << __SCHED_FEAT_RT_PUSH_IPI);
		static spinner blocker[MAX_SPINNERS], waiting;
		for (unsigned c = 1; c < ncpus; c++) {
			make_spinner(&blocker[c], "rt_blocker", c);
			set_fifo(blocker[c].task, 30);
		}
		make_spinner(&waiting, "rt_waiting", 1);
		// Asleep where it was created: moved to CPU 1 first (a bound
		// thread is placed only when it wakes).
		set_cpus_allowed_ptr(waiting.task, cpu_possible_mask);
		set_cpus_allowed_ptr(waiting.task, cpumask_of(1));
		KEXPECT_EQ(task_cpu(waiting.task), 1);
		set_cpus_allowed_ptr(waiting.task, &not0);
		set_fifo(waiting.task, 20);
		for (unsigned c = 1; c < ncpus; c++) {
			wake_up_process(blocker[c].task);
			KASSERT_TRUE(wait_until(started, &blocker[c], 25));
		}
		wake_up_process(waiting.task);
		schedule_timeout_uninterruptible(2);
		KEXPECT_EQ(READ_ONCE(waiting.started), 0);
		KEXPECT_EQ(task_cpu(waiting.task), 1);
		KEXPECT_TRUE(cpumask_test_cpu(1, &cpu_rq(1)->rd->rto_mask));
		set_fifo(blocker[2].task, 5);
		KEXPECT_TRUE(wait_until(started, &waiting, 25));
		KEXPECT_EQ(task_cpu(waiting.task), 2);
		KEXPECT_EQ(READ_ONCE(cpu_rq(2)->curr), waiting.task);
		WRITE_ONCE(waiting.stop, 1);
		for (unsigned c = 1; c < ncpus; c++)
			WRITE_ONCE(blocker[c].stop, 1);
		stop_spinner(&waiting);
		for (unsigned c = 1; c < ncpus; c++)
			stop_spinner(&blocker[c]);
	}
	sysctl_sched_features = saved;
	become_ordinary();
}

KTEST(sched_dl_push, earlier_deadline_pushes_running_task_away)
{
	if (num_online_cpus() < 3)
		return;
	static spinner late, early;
	become_watcher();
	sched_attr a{};
	a.size = sizeof(a);
	a.sched_policy = SCHED_DEADLINE;
	// 300 ms of every second: long enough to outlast the test's checks
	// on a slow host.
	a.sched_runtime = 300 * NSEC_PER_MSEC;
	a.sched_deadline = a.sched_period = 1000 * NSEC_PER_MSEC;
	make_spinner(&late, "dl_late", 1);
	make_spinner(&early, "dl_early", 1);
	KASSERT_EQ(sched_setattr_nocheck(late.task, &a), 0);
	wake_up_process(late.task);
	KASSERT_TRUE(wait_until(on_cpu_1, &late, 5));
	set_cpus_allowed_ptr(late.task, &not0);
	// An earlier deadline pinned to CPU 1 takes it; the later one moves to
	// a CPU without deadline work.
	a.sched_runtime = 100 * NSEC_PER_MSEC;
	a.sched_deadline = a.sched_period = 400 * NSEC_PER_MSEC;
	KASSERT_EQ(sched_setattr_nocheck(early.task, &a), 0);
	wake_up_process(early.task);
	KEXPECT_TRUE(wait_until(started, &early, 10));
	KEXPECT_TRUE(wait_until(moved_off_1, &late, 10));
	stop_spinner(&early);
	stop_spinner(&late);
	become_ordinary();
}
