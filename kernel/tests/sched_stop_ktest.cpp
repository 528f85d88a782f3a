// The stopper class and migration through the stopper: every CPU's stopper
// runs in the stop class, preempts even the most urgent real-time task, and
// an affinity change moves a task that never sleeps off its CPU at once.
#include <korva/jiffies.h>
#include <korva/ktest.h>
#include <korva/kthread.h>
#include <korva/stop_machine.h>
#include "../sched/sched.h"
#include "ktest_kthread.h"

namespace {
struct busy {
	task_struct *task;
	volatile int stop;
	volatile int cpu;
};

int busy_fn(void *arg)
{
	auto *b = static_cast<busy *>(arg);
	while (!READ_ONCE(b->stop)) {
		WRITE_ONCE(b->cpu, raw_smp_processor_id());
		cpu_relax();
	}
	return ktest_sleep_until_stopped();
}

// A busy thread running on cpu, at the given real-time priority (0 for a
// fair one).
void start_busy(busy *b, unsigned cpu, int rt_prio)
{
	b->stop = 0;
	b->cpu = -1;
	b->task = kthread_create(busy_fn, b, "busy");
	KASSERT_NE(b->task, nullptr);
	kthread_bind(b->task, cpu);
	if (rt_prio) {
		sched_param sp = {rt_prio};
		KEXPECT_EQ(sched_setscheduler_nocheck(b->task, SCHED_FIFO, &sp), 0);
	}
	wake_up_process(b->task);
	// A second more for a virtual CPU the host keeps from running.
	unsigned long end = jiffies + 25 + HZ;
	while (READ_ONCE(b->cpu) != static_cast<int>(cpu) && time_before(jiffies, end))
		schedule_timeout_uninterruptible(1);
	KEXPECT_EQ(READ_ONCE(b->cpu), static_cast<int>(cpu));
}

void stop_busy(busy *b)
{
	WRITE_ONCE(b->stop, 1);
	kthread_stop(b->task);
}

// The test thread stays on CPU 0, away from the busy threads (which would
// also keep that CPU's timer thread from running).
void stay_on_cpu0(void) { set_cpus_allowed_ptr(current, cpumask_of(0)); }
void go_anywhere(void) { set_cpus_allowed_ptr(current, cpu_possible_mask); }

int note_cpu(void *arg)
{
	*static_cast<int *>(arg) = raw_smp_processor_id();
	return 0;
}
} // namespace

KTEST(sched_stop, stopper_is_in_stop_class_and_preempts_everything)
{
	unsigned cpu;
	for_each_online_cpu(cpu) {
		KEXPECT_NE(cpu_rq(cpu)->stop, nullptr);
		if (cpu_rq(cpu)->stop)
			KEXPECT_EQ(cpu_rq(cpu)->stop->sched_class, &stop_sched_class);
	}
	if (num_online_cpus() < 2)
		return;
	// A real-time task at the top priority never yields to another at the
	// same priority; the stopper still runs at once.
	static busy b;
	stay_on_cpu0();
	start_busy(&b, 1, MAX_RT_PRIO - 1);
	int ran_on = -1;
	KEXPECT_EQ(stop_one_cpu(1, note_cpu, &ran_on), 0);
	KEXPECT_EQ(ran_on, 1);
	stop_busy(&b);
	go_anywhere();
}

KTEST(sched_stop, affinity_change_moves_running_task)
{
	if (num_online_cpus() < 3)
		return;
	static const int prios[] = {0, 10}; // fair, real-time
	stay_on_cpu0();
	KEXPECT_EQ(raw_smp_processor_id(), 0);
	for (int prio : prios) {
		static busy b;
		start_busy(&b, 1, prio);
		// Bound threads forbid affinity changes from outside; the kernel's
		// own call is allowed.
		KEXPECT_EQ(set_cpus_allowed_ptr(b.task, cpumask_of(2)), 0);
		KEXPECT_EQ(task_cpu(b.task), 2);
		unsigned long end = jiffies + 25;
		while (READ_ONCE(b.cpu) != 2 && time_before(jiffies, end))
			schedule_timeout_uninterruptible(1);
		KEXPECT_EQ(READ_ONCE(b.cpu), 2);
		stop_busy(&b);
	}
	go_anywhere();
}
