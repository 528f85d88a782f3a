// Task work: a lock-free stack of callbacks per task, taken whole and run
// by the task itself. A marker record closes the stack at exit.
#include <asm/thread_flags.h>
#include <korva/atomic.h>
#include <korva/errno.h>
#include <korva/sched.h>
#include <korva/spinlock.h>
#include <korva/task_work.h>

static callback_head work_exited; // its next is null: the exit marker

int task_work_add(task_struct *task, callback_head *work, bool notify)
{
	callback_head *head = READ_ONCE(task->task_works);
	do {
		if (unlikely(head == &work_exited))
			return -ESRCH;
		work->next = head;
	} while (!__atomic_compare_exchange_n(&task->task_works, &head, work, false, __ATOMIC_SEQ_CST,
					      __ATOMIC_RELAXED));
	if (notify) {
		unsigned long old = __atomic_fetch_or(&task->thread_info.flags, 1ul << TIF_NOTIFY_RESUME,
						      __ATOMIC_SEQ_CST);
		if (!(old & (1ul << TIF_NOTIFY_RESUME)))
			kick_process(task);
	}
	return 0;
}

callback_head *task_work_cancel(task_struct *task, task_work_func_t func)
{
	callback_head **pprev = &task->task_works;
	callback_head *work;
	if (likely(!READ_ONCE(task->task_works)))
		return nullptr;
	unsigned long flags;
	raw_spin_lock_irqsave(&task->pi_lock, flags);
	while ((work = READ_ONCE(*pprev))) {
		if (work->func != func) {
			pprev = &work->next;
		} else {
			callback_head *expected = work;
			// A record pushed in front, or the list taken: look again
			// from the same place.
			if (__atomic_compare_exchange_n(pprev, &expected, work->next, false, __ATOMIC_SEQ_CST,
							__ATOMIC_RELAXED))
				break;
		}
	}
	raw_spin_unlock_irqrestore(&task->pi_lock, flags);
	return work;
}

void task_work_run(void)
{
	task_struct *task = current;
	for (;;) {
		callback_head *work = READ_ONCE(task->task_works);
		raw_spin_lock_irq(&task->pi_lock);
		callback_head *head;
		do {
			head = nullptr;
			if (!work) {
				if (task->flags & PF_EXITING)
					head = &work_exited;
				else
					break;
			}
		} while (!__atomic_compare_exchange_n(&task->task_works, &work, head, false, __ATOMIC_SEQ_CST,
						      __ATOMIC_RELAXED));
		raw_spin_unlock_irq(&task->pi_lock);
		if (!work)
			break;
		do {
			callback_head *next = work->next;
			work->func(work);
			work = next;
		} while (work);
	}
}
