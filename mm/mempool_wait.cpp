// A memory-pool allocation that may sleep waits here for an element to be
// given back.
#include <korva/mempool.h>
#include <korva/sched.h>

void mempool_wait(mempool_t *pool, unsigned long *irq_flags, long timeout)
{
	DEFINE_WAIT(wait);
	prepare_to_wait(&pool->wait, &wait, TASK_UNINTERRUPTIBLE);
	spin_unlock_irqrestore(&pool->lock, *irq_flags);
	schedule_timeout(timeout);
	finish_wait(&pool->wait, &wait);
}

void mempool_wake(mempool_t *pool)
{
	if (wq_has_sleeper(&pool->wait))
		wake_up(&pool->wait);
}
