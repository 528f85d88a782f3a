// Counting semaphores.
#include <korva/errno.h>
#include <korva/sched.h>
#include <korva/sched/wake_q.h>
#include <korva/semaphore.h>

struct semaphore_waiter {
	list_head list;
	task_struct *task;
	bool up;
};

// Waits with sem->lock held; the releaser unlinks the waiter and sets up
// when it hands over a unit.
static int __down_common(semaphore *sem, long state, long timeout)
{
	semaphore_waiter waiter;
	waiter.task = current;
	waiter.up = false;
	list_add_tail(&waiter.list, &sem->wait_list);
	for (;;) {
		if (signal_pending_state(state, current)) {
			list_del(&waiter.list);
			return -EINTR;
		}
		if (unlikely(timeout <= 0)) {
			list_del(&waiter.list);
			return -ETIME;
		}
		__set_current_state(state);
		raw_spin_unlock_irq(&sem->lock);
		if (timeout == MAX_SCHEDULE_TIMEOUT)
			schedule();
		else
			timeout = schedule_timeout(timeout);
		raw_spin_lock_irq(&sem->lock);
		if (waiter.up)
			return 0;
	}
}

static int down_state(semaphore *sem, long state, long timeout = MAX_SCHEDULE_TIMEOUT)
{
	unsigned long flags;
	int ret = 0;
	raw_spin_lock_irqsave(&sem->lock, flags);
	if (likely(sem->count > 0))
		sem->count--;
	else
		ret = __down_common(sem, state, timeout);
	raw_spin_unlock_irqrestore(&sem->lock, flags);
	return ret;
}

void down(semaphore *sem) { down_state(sem, TASK_UNINTERRUPTIBLE); }
int down_interruptible(semaphore *sem) { return down_state(sem, TASK_INTERRUPTIBLE); }
int down_killable(semaphore *sem) { return down_state(sem, TASK_KILLABLE); }

// -ETIME when no unit came within timeout jiffies.
int down_timeout(semaphore *sem, long timeout) { return down_state(sem, TASK_UNINTERRUPTIBLE, timeout); }

int down_trylock(semaphore *sem)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&sem->lock, flags);
	int count = static_cast<int>(sem->count) - 1;
	if (likely(count >= 0))
		sem->count = static_cast<unsigned int>(count);
	raw_spin_unlock_irqrestore(&sem->lock, flags);
	return count < 0;
}

void up(semaphore *sem)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&sem->lock, flags);
	if (likely(list_empty(&sem->wait_list))) {
		sem->count++;
	} else {
		semaphore_waiter *waiter = list_first_entry(&sem->wait_list, &semaphore_waiter::list);
		list_del(&waiter->list);
		waiter->up = true;
		wake_up_process(waiter->task);
	}
	raw_spin_unlock_irqrestore(&sem->lock, flags);
}
