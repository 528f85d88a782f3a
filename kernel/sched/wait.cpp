// Wait queues.
#include <korva/wait.h>
#include "sched.h"

void add_wait_queue(wait_queue_head *wq_head, wait_queue_entry *wq_entry)
{
	unsigned long flags;
	wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
	spin_lock_irqsave(&wq_head->lock, flags);
	list_add(&wq_entry->entry, &wq_head->head);
	spin_unlock_irqrestore(&wq_head->lock, flags);
}

void add_wait_queue_exclusive(wait_queue_head *wq_head, wait_queue_entry *wq_entry)
{
	unsigned long flags;
	wq_entry->flags |= WQ_FLAG_EXCLUSIVE;
	spin_lock_irqsave(&wq_head->lock, flags);
	list_add_tail(&wq_entry->entry, &wq_head->head);
	spin_unlock_irqrestore(&wq_head->lock, flags);
}

void remove_wait_queue(wait_queue_head *wq_head, wait_queue_entry *wq_entry)
{
	unsigned long flags;
	spin_lock_irqsave(&wq_head->lock, flags);
	list_del(&wq_entry->entry);
	spin_unlock_irqrestore(&wq_head->lock, flags);
}

// At most one batch of wake functions per lock hold: the walk leaves the
// bookmark before the next entry and the caller comes back for the rest.
static int __wake_up_common(wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, int wake_flags,
			    void *key, wait_queue_entry *bookmark)
{
	wait_queue_entry *curr, *next;
	int cnt = 0;
	if (bookmark && (bookmark->flags & WQ_FLAG_BOOKMARK)) {
		curr = list_next_entry(bookmark, &wait_queue_entry::entry);
		list_del(&bookmark->entry);
		bookmark->flags = 0;
	} else {
		curr = list_first_entry(&wq_head->head, &wait_queue_entry::entry);
	}
	if (&curr->entry == &wq_head->head)
		return nr_exclusive;
	for (next = list_next_entry(curr, &wait_queue_entry::entry); &curr->entry != &wq_head->head;
	     curr = next, next = list_next_entry(next, &wait_queue_entry::entry)) {
		unsigned flags = curr->flags;
		if (flags & WQ_FLAG_BOOKMARK)
			continue;
		int ret = curr->func(curr, mode, wake_flags, key);
		if (ret < 0)
			break;
		if (ret && (flags & WQ_FLAG_EXCLUSIVE) && !--nr_exclusive)
			break;
		if (bookmark && (++cnt > WAITQUEUE_WALK_BREAK_CNT) && (&next->entry != &wq_head->head)) {
			bookmark->flags = WQ_FLAG_BOOKMARK;
			list_add_tail(&bookmark->entry, &next->entry);
			break;
		}
	}
	return nr_exclusive;
}

static void __wake_up_common_lock(wait_queue_head *wq_head, unsigned int mode, int nr_exclusive,
				  int wake_flags, void *key)
{
	wait_queue_entry bookmark;
	bookmark.flags = 0;
	bookmark.private_ = nullptr;
	bookmark.func = nullptr;
	INIT_LIST_HEAD(&bookmark.entry);
	do {
		unsigned long flags;
		spin_lock_irqsave(&wq_head->lock, flags);
		nr_exclusive = __wake_up_common(wq_head, mode, nr_exclusive, wake_flags, key, &bookmark);
		spin_unlock_irqrestore(&wq_head->lock, flags);
	} while (bookmark.flags & WQ_FLAG_BOOKMARK);
}

void __wake_up(wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, void *key)
{
	__wake_up_common_lock(wq_head, mode, nr_exclusive, 0, key);
}

void __wake_up_locked(wait_queue_head *wq_head, unsigned int mode, int nr)
{
	__wake_up_common(wq_head, mode, nr, 0, nullptr, nullptr);
}

void __wake_up_locked_key(wait_queue_head *wq_head, unsigned int mode, void *key)
{
	__wake_up_common(wq_head, mode, 1, 0, key, nullptr);
}

void __wake_up_locked_key_bookmark(wait_queue_head *wq_head, unsigned int mode, void *key,
				   wait_queue_entry *bookmark)
{
	__wake_up_common(wq_head, mode, 1, 0, key, bookmark);
}

void __wake_up_sync_key(wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, void *key)
{
	if (unlikely(!wq_head))
		return;
	int wake_flags = nr_exclusive == 1 ? WF_SYNC : 0;
	__wake_up_common_lock(wq_head, mode, nr_exclusive, wake_flags, key);
}

void __wake_up_sync(wait_queue_head *wq_head, unsigned int mode, int nr_exclusive)
{
	__wake_up_sync_key(wq_head, mode, nr_exclusive, nullptr);
}

void prepare_to_wait(wait_queue_head *wq_head, wait_queue_entry *wq_entry, int state)
{
	unsigned long flags;
	wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
	spin_lock_irqsave(&wq_head->lock, flags);
	if (list_empty(&wq_entry->entry))
		list_add(&wq_entry->entry, &wq_head->head);
	set_current_state(state);
	spin_unlock_irqrestore(&wq_head->lock, flags);
}

void prepare_to_wait_exclusive(wait_queue_head *wq_head, wait_queue_entry *wq_entry, int state)
{
	unsigned long flags;
	wq_entry->flags |= WQ_FLAG_EXCLUSIVE;
	spin_lock_irqsave(&wq_head->lock, flags);
	if (list_empty(&wq_entry->entry))
		list_add_tail(&wq_entry->entry, &wq_head->head);
	set_current_state(state);
	spin_unlock_irqrestore(&wq_head->lock, flags);
}

void init_wait_entry(wait_queue_entry *wq_entry, int flags)
{
	wq_entry->flags = static_cast<unsigned>(flags);
	wq_entry->private_ = current;
	wq_entry->func = autoremove_wake_function;
	INIT_LIST_HEAD(&wq_entry->entry);
}

long prepare_to_wait_event(wait_queue_head *wq_head, wait_queue_entry *wq_entry, int state)
{
	unsigned long flags;
	long ret = 0;
	spin_lock_irqsave(&wq_head->lock, flags);
	if (unlikely(signal_pending_state(state, current))) {
		// An exclusive waiter chosen by a wake-up gives up: it must not
		// stay queued, or the wake-up would be lost to the others.
		list_del_init(&wq_entry->entry);
		ret = -ERESTARTSYS;
	} else {
		if (list_empty(&wq_entry->entry)) {
			if (wq_entry->flags & WQ_FLAG_EXCLUSIVE)
				list_add_tail(&wq_entry->entry, &wq_head->head);
			else
				list_add(&wq_entry->entry, &wq_head->head);
		}
		set_current_state(state);
	}
	spin_unlock_irqrestore(&wq_head->lock, flags);
	return ret;
}

int do_wait_intr(wait_queue_head *wq, wait_queue_entry *wait)
{
	if (list_empty(&wait->entry))
		list_add_tail(&wait->entry, &wq->head);
	set_current_state(TASK_INTERRUPTIBLE);
	if (signal_pending(current))
		return -ERESTARTSYS;
	spin_unlock(&wq->lock);
	schedule();
	spin_lock(&wq->lock);
	return 0;
}

int do_wait_intr_irq(wait_queue_head *wq, wait_queue_entry *wait) { return do_wait_intr(wq, wait); }

static inline bool list_empty_careful(const list_head *head)
{
	list_head *next = READ_ONCE(head->next);
	return next == head && next == READ_ONCE(head->prev);
}

void finish_wait(wait_queue_head *wq_head, wait_queue_entry *wq_entry)
{
	__set_current_state(TASK_RUNNING);
	if (!list_empty_careful(&wq_entry->entry)) {
		unsigned long flags;
		spin_lock_irqsave(&wq_head->lock, flags);
		list_del_init(&wq_entry->entry);
		spin_unlock_irqrestore(&wq_head->lock, flags);
	}
}

int default_wake_function(wait_queue_entry *curr, unsigned mode, int wake_flags, void *)
{
	return try_to_wake_up(static_cast<task_struct *>(curr->private_), mode, wake_flags);
}

int autoremove_wake_function(wait_queue_entry *wq_entry, unsigned mode, int sync, void *key)
{
	int ret = default_wake_function(wq_entry, mode, sync, key);
	if (ret)
		list_del_init(&wq_entry->entry);
	return ret;
}

int woken_wake_function(wait_queue_entry *wq_entry, unsigned mode, int sync, void *key)
{
	smp_mb();
	wq_entry->flags |= WQ_FLAG_WOKEN;
	return default_wake_function(wq_entry, mode, sync, key);
}

long wait_woken(wait_queue_entry *wq_entry, unsigned mode, long timeout)
{
	set_current_state(static_cast<long>(mode));
	// INTERIM (docs/interim.md): no kthread stop requests exist yet.
	if (!(wq_entry->flags & WQ_FLAG_WOKEN))
		timeout = schedule_timeout(timeout);
	__set_current_state(TASK_RUNNING);
	__atomic_and_fetch(&wq_entry->flags, ~WQ_FLAG_WOKEN, __ATOMIC_SEQ_CST);
	return timeout;
}
