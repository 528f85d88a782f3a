// Simple work: one "kswork" thread, created by the first user and stopped
// by the last, runs queued events in order. An event's pending bit is
// cleared just before its callback runs, so it may be queued again from
// the callback itself and then runs once more.
#include <korva/bug.h>
#include <korva/kthread.h>
#include <korva/mutex.h>
#include <korva/slab.h>
#include <korva/swait.h>
#include <korva/swork.h>

struct sworker {
	list_head events;
	swait_queue_head wq;
	raw_spinlock_t lock;
	task_struct *task;
	int refs;
};

static sworker *glob_worker;
static DEFINE_MUTEX(worker_mutex);

static bool swork_readable(sworker *worker)
{
	if (kthread_should_stop())
		return true;
	raw_spin_lock_irq(&worker->lock);
	bool r = !list_empty(&worker->events);
	raw_spin_unlock_irq(&worker->lock);
	return r;
}

static int swork_kthread(void *arg)
{
	auto *worker = static_cast<sworker *>(arg);
	for (;;) {
		swait_queue wait;
		INIT_LIST_HEAD(&wait.task_list);
		for (;;) {
			prepare_to_swait_event(&worker->wq, &wait, TASK_INTERRUPTIBLE);
			if (swork_readable(worker))
				break;
			schedule();
		}
		finish_swait(&worker->wq, &wait);
		if (kthread_should_stop())
			break;
		raw_spin_lock_irq(&worker->lock);
		while (!list_empty(&worker->events)) {
			auto *sev = list_first_entry(&worker->events, &swork_event::item);
			list_del(&sev->item);
			raw_spin_unlock_irq(&worker->lock);
			WARN_ON_ONCE(!test_and_clear_bit(SWORK_EVENT_PENDING, &sev->flags));
			sev->func(sev);
			raw_spin_lock_irq(&worker->lock);
		}
		raw_spin_unlock_irq(&worker->lock);
	}
	return 0;
}

static sworker *swork_create(void)
{
	auto *worker = static_cast<sworker *>(kzalloc(sizeof(sworker), GFP_KERNEL));
	if (!worker)
		return nullptr;
	INIT_LIST_HEAD(&worker->events);
	raw_spin_lock_init(&worker->lock);
	init_swait_queue_head(&worker->wq);
	worker->task = kthread_run(swork_kthread, worker, "kswork");
	if (IS_ERR(worker->task)) {
		kfree(worker);
		return nullptr;
	}
	return worker;
}

static void swork_destroy(sworker *worker)
{
	kthread_stop(worker->task);
	WARN_ON(!list_empty(&worker->events));
	kfree(worker);
}

int swork_get(void)
{
	mutex_lock(&worker_mutex);
	if (!glob_worker) {
		sworker *worker = swork_create();
		if (!worker) {
			mutex_unlock(&worker_mutex);
			return -12;
		}
		glob_worker = worker;
	}
	glob_worker->refs++;
	mutex_unlock(&worker_mutex);
	return 0;
}

void swork_put(void)
{
	mutex_lock(&worker_mutex);
	glob_worker->refs--;
	if (glob_worker->refs > 0) {
		mutex_unlock(&worker_mutex);
		return;
	}
	swork_destroy(glob_worker);
	glob_worker = nullptr;
	mutex_unlock(&worker_mutex);
}

bool swork_queue(swork_event *sev)
{
	if (test_and_set_bit(SWORK_EVENT_PENDING, &sev->flags))
		return false;
	unsigned long flags;
	raw_spin_lock_irqsave(&glob_worker->lock, flags);
	list_add_tail(&sev->item, &glob_worker->events);
	raw_spin_unlock_irqrestore(&glob_worker->lock, flags);
	swake_up_one(&glob_worker->wq);
	return true;
}
