// Completions on simple wait queues.
#include <korva/completion.h>
#include "sched.h"

constexpr unsigned UINT_ALL = ~0u;

void complete(completion *x)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&x->wait.lock, flags);
	if (x->done != UINT_ALL)
		x->done++;
	swake_up_locked(&x->wait);
	raw_spin_unlock_irqrestore(&x->wait.lock, flags);
}

void complete_all(completion *x)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&x->wait.lock, flags);
	x->done = UINT_ALL;
	swake_up_all_locked(&x->wait);
	raw_spin_unlock_irqrestore(&x->wait.lock, flags);
}

static long do_wait_for_common(completion *x, long (*action)(long), long timeout, int state)
{
	if (!x->done) {
		swait_queue wait;
		wait.task = current;
		INIT_LIST_HEAD(&wait.task_list);
		do {
			if (signal_pending_state(state, current)) {
				timeout = -512;
				break;
			}
			__prepare_to_swait(&x->wait, &wait);
			__set_current_state(state);
			raw_spin_unlock_irq(&x->wait.lock);
			timeout = action(timeout);
			raw_spin_lock_irq(&x->wait.lock);
		} while (!x->done && timeout);
		__finish_swait(&x->wait, &wait);
		if (!x->done)
			return timeout;
	}
	if (x->done != UINT_ALL)
		x->done--;
	// The completion came exactly as the time ran out: it still counts.
	return timeout ?: 1;
}

static long wait_for_common(completion *x, long timeout, int state)
{
	raw_spin_lock_irq(&x->wait.lock);
	timeout = do_wait_for_common(x, schedule_timeout, timeout, state);
	raw_spin_unlock_irq(&x->wait.lock);
	return timeout;
}

static long wait_for_common_io(completion *x, long timeout, int state)
{
	raw_spin_lock_irq(&x->wait.lock);
	timeout = do_wait_for_common(x, io_schedule_timeout, timeout, state);
	raw_spin_unlock_irq(&x->wait.lock);
	return timeout;
}

void wait_for_completion(completion *x) { wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE); }

unsigned long wait_for_completion_timeout(completion *x, unsigned long timeout)
{
	return static_cast<unsigned long>(wait_for_common(x, static_cast<long>(timeout), TASK_UNINTERRUPTIBLE));
}

void wait_for_completion_io(completion *x) { wait_for_common_io(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE); }

unsigned long wait_for_completion_io_timeout(completion *x, unsigned long timeout)
{
	return static_cast<unsigned long>(wait_for_common_io(x, static_cast<long>(timeout), TASK_UNINTERRUPTIBLE));
}

int wait_for_completion_interruptible(completion *x)
{
	long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE);
	return t == -512 ? -512 : 0;
}

long wait_for_completion_interruptible_timeout(completion *x, unsigned long timeout)
{
	return wait_for_common(x, static_cast<long>(timeout), TASK_INTERRUPTIBLE);
}

int wait_for_completion_killable(completion *x)
{
	long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_KILLABLE);
	return t == -512 ? -512 : 0;
}

long wait_for_completion_killable_timeout(completion *x, unsigned long timeout)
{
	return wait_for_common(x, static_cast<long>(timeout), TASK_KILLABLE);
}

bool try_wait_for_completion(completion *x)
{
	if (!READ_ONCE(x->done))
		return false;
	unsigned long flags;
	bool ret = true;
	raw_spin_lock_irqsave(&x->wait.lock, flags);
	if (!x->done)
		ret = false;
	else if (x->done != UINT_ALL)
		x->done--;
	raw_spin_unlock_irqrestore(&x->wait.lock, flags);
	return ret;
}

bool completion_done(completion *x)
{
	if (!READ_ONCE(x->done))
		return false;
	unsigned long flags;
	raw_spin_lock_irqsave(&x->wait.lock, flags);
	raw_spin_unlock_irqrestore(&x->wait.lock, flags);
	return true;
}
