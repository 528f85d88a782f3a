// Callbacks of no-callback CPUs ("rcu_nocbs=1-3" on four CPUs): the CPUs'
// own lists stay disabled, callbacks queued there run in the CPU's "rcuo"
// thread of the flavour after a grace period, barriers wait for them, and
// the threads form groups of the default stride.
#include <asm/processor.h>
#include <korva/cpumask.h>
#include <korva/jiffies.h>
#include <korva/ktest.h>
#include <korva/kthread.h>
#include <korva/rcupdate.h>
#include <korva/sched.h>
#include <korva/smp.h>
#include <korva/sprintf.h>
#include <korva/string.h>

#include "../rcu/tree.h"

namespace {

bool nocb_cpus_present(void)
{
	unsigned int cpu;
	for_each_online_cpu(cpu)
		if (rcu_is_nocb_cpu(static_cast<int>(cpu)))
			return true;
	return false;
}

struct nocb_probe {
	rcu_head head;
	int queued_on;
	task_struct *ran_in;
	volatile int done;
};

void probe_cb(rcu_head *h)
{
	nocb_probe *p = container_of(h, nocb_probe, head);
	p->ran_in = current;
	WRITE_ONCE(p->done, 1);
}

struct queue_arg {
	nocb_probe *probes;
	bool sched;
	bool irqs_off;
	volatile int queued;
};

int queue_fn(void *arg)
{
	queue_arg *a = static_cast<queue_arg *>(arg);
	nocb_probe *p = &a->probes[smp_processor_id()];
	unsigned long flags = 0;
	if (a->irqs_off)
		local_irq_save(flags);
	p->queued_on = smp_processor_id();
	if (a->sched)
		call_rcu_sched(&p->head, probe_cb);
	else
		call_rcu(&p->head, probe_cb);
	if (a->irqs_off)
		local_irq_restore(flags);
	WRITE_ONCE(a->queued, 1);
	return 0;
}

// Queues one callback from a thread bound to `cpu`.
void queue_on(int cpu, queue_arg *a)
{
	a->queued = 0;
	task_struct *t = kthread_create(queue_fn, a, "rcu_nocb_q");
	kthread_bind(t, static_cast<unsigned int>(cpu));
	wake_up_process(t);
	while (!READ_ONCE(a->queued))
		schedule_timeout_uninterruptible(1);
}

} // namespace

KTEST(rcu_nocb, groups_and_thread_names)
{
	if (!nocb_cpus_present())
		KTEST_SKIP("no no-callback CPUs");
	for_each_rcu_flavor(rsp) {
		unsigned int cpu;
		for_each_online_cpu(cpu) {
			rcu_data *rdp = per_cpu_ptr(rsp->rda, cpu);
			if (!rcu_is_nocb_cpu(static_cast<int>(cpu))) {
				KEXPECT_TRUE(rcu_segcblist_is_enabled(&rdp->cblist));
				KEXPECT_TRUE(rdp->nocb_kthread == nullptr);
				continue;
			}
			KEXPECT_FALSE(rcu_segcblist_is_enabled(&rdp->cblist));
			KASSERT_TRUE(rdp->nocb_kthread != nullptr);
			char want[TASK_COMM_LEN];
			snprintf(want, sizeof(want), "rcuo%c/%u", rsp->abbr, cpu);
			KEXPECT_STREQ(rdp->nocb_kthread->comm, want);
		}
		// rcu_nocbs=1-3 on four CPUs, stride 2: CPU 1 alone, CPU 2 leads 2 and 3.
		if (num_online_cpus() == 4 && rcu_is_nocb_cpu(1) && rcu_is_nocb_cpu(2) && rcu_is_nocb_cpu(3) &&
		    !rcu_is_nocb_cpu(0)) {
			rcu_data *r1 = per_cpu_ptr(rsp->rda, 1), *r2 = per_cpu_ptr(rsp->rda, 2),
				 *r3 = per_cpu_ptr(rsp->rda, 3);
			KEXPECT_EQ(r1->nocb_leader, r1);
			KEXPECT_TRUE(r1->nocb_next_follower == nullptr);
			KEXPECT_EQ(r2->nocb_leader, r2);
			KEXPECT_EQ(r2->nocb_next_follower, r3);
			KEXPECT_EQ(r3->nocb_leader, r2);
			KEXPECT_TRUE(r3->nocb_next_follower == nullptr);
		}
	}
}

// Both flavours, with interrupts on (the leader is woken at once) and off
// (the wake-up is deferred to the one-jiffy timer or the next idle entry).
KTEST(rcu_nocb, callbacks_run_in_rcuo_threads)
{
	if (!nocb_cpus_present())
		KTEST_SKIP("no no-callback CPUs");
	static nocb_probe probes[NR_CPUS > 64 ? 64 : NR_CPUS];
	for (int mode = 0; mode < 4; mode++) {
		queue_arg a = {probes, (mode & 1) != 0, (mode & 2) != 0, 0};
		memset(probes, 0, sizeof(probes));
		unsigned int cpu;
		for_each_online_cpu(cpu)
			if (cpu < 64)
				queue_on(static_cast<int>(cpu), &a);
		unsigned long end = jiffies + 20 * HZ;
		for_each_online_cpu(cpu) {
			if (cpu >= 64)
				continue;
			while (!READ_ONCE(probes[cpu].done) && time_before(jiffies, end))
				schedule_timeout_uninterruptible(1);
			KEXPECT_TRUE(probes[cpu].done);
			if (!probes[cpu].done)
				continue;
			rcu_state *rsp = a.sched ? &rcu_sched_state : &rcu_preempt_state;
			rcu_data *rdp = per_cpu_ptr(rsp->rda, static_cast<unsigned int>(probes[cpu].queued_on));
			if (rcu_is_nocb_cpu(probes[cpu].queued_on))
				KEXPECT_EQ(probes[cpu].ran_in, rdp->nocb_kthread);
			else
				KEXPECT_NE(strncmp(probes[cpu].ran_in->comm, "rcuo", 4), 0);
		}
		rcu_barrier();
		rcu_barrier_sched();
	}
}

KTEST(rcu_nocb, barrier_waits_for_offloaded_callbacks)
{
	if (!nocb_cpus_present())
		KTEST_SKIP("no no-callback CPUs");
	static nocb_probe probes[64];
	queue_arg a = {probes, false, false, 0};
	memset(probes, 0, sizeof(probes));
	unsigned int cpu;
	for_each_online_cpu(cpu)
		if (cpu < 64 && rcu_is_nocb_cpu(static_cast<int>(cpu)))
			queue_on(static_cast<int>(cpu), &a);
	rcu_barrier();
	for_each_online_cpu(cpu) {
		if (cpu >= 64 || !rcu_is_nocb_cpu(static_cast<int>(cpu)))
			continue;
		KEXPECT_TRUE(probes[cpu].done);
	}
}
