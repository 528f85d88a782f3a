// rt_mutex acquisition and release, the proxy interface of the
// priority-inheriting futexes, and wait/wound mutexes.
#include "rtmutex_common.h"

#include <korva/bug.h>
#include <korva/hrtimer.h>
#include <korva/kernel.h>
#include <korva/preempt.h>
#include <korva/ww_mutex.h>

void __rt_mutex_init(rt_mutex *lock, const char *, void *)
{
	raw_spin_lock_init(&lock->wait_lock);
	lock->waiters = RB_ROOT_CACHED;
	lock->owner = nullptr;
	lock->save_state = 0;
}

void rt_mutex_destroy(rt_mutex *lock) { WARN_ON(rt_mutex_owner_word(lock) != 0); }

bool __rt_mutex_owner_current(const rt_mutex *lock) { return rt_mutex_owner(lock) == current; }

static ww_mutex *ww_of(rt_mutex *lock) { return container_of(container_of(lock, mutex, lock), ww_mutex, base); }
static ww_acquire_ctx *ww_holder(rt_mutex *lock)
{
	return __atomic_load_n(&ww_of(lock)->ctx, __ATOMIC_RELAXED);
}

// The younger context backs off; equal stamps are ordered by address.
static int __mutex_lock_check_stamp(rt_mutex *lock, ww_acquire_ctx *ctx)
{
	ww_acquire_ctx *hold = ww_holder(lock);
	if (!hold)
		return 0;
	if (ctx == hold)
		return -EALREADY;
	if (static_cast<long>(ctx->stamp - hold->stamp) >= 0 && (ctx->stamp != hold->stamp || ctx > hold))
		return -EDEADLK;
	return 0;
}

// Every waiter re-runs its context check against the new holder.
static void ww_mutex_account_lock(rt_mutex *lock, ww_acquire_ctx *ctx)
{
	ctx->acquired++;
	__atomic_store_n(&ww_of(lock)->ctx, ctx, __ATOMIC_RELAXED);
	rt_mutex_waiter *waiter, *n;
	rbtree_postorder_for_each_entry_safe(waiter, n, &lock->waiters.rb_root, &rt_mutex_waiter::tree_entry)
		rt_mutex_wake_waiter(waiter);
}

// The wait loop, with wait_lock held and the waiter queued.
static int __rt_mutex_slowlock(rt_mutex *lock, int state, hrtimer_sleeper *timeout,
			       rt_mutex_waiter *waiter, ww_acquire_ctx *ww_ctx)
{
	int ret = 0;
	task_struct *self = current;
	for (;;) {
		if (__try_to_take_rt_mutex(lock, self, waiter, RT_STEAL_STRICT))
			break;
		if (timeout && !__atomic_load_n(&timeout->task, __ATOMIC_ACQUIRE)) {
			ret = -ETIMEDOUT;
			break;
		}
		if (signal_pending_state(state, self)) {
			ret = -EINTR;
			break;
		}
		if (ww_ctx && ww_ctx->acquired > 0) {
			ret = __mutex_lock_check_stamp(lock, ww_ctx);
			if (ret)
				break;
		}
		raw_spin_unlock_irq(&lock->wait_lock);
		schedule();
		raw_spin_lock_irq(&lock->wait_lock);
		set_current_state(state);
	}
	__set_current_state(TASK_RUNNING);
	return ret;
}

// A deadlock the caller did not ask to detect: report it and sleep for
// ever. wait_lock is released first, so the lock stays usable by others.
[[noreturn]] static void rt_mutex_handle_deadlock(rt_mutex *lock)
{
	WARN(1, "rtmutex deadlock detected\n");
	raw_spin_unlock_irq(&lock->wait_lock);
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		schedule();
	}
}

int rt_mutex_slowlock_locked(rt_mutex *lock, int state, hrtimer_sleeper *timeout,
			     rtmutex_chainwalk chwalk, ww_acquire_ctx *ww_ctx, rt_mutex_waiter *waiter)
{
	if (ww_ctx && ww_holder(lock) == ww_ctx)
		return -EALREADY;
	if (__try_to_take_rt_mutex(lock, current, nullptr, RT_STEAL_STRICT)) {
		if (ww_ctx)
			ww_mutex_account_lock(lock, ww_ctx);
		return 0;
	}
	set_current_state(state);
	// The timer's expiry clears the sleeper's task and wakes the waiter.
	if (unlikely(timeout))
		hrtimer_start_expires(&timeout->timer, HRTIMER_MODE_ABS);

	int ret = task_blocks_on_rt_mutex(lock, waiter, current, chwalk);
	if (likely(!ret))
		ret = __rt_mutex_slowlock(lock, state, timeout, waiter, ww_ctx);
	else if (ww_ctx)
		ret = __mutex_lock_check_stamp(lock, ww_ctx) ?: ret;

	if (unlikely(ret)) {
		__set_current_state(TASK_RUNNING);
		remove_waiter(lock, waiter);
		if (!ww_ctx && ret == -EDEADLK && chwalk == RT_MUTEX_MIN_CHAINWALK)
			rt_mutex_handle_deadlock(lock);
	} else if (ww_ctx) {
		ww_mutex_account_lock(lock, ww_ctx);
	}
	fixup_rt_mutex_waiters(lock);
	return ret;
}

// Interrupts are saved rather than enabled so this works in early boot.
static int rt_mutex_slowlock(rt_mutex *lock, int state, hrtimer_sleeper *timeout,
			     rtmutex_chainwalk chwalk, ww_acquire_ctx *ww_ctx)
{
	rt_mutex_waiter waiter;
	unsigned long flags;
	rt_mutex_init_waiter(&waiter, false);
	raw_spin_lock_irqsave(&lock->wait_lock, flags);
	int ret = rt_mutex_slowlock_locked(lock, state, timeout, chwalk, ww_ctx, &waiter);
	raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
	if (unlikely(timeout))
		hrtimer_cancel(&timeout->timer);
	return ret;
}

int __rt_mutex_lock_state(rt_mutex *lock, int state)
{
	if (likely(rt_mutex_cmpxchg_acquire(lock, nullptr, current)))
		return 0;
	return rt_mutex_slowlock(lock, state, nullptr, RT_MUTEX_MIN_CHAINWALK, nullptr);
}

void rt_mutex_lock(rt_mutex *lock) { __rt_mutex_lock_state(lock, TASK_UNINTERRUPTIBLE); }
int rt_mutex_lock_interruptible(rt_mutex *lock) { return __rt_mutex_lock_state(lock, TASK_INTERRUPTIBLE); }
int rt_mutex_lock_killable(rt_mutex *lock) { return __rt_mutex_lock_state(lock, TASK_KILLABLE); }

int rt_mutex_timed_lock(rt_mutex *lock, hrtimer_sleeper *timeout)
{
	if (likely(rt_mutex_cmpxchg_acquire(lock, nullptr, current)))
		return 0;
	return rt_mutex_slowlock(lock, TASK_INTERRUPTIBLE, timeout, RT_MUTEX_MIN_CHAINWALK, nullptr);
}

static int rt_mutex_slowtrylock(rt_mutex *lock)
{
	// Owned: no need to take wait_lock to fail.
	if (rt_mutex_owner(lock))
		return 0;
	unsigned long flags;
	raw_spin_lock_irqsave(&lock->wait_lock, flags);
	int ret = __try_to_take_rt_mutex(lock, current, nullptr, RT_STEAL_STRICT);
	fixup_rt_mutex_waiters(lock);
	raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
	return ret;
}

int __rt_mutex_trylock(rt_mutex *lock)
{
	if (WARN_ON_ONCE(in_irq() || in_nmi()))
		return 0;
	if (likely(rt_mutex_cmpxchg_acquire(lock, nullptr, current)))
		return 1;
	return rt_mutex_slowtrylock(lock);
}

int rt_mutex_trylock(rt_mutex *lock) { return __rt_mutex_trylock(lock); }

bool rt_mutex_slowunlock(rt_mutex *lock, wake_q_head *wake_q, wake_q_head *wake_sleeper_q)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&lock->wait_lock, flags);
	while (!rt_mutex_has_waiters(lock)) {
		if (unlock_rt_mutex_safe(lock, flags))
			return false;
		// A new waiter set the waiters bit meanwhile: hand it the lock.
		raw_spin_lock_irqsave(&lock->wait_lock, flags);
	}
	mark_wakeup_next_waiter(wake_q, wake_sleeper_q, lock);
	raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
	return true;
}

void rt_mutex_postunlock(wake_q_head *wake_q, wake_q_head *wake_sleeper_q)
{
	wake_up_q(wake_q);
	wake_up_q_sleeper(wake_sleeper_q);
	preempt_enable();
}

void __rt_mutex_unlock(rt_mutex *lock)
{
	if (likely(rt_mutex_cmpxchg_release(lock, current, nullptr)))
		return;
	DEFINE_WAKE_Q(wake_q);
	DEFINE_WAKE_Q(wake_sleeper_q);
	if (rt_mutex_slowunlock(lock, &wake_q, &wake_sleeper_q))
		rt_mutex_postunlock(&wake_q, &wake_sleeper_q);
}

void rt_mutex_unlock(rt_mutex *lock) { __rt_mutex_unlock(lock); }

void rt_mutex_init_proxy_locked(rt_mutex *lock, task_struct *proxy_owner)
{
	__rt_mutex_init(lock, nullptr, nullptr);
	__atomic_store_n(&lock->owner, proxy_owner, __ATOMIC_RELAXED);
}

void rt_mutex_proxy_unlock(rt_mutex *lock, task_struct *)
{
	unsigned long val = rt_mutex_has_waiters(lock) ? RT_MUTEX_HAS_WAITERS : 0;
	__atomic_store_n(reinterpret_cast<unsigned long *>(&lock->owner), val, __ATOMIC_RELAXED);
}

static void fixup_rt_mutex_blocked(task_struct *task)
{
	raw_spin_lock(&task->pi_lock);
	task->pi_blocked_on = nullptr;
	raw_spin_unlock(&task->pi_lock);
}

int __rt_mutex_start_proxy_lock(rt_mutex *lock, rt_mutex_waiter *waiter, task_struct *task)
{
	if (__try_to_take_rt_mutex(lock, task, nullptr, RT_STEAL_STRICT))
		return 1;

	raw_spin_lock(&task->pi_lock);
	if (task->pi_blocked_on) {
		raw_spin_unlock(&task->pi_lock);
		return -EAGAIN;
	}
	task->pi_blocked_on = PI_BLOCKED_REQUEUING;
	raw_spin_unlock(&task->pi_lock);

	int ret = task_blocks_on_rt_mutex(lock, waiter, task, RT_MUTEX_FULL_CHAINWALK);
	// The owner may have released the lock while the walk ran: the
	// queued waiter takes it.
	if (ret && !rt_mutex_owner(lock))
		return 0;
	if (ret)
		fixup_rt_mutex_blocked(task);
	return ret;
}

int rt_mutex_start_proxy_lock(rt_mutex *lock, rt_mutex_waiter *waiter, task_struct *task)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&lock->wait_lock, flags);
	int ret = __rt_mutex_start_proxy_lock(lock, waiter, task);
	// A waiter refused before it was queued has nothing to undo.
	if (unlikely(ret < 0) && !RB_EMPTY_NODE(&waiter->tree_entry))
		remove_waiter(lock, waiter);
	raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
	return ret;
}

int rt_mutex_wait_proxy_lock(rt_mutex *lock, hrtimer_sleeper *to, rt_mutex_waiter *waiter)
{
	raw_spin_lock_irq(&lock->wait_lock);
	set_current_state(TASK_INTERRUPTIBLE);
	int ret = __rt_mutex_slowlock(lock, TASK_INTERRUPTIBLE, to, waiter, nullptr);
	fixup_rt_mutex_waiters(lock);
	// No longer blocked here: the caller must be able to block on the
	// futex hash-bucket lock next.
	if (ret)
		fixup_rt_mutex_blocked(current);
	raw_spin_unlock_irq(&lock->wait_lock);
	return ret;
}

bool rt_mutex_cleanup_proxy_lock(rt_mutex *lock, rt_mutex_waiter *waiter)
{
	bool cleanup = false;
	unsigned long flags;
	raw_spin_lock_irqsave(&lock->wait_lock, flags);
	// An unlock may just have handed the lock to this waiter.
	__try_to_take_rt_mutex(lock, current, waiter, RT_STEAL_STRICT);
	if (rt_mutex_owner(lock) != current) {
		remove_waiter(lock, waiter);
		cleanup = true;
	}
	fixup_rt_mutex_waiters(lock);
	raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
	return cleanup;
}

task_struct *rt_mutex_next_owner(rt_mutex *lock)
{
	rt_mutex_waiter *top = rt_mutex_top_waiter(lock);
	return top ? top->task : nullptr;
}

int __rt_mutex_futex_trylock(rt_mutex *lock)
{
	int ret = __try_to_take_rt_mutex(lock, current, nullptr, RT_STEAL_STRICT);
	fixup_rt_mutex_waiters(lock);
	return ret;
}

int rt_mutex_futex_trylock(rt_mutex *lock) { return rt_mutex_slowtrylock(lock); }

bool __rt_mutex_futex_unlock(rt_mutex *lock, wake_q_head *wake_q, wake_q_head *wake_sleeper_q)
{
	if (!rt_mutex_has_waiters(lock)) {
		// The futex hash-bucket lock keeps other acquirers out here.
		__atomic_store_n(&lock->owner, nullptr, __ATOMIC_RELEASE);
		return false;
	}
	mark_wakeup_next_waiter(wake_q, wake_sleeper_q, lock);
	return true;
}

void rt_mutex_futex_unlock(rt_mutex *lock)
{
	DEFINE_WAKE_Q(wake_q);
	DEFINE_WAKE_Q(wake_sleeper_q);
	unsigned long flags;
	raw_spin_lock_irqsave(&lock->wait_lock, flags);
	bool postunlock = __rt_mutex_futex_unlock(lock, &wake_q, &wake_sleeper_q);
	raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
	if (postunlock)
		rt_mutex_postunlock(&wake_q, &wake_sleeper_q);
}

int ww_mutex_lock(ww_mutex *lock, ww_acquire_ctx *ctx)
{
	return rt_mutex_slowlock(&lock->base.lock, TASK_UNINTERRUPTIBLE, nullptr, RT_MUTEX_MIN_CHAINWALK, ctx);
}

int ww_mutex_lock_interruptible(ww_mutex *lock, ww_acquire_ctx *ctx)
{
	return rt_mutex_slowlock(&lock->base.lock, TASK_INTERRUPTIBLE, nullptr, RT_MUTEX_MIN_CHAINWALK, ctx);
}

void ww_mutex_unlock(ww_mutex *lock)
{
	ww_acquire_ctx *ctx = __atomic_load_n(&lock->ctx, __ATOMIC_RELAXED);
	if (ctx) {
		if (ctx->acquired > 0)
			ctx->acquired--;
		__atomic_store_n(&lock->ctx, nullptr, __ATOMIC_RELAXED);
	}
	rt_mutex_unlock(&lock->base.lock);
}
