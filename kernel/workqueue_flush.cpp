// Waiting for work and taking it back: workqueue flushes by colour, flush
// barriers behind one item, stealing PENDING, cancelling and draining.
#include "workqueue_internal.h"
#include <korva/bug.h>
#include <korva/errno.h>
#include <korva/irqflags.h>
#include <korva/printk.h>
#include <korva/rcupdate.h>
#include <korva/sched.h>
#include <korva/smp.h>

// ---------------------------------------------------------------------
// Workqueue flush.

static bool flush_workqueue_prep_pwqs(workqueue_struct *wq, int flush_color, int work_color)
{
	bool wait = false;
	if (flush_color >= 0) {
		WARN_ON_ONCE(atomic_read(&wq->nr_pwqs_to_flush));
		atomic_set(&wq->nr_pwqs_to_flush, 1);
	}
	pool_workqueue *pwq;
	list_for_each_entry(pwq, &wq->pwqs, &pool_workqueue::pwqs_node) {
		worker_pool *pool = pwq->pool;
		pool_lock_irq(pool);
		if (flush_color >= 0) {
			WARN_ON_ONCE(pwq->flush_color != -1);
			if (pwq->nr_in_flight[flush_color]) {
				pwq->flush_color = flush_color;
				atomic_inc(&wq->nr_pwqs_to_flush);
				wait = true;
			}
		}
		if (work_color >= 0) {
			WARN_ON_ONCE(work_color != work_next_color(pwq->work_color));
			pwq->work_color = work_color;
		}
		pool_unlock_irq(pool);
	}
	if (flush_color >= 0 && atomic_dec_and_test(&wq->nr_pwqs_to_flush))
		complete(&wq->first_flusher->done);
	return wait;
}

static void check_flush_dependency(workqueue_struct *target_wq, work_struct *target_work)
{
	static bool warned_memalloc, warned_reclaim;
	if (target_wq->flags & WQ_MEM_RECLAIM)
		return;
	void *target_func = target_work ? reinterpret_cast<void *>(target_work->func) : nullptr;
	worker *w = current_wq_worker();
	if (!warned_memalloc && (current->flags & PF_MEMALLOC)) {
		warned_memalloc = true;
		WARN(true, "workqueue: PF_MEMALLOC task %d(%s) is flushing !WQ_MEM_RECLAIM %s:%pf", current->pid,
		     current->comm, target_wq->name, target_func);
	}
	if (!warned_reclaim && w && w->current_pwq &&
	    (w->current_pwq->wq->flags & (WQ_MEM_RECLAIM | __WQ_LEGACY)) == WQ_MEM_RECLAIM) {
		warned_reclaim = true;
		WARN(true, "workqueue: WQ_MEM_RECLAIM %s:%pf is flushing !WQ_MEM_RECLAIM %s:%pf",
		     w->current_pwq->wq->name, reinterpret_cast<void *>(w->current_func), target_wq->name,
		     target_func);
	}
}

void flush_workqueue(workqueue_struct *wq)
{
	wq_flusher this_flusher = {};
	INIT_LIST_HEAD(&this_flusher.list);
	this_flusher.flush_color = -1;
	init_completion(&this_flusher.done);

	if (WARN_ON(!wq_online))
		return;

	mutex_lock(&wq->mutex);
	int next_color = work_next_color(wq->work_color);
	if (next_color != wq->flush_color) {
		WARN_ON_ONCE(!list_empty(&wq->flusher_overflow));
		this_flusher.flush_color = wq->work_color;
		wq->work_color = next_color;
		if (!wq->first_flusher) {
			WARN_ON_ONCE(wq->flush_color != this_flusher.flush_color);
			wq->first_flusher = &this_flusher;
			if (!flush_workqueue_prep_pwqs(wq, wq->flush_color, wq->work_color)) {
				// Nothing in flight: done at once.
				wq->flush_color = next_color;
				wq->first_flusher = nullptr;
				mutex_unlock(&wq->mutex);
				return;
			}
		} else {
			WARN_ON_ONCE(wq->flush_color == this_flusher.flush_color);
			list_add_tail(&this_flusher.list, &wq->flusher_queue);
			flush_workqueue_prep_pwqs(wq, -1, wq->work_color);
		}
	} else {
		// Every colour is in use: wait for one to free up.
		list_add_tail(&this_flusher.list, &wq->flusher_overflow);
	}
	check_flush_dependency(wq, nullptr);
	mutex_unlock(&wq->mutex);

	wait_for_completion(&this_flusher.done);

	// Only the first flusher carries on: it completes the flushers of the
	// colours that are done and hands the flush on.
	if (READ_ONCE(wq->first_flusher) != &this_flusher)
		return;
	mutex_lock(&wq->mutex);
	if (wq->first_flusher != &this_flusher)
		goto out_unlock;
	wq->first_flusher = nullptr;
	WARN_ON_ONCE(!list_empty(&this_flusher.list));
	WARN_ON_ONCE(wq->flush_color != this_flusher.flush_color);

	for (;;) {
		wq_flusher *next, *tmp;
		list_for_each_entry_safe(next, tmp, &wq->flusher_queue, &wq_flusher::list) {
			if (next->flush_color != wq->flush_color)
				break;
			list_del_init(&next->list);
			complete(&next->done);
		}
		WARN_ON_ONCE(!list_empty(&wq->flusher_overflow) && wq->flush_color != work_next_color(wq->work_color));
		wq->flush_color = work_next_color(wq->flush_color);

		if (!list_empty(&wq->flusher_overflow)) {
			list_for_each_entry(tmp, &wq->flusher_overflow, &wq_flusher::list)
				tmp->flush_color = wq->work_color;
			wq->work_color = work_next_color(wq->work_color);
			list_splice_tail_init(&wq->flusher_overflow, &wq->flusher_queue);
			flush_workqueue_prep_pwqs(wq, -1, wq->work_color);
		}
		if (list_empty(&wq->flusher_queue)) {
			WARN_ON_ONCE(wq->flush_color != wq->work_color);
			break;
		}
		WARN_ON_ONCE(wq->flush_color == wq->work_color);
		WARN_ON_ONCE(wq->flush_color != list_first_entry(&wq->flusher_queue, &wq_flusher::list)->flush_color);
		next = list_first_entry(&wq->flusher_queue, &wq_flusher::list);
		list_del_init(&next->list);
		wq->first_flusher = next;
		if (flush_workqueue_prep_pwqs(wq, wq->flush_color, -1))
			break;
		wq->first_flusher = nullptr;
	}
out_unlock:
	mutex_unlock(&wq->mutex);
}

void drain_workqueue(workqueue_struct *wq)
{
	unsigned int flush_cnt = 0;
	mutex_lock(&wq->mutex);
	if (!wq->nr_drainers++)
		wq->flags |= __WQ_DRAINING;
	mutex_unlock(&wq->mutex);
reflush:
	flush_workqueue(wq);
	mutex_lock(&wq->mutex);
	pool_workqueue *pwq;
	list_for_each_entry(pwq, &wq->pwqs, &pool_workqueue::pwqs_node) {
		pool_lock_irq(pwq->pool);
		bool drained = !pwq->nr_active && list_empty(&pwq->delayed_works);
		pool_unlock_irq(pwq->pool);
		if (drained)
			continue;
		++flush_cnt;
		if (flush_cnt == 10 || (flush_cnt % 100 == 0 && flush_cnt <= 1000))
			pr_warn("workqueue %s: drain_workqueue() isn't complete after %u tries\n", wq->name, flush_cnt);
		mutex_unlock(&wq->mutex);
		goto reflush;
	}
	if (!--wq->nr_drainers)
		wq->flags &= ~__WQ_DRAINING;
	mutex_unlock(&wq->mutex);
}

// ---------------------------------------------------------------------
// Flushing one item.

void wq_barrier_func(work_struct *work)
{
	wq_barrier *barr = container_of(work, wq_barrier, work);
	complete(&barr->done);
}

static void insert_wq_barrier(pool_workqueue *pwq, wq_barrier *barr, work_struct *target, worker *w)
{
	INIT_WORK_ONSTACK(&barr->work, wq_barrier_func);
	__atomic_fetch_or(&barr->work.data.counter, static_cast<s64>(WORK_STRUCT_PENDING), __ATOMIC_SEQ_CST);
	init_completion(&barr->done);
	barr->task = current;

	list_head *head;
	unsigned int linked = 0;
	if (w) {
		head = w->scheduled.next;
	} else {
		unsigned long *bits = work_data_bits(target);
		head = target->entry.next;
		linked = static_cast<unsigned int>(*bits & WORK_STRUCT_LINKED);
		__atomic_fetch_or(bits, WORK_STRUCT_LINKED, __ATOMIC_SEQ_CST);
	}
	// insert_work appends before head, i.e. right after target (or at
	// the front of the worker's scheduled list).
	insert_work(pwq, &barr->work, head, static_cast<unsigned int>(work_color_to_flags(WORK_NO_COLOR)) | linked);
}

static bool start_flush_work(work_struct *work, wq_barrier *barr, bool from_cancel)
{
	(void)from_cancel;
	rcu_read_lock();
	worker_pool *pool = get_work_pool(work);
	if (!pool) {
		rcu_read_unlock();
		return false;
	}
	pool_lock_irq(pool);
	pool_workqueue *pwq = get_work_pwq(work);
	worker *w = nullptr;
	if (pwq) {
		if (unlikely(pwq->pool != pool))
			goto already_gone;
	} else {
		w = find_worker_executing_work(pool, work);
		if (!w)
			goto already_gone;
		pwq = w->current_pwq;
	}
	check_flush_dependency(pwq->wq, work);
	insert_wq_barrier(pwq, barr, work, w);
	pool_unlock_irq(pool);
	rcu_read_unlock();
	return true;
already_gone:
	pool_unlock_irq(pool);
	rcu_read_unlock();
	return false;
}

bool __flush_work(work_struct *work, bool from_cancel)
{
	if (WARN_ON(!wq_online))
		return false;
	if (WARN_ON(!work->func))
		return false;
	wq_barrier barr;
	if (start_flush_work(work, &barr, from_cancel)) {
		wait_for_completion(&barr.done);
		return true;
	}
	return false;
}

bool flush_work(work_struct *work) { return __flush_work(work, false); }

bool flush_delayed_work(delayed_work *dwork)
{
	local_irq_disable();
	if (del_timer_sync(&dwork->timer))
		__queue_work(dwork->cpu, dwork->wq, &dwork->work);
	local_irq_enable();
	return flush_work(&dwork->work);
}

bool flush_rcu_work(rcu_work *rwork)
{
	if (test_bit(0, work_data_bits(&rwork->work))) {
		rcu_barrier();
		flush_work(&rwork->work);
		return true;
	}
	return flush_work(&rwork->work);
}

// ---------------------------------------------------------------------
// Stealing PENDING and cancelling.

int try_to_grab_pending(work_struct *work, bool is_dwork, unsigned long *flags)
{
	local_irq_save(*flags);
	if (is_dwork) {
		delayed_work *dwork = to_delayed_work(work);
		if (likely(del_timer(&dwork->timer)))
			return 1;
	}
	if (!test_and_set_bit(0, work_data_bits(work)))
		return 0;

	rcu_read_lock();
	{
		worker_pool *pool = get_work_pool(work);
		if (!pool)
			goto fail;
		raw_spin_lock(&pool->lock);
		pool_workqueue *pwq = get_work_pwq(work);
		if (pwq && pwq->pool == pool) {
			unsigned long data = static_cast<unsigned long>(work->data.counter);
			if (data & WORK_STRUCT_DELAYED)
				pwq_activate_delayed_work(work);
			list_del_init(&work->entry);
			pwq_dec_nr_in_flight(pwq, get_work_color_of(data));
			set_work_pool_and_keep_pending(work, pool->id);
			raw_spin_unlock(&pool->lock);
			rcu_read_unlock();
			return 1;
		}
		raw_spin_unlock(&pool->lock);
	}
fail:
	rcu_read_unlock();
	local_irq_restore(*flags);
	{
		unsigned long data = static_cast<unsigned long>(__atomic_load_n(&work->data.counter, __ATOMIC_RELAXED));
		if ((data & (WORK_OFFQ_CANCELING | WORK_STRUCT_PWQ)) == WORK_OFFQ_CANCELING)
			return -ENOENT;
	}
	cpu_relax();
	return -EAGAIN;
}

static void mark_work_canceling(work_struct *work)
{
	unsigned long pool_id = static_cast<unsigned long>(get_work_pool_id(work)) << WORK_OFFQ_POOL_SHIFT;
	WARN_ON_ONCE(!work_pending(work));
	__atomic_store_n(&work->data.counter,
			 static_cast<s64>(pool_id | WORK_OFFQ_CANCELING | WORK_STRUCT_PENDING), __ATOMIC_RELAXED);
}

static void clear_work_data(work_struct *work)
{
	smp_wmb();
	WARN_ON_ONCE(!work_pending(work));
	__atomic_store_n(&work->data.counter, static_cast<s64>(WORK_STRUCT_NO_POOL), __ATOMIC_RELAXED);
}

namespace {
struct cwt_wait {
	wait_queue_entry wait;
	work_struct *work;
};
} // namespace

static int cwt_wakefn(wait_queue_entry *wait, unsigned mode, int sync, void *key)
{
	cwt_wait *cwait = container_of(wait, cwt_wait, wait);
	if (cwait->work != key)
		return 0;
	return autoremove_wake_function(wait, mode, sync, key);
}

static DECLARE_WAIT_QUEUE_HEAD(cancel_waitq);

static bool __cancel_work_timer(work_struct *work, bool is_dwork)
{
	unsigned long flags;
	int ret;
	do {
		ret = try_to_grab_pending(work, is_dwork, &flags);
		if (unlikely(ret == -ENOENT)) {
			// Another task cancels this item: wait for it to finish.
			cwt_wait cwait;
			init_wait_entry(&cwait.wait, 0);
			cwait.wait.func = cwt_wakefn;
			cwait.work = work;
			prepare_to_wait_exclusive(&cancel_waitq, &cwait.wait, TASK_UNINTERRUPTIBLE);
			if (static_cast<unsigned long>(__atomic_load_n(&work->data.counter, __ATOMIC_RELAXED)) &
			    WORK_OFFQ_CANCELING)
				schedule();
			finish_wait(&cancel_waitq, &cwait.wait);
		}
	} while (unlikely(ret < 0));

	mark_work_canceling(work);
	local_irq_restore(flags);
	if (wq_online)
		__flush_work(work, true);
	clear_work_data(work);
	smp_mb();
	if (waitqueue_active(&cancel_waitq))
		__wake_up(&cancel_waitq, TASK_NORMAL, 1, work);
	return ret;
}

bool cancel_work_sync(work_struct *work) { return __cancel_work_timer(work, false); }
bool cancel_delayed_work_sync(delayed_work *dwork) { return __cancel_work_timer(&dwork->work, true); }

bool cancel_delayed_work(delayed_work *dwork)
{
	unsigned long flags;
	int ret;
	do {
		ret = try_to_grab_pending(&dwork->work, true, &flags);
	} while (unlikely(ret == -EAGAIN));
	if (unlikely(ret < 0))
		return false;
	set_work_pool_and_clear_pending(&dwork->work, get_work_pool_id(&dwork->work));
	local_irq_restore(flags);
	return ret;
}
