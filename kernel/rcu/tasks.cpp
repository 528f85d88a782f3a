// Tasks RCU: a grace period ends once every task that was runnable at its
// start has switched voluntarily, entered user mode or idle, or left the
// run queue. One thread, "rcu_tasks_kthread", batches the callbacks.
#define MODULE_PARAM_PREFIX "rcupdate."
#include <korva/bug.h>
#include <korva/completion.h>
#include <korva/init.h>
#include <korva/interrupt.h>
#include <korva/jiffies.h>
#include <korva/kthread.h>
#include <korva/moduleparam.h>
#include <korva/printk.h>
#include <korva/rcupdate.h>
#include <korva/sched.h>
#include <korva/sched/task.h>
#include <korva/sched/isolation.h>
#include <korva/tick_nohz_full.h>
#include <korva/srcu.h>
#include <korva/wait.h>

#include "tree.h"

void rcu_request_urgent_qs_task(task_struct *t);

static rcu_head *rcu_tasks_cbs_head;
static rcu_head **rcu_tasks_cbs_tail = &rcu_tasks_cbs_head;
static DEFINE_RAW_SPINLOCK(rcu_tasks_cbs_lock);
static DECLARE_WAIT_QUEUE_HEAD(rcu_tasks_cbs_wq);
static task_struct *rcu_tasks_kthread_ptr;
int rcu_task_stall_timeout = 150000;
// Exiting tasks hold a read lock here from before they leave the task
// list until their final preemption-disabled stretch.
DEFINE_STATIC_SRCU(tasks_rcu_exit_srcu);

void exit_tasks_rcu_start(void)
{
	preempt_disable();
	current->rcu_tasks_idx = static_cast<u8>(__srcu_read_lock(&tasks_rcu_exit_srcu));
	preempt_enable();
}

void exit_tasks_rcu_finish(void)
{
	preempt_disable();
	__srcu_read_unlock(&tasks_rcu_exit_srcu, current->rcu_tasks_idx);
	preempt_enable();
}
module_param(rcu_task_stall_timeout, int, 0644);

void call_rcu_tasks(rcu_head *rhp, rcu_callback_t func)
{
	rhp->next = nullptr;
	rhp->func = func;
	unsigned long flags;
	raw_spin_lock_irqsave(&rcu_tasks_cbs_lock, flags);
	bool needwake = !rcu_tasks_cbs_head;
	*rcu_tasks_cbs_tail = rhp;
	rcu_tasks_cbs_tail = &rhp->next;
	raw_spin_unlock_irqrestore(&rcu_tasks_cbs_lock, flags);
	if (needwake && READ_ONCE(rcu_tasks_kthread_ptr))
		wake_up(&rcu_tasks_cbs_wq);
}

namespace {
struct tasks_waiter {
	rcu_head head;
	struct completion done;
};
void tasks_wakeme(rcu_head *head) { complete(&container_of(head, tasks_waiter, head)->done); }
} // namespace

void synchronize_rcu_tasks(void)
{
	tasks_waiter w;
	init_completion(&w.done);
	call_rcu_tasks(&w.head, tasks_wakeme);
	wait_for_completion(&w.done);
}

void rcu_barrier_tasks(void) { synchronize_rcu_tasks(); }

static void check_holdout_task(task_struct *t, bool needreport, bool *firstreport)
{
	if (!READ_ONCE(t->rcu_tasks_holdout) || t->rcu_tasks_nvcsw != READ_ONCE(t->nvcsw) || !READ_ONCE(t->on_rq) ||
	    (!is_idle_task(t) && READ_ONCE(t->rcu_tasks_idle_cpu) >= 0)) {
		WRITE_ONCE(t->rcu_tasks_holdout, 0);
		list_del_init(&t->rcu_tasks_holdout_list);
		put_task_struct(t);
		return;
	}
	rcu_request_urgent_qs_task(t);
	if (!needreport)
		return;
	if (*firstreport) {
		printk(KERN_ERR "INFO: rcu_tasks detected stalls on tasks:\n");
		*firstreport = false;
	}
	printk(KERN_ALERT "%p: %c%c nvcsw: %lu/%lu holdout: %d idle_cpu: %d/%d\n", t, is_idle_task(t) ? 'I' : '.',
	       tick_nohz_full_cpu(task_cpu(t)) ? 'N' : '.',
	       t->rcu_tasks_nvcsw, t->nvcsw, t->rcu_tasks_holdout, t->rcu_tasks_idle_cpu, task_cpu(t));
	sched_show_task(t);
}

static int rcu_tasks_kthread(void *)
{
	housekeeping_affine(current, HK_FLAG_RCU);
	for (;;) {
		unsigned long flags;
		raw_spin_lock_irqsave(&rcu_tasks_cbs_lock, flags);
		rcu_head *list = rcu_tasks_cbs_head;
		rcu_tasks_cbs_head = nullptr;
		rcu_tasks_cbs_tail = &rcu_tasks_cbs_head;
		raw_spin_unlock_irqrestore(&rcu_tasks_cbs_lock, flags);
		if (!list) {
			wait_event_interruptible(rcu_tasks_cbs_wq, READ_ONCE(rcu_tasks_cbs_head));
			if (!READ_ONCE(rcu_tasks_cbs_head)) {
				set_current_state(TASK_INTERRUPTIBLE);
				schedule_timeout(HZ / 10);
			}
			continue;
		}

		synchronize_sched();
		LIST_HEAD(holdouts);
		rcu_read_lock();
		task_struct *g, *t;
		for_each_process_thread(g, t) {
			if (t != current && READ_ONCE(t->on_rq) && !is_idle_task(t)) {
				get_task_struct(t);
				t->rcu_tasks_nvcsw = READ_ONCE(t->nvcsw);
				WRITE_ONCE(t->rcu_tasks_holdout, 1);
				list_add(&t->rcu_tasks_holdout_list, &holdouts);
			}
		}
		rcu_read_unlock();
		synchronize_srcu(&tasks_rcu_exit_srcu);

		unsigned long lastreport = jiffies;
		int fract = 10;
		while (!list_empty(&holdouts)) {
			set_current_state(TASK_INTERRUPTIBLE);
			schedule_timeout(static_cast<long>(HZ) / fract);
			if (fract > 1)
				fract--;
			int rtst = READ_ONCE(rcu_task_stall_timeout);
			bool needreport = rtst > 0 && time_after(jiffies, lastreport + static_cast<unsigned long>(rtst));
			if (needreport)
				lastreport = jiffies;
			bool firstreport = true;
			list_head *pos, *n;
			for (pos = holdouts.next, n = pos->next; pos != &holdouts; pos = n, n = pos->next) {
				task_struct *t = container_of(pos, task_struct, rcu_tasks_holdout_list);
				check_holdout_task(t, needreport, &firstreport);
			}
		}
		synchronize_sched();

		while (list) {
			rcu_head *next = list->next;
			local_bh_disable();
			list->func(list);
			local_bh_enable();
			list = next;
		}
		schedule_timeout_uninterruptible(HZ / 10);
	}
	return 0;
}

static int __init rcu_spawn_tasks_kthread(void)
{
	task_struct *t = kthread_run(rcu_tasks_kthread, nullptr, "rcu_tasks_kthread");
	BUG_ON(IS_ERR(t));
	smp_mb();
	WRITE_ONCE(rcu_tasks_kthread_ptr, t);
	return 0;
}
core_initcall(rcu_spawn_tasks_kthread);
