// Affinity-change notifiers: a registrant is told of every change of an
// interrupt's affinity from the system work queue, never under the
// descriptor lock; references keep the notifier alive while a run is
// queued.
#include "internals.h"
#include <korva/errno.h>
#include <korva/interrupt.h>
#include <korva/mutex.h>
#include <korva/workqueue.h>

static void irq_affinity_notify_work(work_struct *work)
{
	irq_affinity_notify *notify = container_of(work, irq_affinity_notify, work);
	irq_desc *desc = irq_to_desc(notify->irq);
	if (desc) {
		static cpumask copy;
		static DEFINE_MUTEX(copy_mutex);
		// One shared buffer: the masks are too large for the stack.
		mutex_lock(&copy_mutex);
		unsigned long flags;
		raw_spin_lock_irqsave(&desc->lock, flags);
		if (irqd_test(&desc->irq_data, IRQD_SETAFFINITY_PENDING))
			cpumask_copy(&copy, &desc->pending_mask);
		else
			cpumask_copy(&copy, &desc->irq_common_data.affinity);
		raw_spin_unlock_irqrestore(&desc->lock, flags);
		notify->notify(notify, &copy);
		mutex_unlock(&copy_mutex);
	}
	kref_put(&notify->kref, notify->release);
}

// Called with the descriptor lock held after an affinity change. The
// registration holds a reference, so a failed queueing never drops the
// last one here.
void irq_affinity_notify_schedule(irq_desc *desc)
{
	irq_affinity_notify *notify = desc->affinity_notify;
	kref_get(&notify->kref);
	if (!schedule_work(&notify->work))
		kref_put(&notify->kref, notify->release);
}

int irq_set_affinity_notifier(unsigned int irq, irq_affinity_notify *notify)
{
	irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return -EINVAL;
	if (notify) {
		notify->irq = irq;
		kref_init(&notify->kref);
		INIT_WORK(&notify->work, irq_affinity_notify_work);
	}
	unsigned long flags;
	raw_spin_lock_irqsave(&desc->lock, flags);
	irq_affinity_notify *old = desc->affinity_notify;
	desc->affinity_notify = notify;
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	if (old) {
		if (cancel_work_sync(&old->work))
			kref_put(&old->kref, old->release);
		kref_put(&old->kref, old->release);
	}
	return 0;
}
