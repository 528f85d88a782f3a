// Host test support: the scheduler services the sleeping locks call, for
// host threads standing in for tasks. A task that waits parks its thread
// (through the hooks of sched_host.cpp) until a wake-up makes it runnable;
// the wake-up rules (saved state, lock-sleeper wake-ups, wake queues) are
// those of kernel/sched/core.cpp.
#include <asm/processor.h>
#include <korva/kernel.h>
#include <korva/sched.h>
#include <korva/sched/wake_q.h>
#include <korva/spinlock.h>

void host_task_block(task_struct *p);
void host_task_unblock(task_struct *p);

static long task_state(const task_struct *p) { return __atomic_load_n(&p->state, __ATOMIC_RELAXED); }

void __set_current_state(long state) { __atomic_store_n(&current->state, state, __ATOMIC_RELAXED); }
void set_current_state(long state) { __atomic_store_n(&current->state, state, __ATOMIC_SEQ_CST); }

void schedule(void)
{
	task_struct *p = current;
	if (__atomic_load_n(&p->state, __ATOMIC_ACQUIRE) != TASK_RUNNING)
		host_task_block(p);
}

// Under pi_lock: a task whose state is not in the mask may still be waiting
// for a sleeping spinlock with its earlier state kept in saved_state; a
// normal wake-up aimed at that earlier state marks it running there, so it
// is not lost, and does not end the lock wait.
int try_to_wake_up(task_struct *p, unsigned int state_mask, int wake_flags)
{
	int success = 0;
	unsigned long flags;
	raw_spin_lock_irqsave(&p->pi_lock, flags);
	long state = task_state(p);
	if (!(state & state_mask)) {
		if (!(wake_flags & WF_LOCK_SLEEPER) && (p->saved_state & state_mask)) {
			p->saved_state = TASK_RUNNING;
			success = 1;
		}
	} else {
		if (!(wake_flags & WF_LOCK_SLEEPER))
			p->saved_state = TASK_RUNNING;
		__atomic_store_n(&p->state, TASK_RUNNING, __ATOMIC_RELEASE);
		host_task_unblock(p);
		success = 1;
	}
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
	return success;
}

int wake_up_process(task_struct *p) { return try_to_wake_up(p, TASK_NORMAL, 0); }
int wake_up_state(task_struct *p, unsigned int state) { return try_to_wake_up(p, state, 0); }
int wake_up_lock_sleeper(task_struct *p) { return try_to_wake_up(p, TASK_UNINTERRUPTIBLE, WF_LOCK_SLEEPER); }

void rt_mutex_setprio(task_struct *p, task_struct *pi_task)
{
	int prio = p->normal_prio;
	if (pi_task) {
		int donor = __atomic_load_n(&pi_task->prio, __ATOMIC_RELAXED);
		if (donor < prio)
			prio = donor;
	}
	p->pi_top_task = pi_task;
	__atomic_store_n(&p->prio, prio, __ATOMIC_RELAXED);
}

void migrate_disable(void) { current->migrate_disable++; }
void migrate_enable(void) { current->migrate_disable--; }

void __wake_q_add(wake_q_head *head, task_struct *task, bool sleeper)
{
	wake_q_node *node = sleeper ? &task->wake_q_sleeper : &task->wake_q;
	wake_q_node *expected = nullptr;
	// A task already on such a queue will be woken by that queue's owner.
	if (!__atomic_compare_exchange_n(&node->next, &expected, WAKE_Q_TAIL, false, __ATOMIC_SEQ_CST,
					 __ATOMIC_RELAXED))
		return;
	__atomic_store_n(head->lastp, node, __ATOMIC_RELAXED);
	head->lastp = &node->next;
}

void __wake_up_q(wake_q_head *head, bool sleeper)
{
	wake_q_node *node = head->first;
	while (node != WAKE_Q_TAIL) {
		task_struct *task = sleeper ? container_of(node, task_struct, wake_q_sleeper)
					    : container_of(node, task_struct, wake_q);
		node = __atomic_load_n(&node->next, __ATOMIC_RELAXED);
		__atomic_store_n(sleeper ? &task->wake_q_sleeper.next : &task->wake_q.next, nullptr,
				 __ATOMIC_SEQ_CST);
		if (sleeper)
			wake_up_lock_sleeper(task);
		else
			wake_up_process(task);
	}
	wake_q_init(head);
}

// Host tasks live as long as their test: references are only counted.
void put_task_struct(task_struct *p) { atomic_dec(&p->usage); }

// Host tasks are never queued on a run queue.
void sched_stand_in_init(task_struct *p) { p->pinned_on_cpu = -1; }

// Host threads have no timers: a timed sleep parks until a wake-up and
// reports the whole timeout spent. Weak, so a real one takes over.
__attribute__((weak)) long schedule_timeout(long)
{
	schedule();
	return 0;
}
