// Forced stalls: with "rcupdate.rcu_cpu_stall_timeout=3" the console
// shows the reports (the ctest entry checks them). With a longer timeout
// the cases only hold their readers briefly.
#include <asm/processor.h>
#include <korva/completion.h>
#include <korva/cpu.h>
#include <korva/kernel.h>
#include <korva/jiffies.h>
#include <korva/kthread.h>
#include <korva/ktest.h>
#include <korva/nmi.h>
#include <korva/rcupdate.h>
#include <korva/sched.h>
#include <korva/sched_attr.h>

#include "../rcu/tree.h"

namespace {
// Long enough past the stall time-out for a report when the time-out is
// short (the test command line sets it); a token wait otherwise.
unsigned long stall_hold(void)
{
	int timeout = rcu_jiffies_till_stall_check();
	return timeout <= static_cast<int>(5 * HZ) ? static_cast<unsigned long>(timeout) + HZ + HZ / 2 : HZ / 10;
}

// An online processor other than this one (this one on a single processor).
unsigned int other_online_cpu(void)
{
	unsigned int cpu = cpumask_next(smp_processor_id(), cpu_online_mask);
	return cpu < nr_cpu_ids ? cpu : cpumask_first(cpu_online_mask);
}
} // namespace

KTEST(rcu_stall, preempted_reader_reported)
{
	int timeout = rcu_jiffies_till_stall_check();
	unsigned long hold = timeout <= static_cast<int>(5 * HZ) ? static_cast<unsigned long>(timeout) + HZ + HZ / 2 : HZ / 10;
	rcu_head h;
	static int ran;
	ran = 0;
	rcu_read_lock();
	set_tsk_thread_flag(current, TIF_NEED_RESCHED);
	set_preempt_need_resched();
	preempt_disable();
	preempt_enable();
	call_rcu(&h, [](rcu_head *) { ran = 1; });
	unsigned long end = jiffies + hold;
	while (time_before(jiffies, end))
		cpu_relax();
	KEXPECT_EQ(ran, 0);
	rcu_read_unlock();
	rcu_barrier();
	KEXPECT_EQ(ran, 1);
}

// Every online CPU prints its backtrace when asked by NMI; an unanswered
// request would hold the caller for ten seconds.
KTEST(rcu_stall, all_cpu_backtrace)
{
	unsigned long t0 = jiffies;
	trigger_all_cpu_backtrace();
	KEXPECT_LT(jiffies - t0, static_cast<unsigned long>(HZ));
}

// A CPU held with preemption disabled past the timeout: the report names
// the CPU and its backtrace shows the spinning function. The start is
// signalled only once preemption is off, so the waiter's grace period
// cannot slip through before the spin begins.
noinline void rcu_stall_cpu_spinner(unsigned long end, completion *started)
{
	preempt_disable();
	complete(started);
	while (time_before(jiffies, end))
		cpu_relax();
	preempt_enable();
}

namespace {
struct spinner_arg {
	unsigned long end;
	completion started;
	completion done;
};

int spinner_fn(void *p)
{
	auto *a = static_cast<spinner_arg *>(p);
	rcu_stall_cpu_spinner(a->end, &a->started);
	complete(&a->done);
	return 0;
}
} // namespace

KTEST(rcu_stall, cpu_stall_reported_with_backtrace)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP("one processor");
	unsigned long hold = stall_hold();
	unsigned int cpu = other_online_cpu();
	static spinner_arg a;
	init_completion(&a.started);
	init_completion(&a.done);
	a.end = jiffies + hold;
	task_struct *t = kthread_create(spinner_fn, &a, "rcu_stall_spin");
	kthread_bind(t, cpu);
	wake_up_process(t);
	wait_for_completion(&a.started);
	// The grace period cannot end while the spinner keeps its CPU.
	synchronize_sched();
	KEXPECT_FALSE(time_before(jiffies, a.end));
	wait_for_completion(&a.done);
}

// A reader preempted by a real-time hog on its processor holds the grace
// period while it is off the processor: the report shows that task's own
// stack, not the stack of whoever detects the stall.
noinline void rcu_stall_preempted_reader(unsigned long end)
{
	while (time_before(jiffies, end))
		cpu_relax();
}

namespace {
struct preempted_reader_arg {
	unsigned long end;
	completion in_reader;
	completion reader_done;
	completion hog_done;
};

int preempted_reader_fn(void *p)
{
	auto *a = static_cast<preempted_reader_arg *>(p);
	rcu_read_lock();
	complete(&a->in_reader);
	rcu_stall_preempted_reader(a->end);
	rcu_read_unlock();
	complete(&a->reader_done);
	return 0;
}

int reader_hog_fn(void *p)
{
	auto *a = static_cast<preempted_reader_arg *>(p);
	while (time_before(jiffies, a->end))
		cpu_relax();
	complete(&a->hog_done);
	return 0;
}
} // namespace

KTEST(rcu_stall, preempted_reader_off_cpu_reported)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP("one processor");
	unsigned long hold = stall_hold();
	unsigned int cpu = other_online_cpu();
	static preempted_reader_arg a;
	init_completion(&a.in_reader);
	init_completion(&a.reader_done);
	init_completion(&a.hog_done);
	a.end = jiffies + hold;
	task_struct *r = kthread_create(preempted_reader_fn, &a, "rcu_stall_rdr");
	KASSERT_FALSE(IS_ERR(r));
	kthread_bind(r, cpu);
	wake_up_process(r);
	wait_for_completion(&a.in_reader);
	task_struct *h = kthread_create(reader_hog_fn, &a, "rcu_stall_hog");
	KASSERT_FALSE(IS_ERR(h));
	kthread_bind(h, cpu);
	static const sched_param fifo = {.sched_priority = 50};
	sched_setscheduler_nocheck(h, SCHED_FIFO, &fifo);
	// A normal grace period: boot-time waits would be expedited.
	rcu_head head;
	static int ran;
	ran = 0;
	call_rcu(&head, [](rcu_head *) { ran = 1; });
	wake_up_process(h);
	wait_for_completion(&a.hog_done);
	wait_for_completion(&a.reader_done);
	rcu_barrier();
	KEXPECT_EQ(ran, 1);
}
