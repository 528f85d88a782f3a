// Simple wait queues.
#include <korva/swait.h>
#include "sched.h"

void swake_up_locked(swait_queue_head *q)
{
	if (list_empty(&q->task_list))
		return;
	swait_queue *curr = list_first_entry(&q->task_list, &swait_queue::task_list);
	wake_up_process(curr->task);
	list_del_init(&curr->task_list);
}

void swake_up_all_locked(swait_queue_head *q)
{
	int wakes = 0;
	while (!list_empty(&q->task_list)) {
		swait_queue *curr = list_first_entry(&q->task_list, &swait_queue::task_list);
		wake_up_process(curr->task);
		list_del_init(&curr->task_list);
		wakes++;
	}
	// Every wake-up here lengthens one hold of a raw lock.
	WARN(wakes > 2, "complete_all() with %d waiters\n", wakes);
}

void swake_up_one(swait_queue_head *q)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&q->lock, flags);
	swake_up_locked(q);
	raw_spin_unlock_irqrestore(&q->lock, flags);
}

// One wake-up per lock hold, so that the time under the raw lock stays
// bounded however many wait.
void swake_up_all(swait_queue_head *q)
{
	LIST_HEAD(tmp);
	WARN_ON(irqs_disabled());
	raw_spin_lock_irq(&q->lock);
	list_splice_init(&q->task_list, &tmp);
	while (!list_empty(&tmp)) {
		swait_queue *curr = list_first_entry(&tmp, &swait_queue::task_list);
		wake_up_state(curr->task, TASK_NORMAL);
		list_del_init(&curr->task_list);
		if (list_empty(&tmp))
			break;
		raw_spin_unlock_irq(&q->lock);
		raw_spin_lock_irq(&q->lock);
	}
	raw_spin_unlock_irq(&q->lock);
}

void __prepare_to_swait(swait_queue_head *q, swait_queue *wait)
{
	wait->task = current;
	if (list_empty(&wait->task_list))
		list_add_tail(&wait->task_list, &q->task_list);
}

void prepare_to_swait_exclusive(swait_queue_head *q, swait_queue *wait, int state)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&q->lock, flags);
	__prepare_to_swait(q, wait);
	set_current_state(state);
	raw_spin_unlock_irqrestore(&q->lock, flags);
}

long prepare_to_swait_event(swait_queue_head *q, swait_queue *wait, int state)
{
	unsigned long flags;
	long ret = 0;
	raw_spin_lock_irqsave(&q->lock, flags);
	if (unlikely(signal_pending_state(state, current))) {
		list_del_init(&wait->task_list);
		ret = -512;
	} else {
		__prepare_to_swait(q, wait);
		set_current_state(state);
	}
	raw_spin_unlock_irqrestore(&q->lock, flags);
	return ret;
}

void __finish_swait(swait_queue_head *, swait_queue *wait)
{
	__set_current_state(TASK_RUNNING);
	if (!list_empty(&wait->task_list))
		list_del_init(&wait->task_list);
}

void finish_swait(swait_queue_head *q, swait_queue *wait)
{
	__set_current_state(TASK_RUNNING);
	list_head *next = READ_ONCE(wait->task_list.next);
	if (!(next == &wait->task_list && next == READ_ONCE(wait->task_list.prev))) {
		unsigned long flags;
		raw_spin_lock_irqsave(&q->lock, flags);
		list_del_init(&wait->task_list);
		raw_spin_unlock_irqrestore(&q->lock, flags);
	}
}
