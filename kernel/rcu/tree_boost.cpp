// Priority boosting: one "rcub/%d" thread per leaf lends its real-time
// priority to readers preempted inside read-side sections that hold up a
// grace period, through an rt_mutex set up as owned by the reader.
#include <korva/bug.h>
#include <korva/cpumask.h>
#include <korva/jiffies.h>
#include <korva/kthread.h>
#include <korva/mutex.h>
#include <korva/sched.h>
#include <korva/sched_attr.h>

#include "tree.h"

constexpr unsigned long RCU_BOOST_DELAY_JIFFIES = 125; // 500 ms

constexpr unsigned int RCU_KTHREAD_RUNNING = 1;
constexpr unsigned int RCU_KTHREAD_WAITING = 2;
constexpr unsigned int RCU_KTHREAD_YIELDING = 4;

static void rcu_wake_cond(task_struct *t, unsigned int status)
{
	if (status != RCU_KTHREAD_YIELDING || is_idle_task(current))
		wake_up_process(t);
}

void rcu_preempt_boost_start_gp(rcu_node *rnp) { rnp->boost_time = jiffies + RCU_BOOST_DELAY_JIFFIES; }

void rcu_initiate_boost(rcu_node *rnp, unsigned long flags)
{
	if (!rcu_preempt_blocked_readers_cgp(rnp) && rnp->exp_tasks == nullptr) {
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
		return;
	}
	if (rnp->exp_tasks != nullptr || (rnp->gp_tasks != nullptr && rnp->boost_tasks == nullptr &&
					  rnp->qsmask == 0 && ULONG_CMP_GE(jiffies, rnp->boost_time))) {
		if (rnp->exp_tasks == nullptr)
			rnp->boost_tasks = rnp->gp_tasks;
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
		task_struct *t = rnp->boost_kthread_task;
		if (t)
			rcu_wake_cond(t, rnp->boost_kthread_status);
	} else {
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	}
}

static bool rcu_boost(rcu_node *rnp)
{
	if (READ_ONCE(rnp->exp_tasks) == nullptr && READ_ONCE(rnp->boost_tasks) == nullptr)
		return false;
	unsigned long flags;
	raw_spin_lock_irqsave_rcu_node(rnp, flags);
	if (rnp->exp_tasks == nullptr && rnp->boost_tasks == nullptr) {
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
		return false;
	}
	list_head *tb = rnp->exp_tasks ? rnp->exp_tasks : rnp->boost_tasks;
	task_struct *t = container_of(tb, task_struct, rcu_node_entry);
	rt_mutex_init_proxy_locked(&rnp->boost_mtx, t);
	raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	rt_mutex_lock(&rnp->boost_mtx);
	rt_mutex_unlock(&rnp->boost_mtx);
	return READ_ONCE(rnp->exp_tasks) != nullptr || READ_ONCE(rnp->boost_tasks) != nullptr;
}

static int rcu_boost_kthread(void *arg)
{
	rcu_node *rnp = static_cast<rcu_node *>(arg);
	int spincnt = 0;
	trace_rcu_utilization("Start boost kthread@init");
	for (;;) {
		WRITE_ONCE(rnp->boost_kthread_status, RCU_KTHREAD_WAITING);
		trace_rcu_utilization("End boost kthread@rcu_wait");
		for (;;) {
			set_current_state(TASK_INTERRUPTIBLE);
			if (READ_ONCE(rnp->boost_tasks) || READ_ONCE(rnp->exp_tasks))
				break;
			schedule();
		}
		__set_current_state(TASK_RUNNING);
		trace_rcu_utilization("Start boost kthread@rcu_wait");
		WRITE_ONCE(rnp->boost_kthread_status, RCU_KTHREAD_RUNNING);
		bool more2boost = rcu_boost(rnp);
		spincnt = more2boost ? spincnt + 1 : 0;
		if (spincnt > 10) {
			WRITE_ONCE(rnp->boost_kthread_status, RCU_KTHREAD_YIELDING);
			trace_rcu_utilization("End boost kthread@rcu_yield");
			set_current_state(TASK_INTERRUPTIBLE);
			schedule_timeout(2);
			trace_rcu_utilization("Start boost kthread@rcu_yield");
			spincnt = 0;
		}
	}
	trace_rcu_utilization("End boost kthread@notreached");
	return 0;
}

void rcu_spawn_one_boost_kthread(rcu_state *rsp, rcu_node *rnp)
{
	if (rsp != &rcu_preempt_state || !rcu_scheduler_fully_active || READ_ONCE(rnp->qsmaskinitnext) == 0)
		return;
	rsp->boost = 1;
	if (rnp->boost_kthread_task)
		return;
	int rnp_index = static_cast<int>(rnp - &rsp->node[0]);
	task_struct *t = kthread_create(rcu_boost_kthread, rnp, "rcub/%d", rnp_index);
	if (IS_ERR(t))
		return;
	unsigned long flags;
	raw_spin_lock_irqsave_rcu_node(rnp, flags);
	rnp->boost_kthread_task = t;
	raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	sched_param sp = {};
	sp.sched_priority = kthread_prio;
	sched_setscheduler_nocheck(t, SCHED_FIFO, &sp);
	wake_up_process(t);
}

void rcu_boost_kthread_setaffinity(rcu_node *rnp, int outgoingcpu)
{
	task_struct *t = rnp->boost_kthread_task;
	if (!t)
		return;
	static cpumask cm;
	static DEFINE_MUTEX(cm_mutex);
	mutex_lock(&cm_mutex);
	cpumask_clear(&cm);
	unsigned long mask = rcu_rnp_online_cpus(rnp);
	int cpu;
	for_each_leaf_node_possible_cpu(rnp, cpu) {
		if ((mask & leaf_node_cpu_bit(rnp, cpu)) && cpu != outgoingcpu)
			cpumask_set_cpu(static_cast<unsigned int>(cpu), &cm);
	}
	if (cpumask_weight(&cm) == 0)
		cpumask_copy(&cm, cpu_possible_mask);
	set_cpus_allowed_ptr(t, &cm);
	mutex_unlock(&cm_mutex);
}

void rcu_spawn_boost_kthreads(void)
{
	rcu_node *rnp;
	rcu_for_each_leaf_node(&rcu_preempt_state, rnp)
		rcu_spawn_one_boost_kthread(&rcu_preempt_state, rnp);
}
