// Scheduling across processors, in time-stamp-counter ticks (the emulator
// cannot count instructions with several processors): the CPU choice of a
// fair wake-up whose task last ran elsewhere, and one periodic balancing
// pass over every domain of a processor while every processor is busy.
#include "ktest_kthread.h"
#include <korva/jiffies.h>
#include <korva/kbench.h>
#include <korva/kthread.h>
#include "../sched/sched.h"

namespace {
// One CPU-bound thread on every other processor (the caller keeps its own
// busy), kept alive for half a second after the last call that wanted it.
volatile unsigned long hogs_until;
int hogs_alive;

int hog_fn(void *)
{
	while (time_before(jiffies, READ_ONCE(hogs_until)))
		cpu_relax();
	__atomic_fetch_sub(&hogs_alive, 1, __ATOMIC_SEQ_CST);
	return 0;
}

void keep_other_cpus_busy(void)
{
	WRITE_ONCE(hogs_until, jiffies + HZ / 2);
	if (__atomic_load_n(&hogs_alive, __ATOMIC_SEQ_CST))
		return;
	unsigned self = raw_smp_processor_id(), cpu;
	for_each_online_cpu(cpu) {
		if (cpu == self)
			continue;
		task_struct *t = kthread_create(hog_fn, nullptr, "kbench_hog/%u", cpu);
		if (!t)
			continue;
		__atomic_fetch_add(&hogs_alive, 1, __ATOMIC_SEQ_CST);
		kthread_bind(t, cpu);
		wake_up_process(t);
	}
	// Every hog on its processor and spinning before anything is timed.
	unsigned long deadline = jiffies + HZ / 10;
	while (time_before(jiffies, deadline))
		cpu_relax();
}

void let_other_cpus_idle(void)
{
	WRITE_ONCE(hogs_until, jiffies);
	while (__atomic_load_n(&hogs_alive, __ATOMIC_SEQ_CST))
		schedule_timeout_uninterruptible(1);
}

int sleeper_fn(void *) { return ktest_sleep_until_stopped(); }

// A fair task asleep, last run on the highest other processor.
task_struct *remote_sleeper(void)
{
	static task_struct *p;
	if (p)
		return p;
	unsigned self = raw_smp_processor_id(), other = self, cpu;
	for_each_online_cpu(cpu) {
		if (cpu != self)
			other = cpu;
	}
	p = kthread_create(sleeper_fn, nullptr, "kbench_sleeper");
	kthread_bind(p, other);
	wake_up_process(p);
	while (p->on_rq || p->state == TASK_RUNNING)
		schedule_timeout_uninterruptible(1);
	set_cpus_allowed_ptr(p, cpu_possible_mask);
	return p;
}
} // namespace

// The other processors idle: the choice scans for an idle one.
KBENCH_SMP(smp_sched_select_cpu, 2)
{
	let_other_cpus_idle();
	task_struct *p = remote_sleeper();
	migrate_disable();
	for (unsigned long i = 0; i < ops; i++) {
		unsigned long flags;
		raw_spin_lock_irqsave(&p->pi_lock, flags);
		select_task_rq_fair(p, task_cpu(p), DOMAIN_BALANCE_WAKE, 0);
		raw_spin_unlock_irqrestore(&p->pi_lock, flags);
	}
	migrate_enable();
}

// Every processor busy with one task: the pass finds nothing to move.
KBENCH_SMP(smp_sched_balance_pass, 2)
{
	keep_other_cpus_busy();
	migrate_disable();
	rq *rq = this_rq();
	for (unsigned long i = 0; i < ops; i++) {
		int continue_balancing = 1;
		rcu_read_lock();
		sched_domain *sd;
		for_each_domain(rq->cpu, sd) {
			if (!(sd->flags & DOMAIN_LOAD_BALANCE) || !continue_balancing)
				break;
			load_balance(rq->cpu, rq, sd, CPU_NOT_IDLE, &continue_balancing);
		}
		rcu_read_unlock();
	}
	migrate_enable();
}
