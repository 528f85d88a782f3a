// INTERIM (docs/interim.md): sleeping with a timeout counts scheduler ticks
// on one list until the timer wheel exists; the tick (driven by tests
// until the timer interrupt exists) fires the expired sleeps.
#include "sched.h"

namespace {
struct timeout_interim {
	list_head node;
	task_struct *task;
	unsigned long expires;
};
LIST_HEAD(timeouts);
DEFINE_RAW_SPINLOCK(timeouts_lock);
unsigned long ticks_interim;
} // namespace

long schedule_timeout(long timeout)
{
	if (timeout == MAX_SCHEDULE_TIMEOUT) {
		schedule();
		return timeout;
	}
	if (timeout < 0) {
		printk(KERN_ERR "schedule_timeout: wrong timeout value %lx\n", static_cast<unsigned long>(timeout));
		__set_current_state(TASK_RUNNING);
		return 0;
	}
	timeout_interim t;
	unsigned long flags;
	raw_spin_lock_irqsave(&timeouts_lock, flags);
	t.task = current;
	t.expires = ticks_interim + static_cast<unsigned long>(timeout);
	list_add_tail(&t.node, &timeouts);
	raw_spin_unlock_irqrestore(&timeouts_lock, flags);
	schedule();
	raw_spin_lock_irqsave(&timeouts_lock, flags);
	if (!list_empty(&t.node))
		list_del_init(&t.node);
	long left = static_cast<long>(t.expires - ticks_interim);
	raw_spin_unlock_irqrestore(&timeouts_lock, flags);
	return left < 0 ? 0 : left;
}

long schedule_timeout_uninterruptible(long timeout)
{
	__set_current_state(TASK_UNINTERRUPTIBLE);
	return schedule_timeout(timeout);
}

void timeouts_tick_interim(void)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&timeouts_lock, flags);
	ticks_interim++;
	for (timeout_interim *t : list_entries(&timeouts, &timeout_interim::node)) {
		if (static_cast<long>(ticks_interim - t->expires) >= 0) {
			list_del_init(&t->node);
			wake_up_process(t->task);
		}
	}
	raw_spin_unlock_irqrestore(&timeouts_lock, flags);
}
