// Sleeping spinlocks and the mutex entry points, on rt_mutex.
//
// A spinlock holder keeps migration disabled and an RCU read-side section
// open for the whole hold. A task that takes a contended spinlock while
// preparing to sleep keeps its prepared state in saved_state meanwhile and
// gets it back with the lock, so neither the state nor a wake-up aimed at
// it is lost.
#include "rtmutex_common.h"

#include <asm/processor.h>
#include <korva/bug.h>
#include <korva/mutex.h>
#include <korva/rcupdate.h>
#ifndef KORVA_HOST
#include "../sched/migrate.h"
#endif

#ifdef KORVA_HOST
static void spin_migrate_disable(task_struct *) { migrate_disable(); }
static void spin_migrate_enable(task_struct *) { migrate_enable(); }
#else
static __always_inline void spin_migrate_disable(task_struct *self) { __migrate_disable(self); }
static __always_inline void spin_migrate_enable(task_struct *self) { __migrate_enable(self); }
#endif

static long task_state(const task_struct *p) { return __atomic_load_n(&p->state, __ATOMIC_RELAXED); }
static void task_set_state(task_struct *p, long state) { __atomic_store_n(&p->state, state, __ATOMIC_RELAXED); }

void __rt_spin_lock_init(spinlock_t *, const char *, void *) {}

// The top waiter spins while the owner runs, which saves two context
// switches for short critical sections. owner is only dereferenced inside
// the RCU section and while it still owns the lock. Returns true when the
// waiter should sleep.
static bool adaptive_wait(rt_mutex *lock, task_struct *owner)
{
	bool sleep = false;
	rcu_read_lock();
	for (;;) {
		if (rt_mutex_owner(lock) != owner)
			break;
		if (!__atomic_load_n(&owner->on_cpu, __ATOMIC_ACQUIRE)) {
			sleep = true;
			break;
		}
		cpu_relax();
	}
	rcu_read_unlock();
	return sleep;
}

void rt_spin_lock_slowlock_locked(rt_mutex *lock, rt_mutex_waiter *waiter, unsigned long flags)
{
	task_struct *self = current;

	if (__try_to_take_rt_mutex(lock, self, nullptr, RT_STEAL_EQUAL))
		return;
	// Waiting for a lock this task holds would never end.
	BUG_ON(rt_mutex_owner(lock) == self);

	raw_spin_lock(&self->pi_lock);
	self->saved_state = task_state(self);
	task_set_state(self, TASK_UNINTERRUPTIBLE);
	raw_spin_unlock(&self->pi_lock);

	int ret = task_blocks_on_rt_mutex(lock, waiter, self, RT_MUTEX_MIN_CHAINWALK);
	BUG_ON(ret);

	for (;;) {
		if (__try_to_take_rt_mutex(lock, self, waiter, RT_STEAL_EQUAL))
			break;
		rt_mutex_waiter *top_waiter = rt_mutex_top_waiter(lock);
		task_struct *lock_owner = rt_mutex_owner(lock);
		raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
		if (top_waiter != waiter || adaptive_wait(lock, lock_owner))
			schedule();
		raw_spin_lock_irqsave(&lock->wait_lock, flags);
		raw_spin_lock(&self->pi_lock);
		task_set_state(self, TASK_UNINTERRUPTIBLE);
		raw_spin_unlock(&self->pi_lock);
	}

	// Back to the state from before the lock, or running if a normal
	// wake-up came meanwhile.
	raw_spin_lock(&self->pi_lock);
	task_set_state(self, self->saved_state);
	self->saved_state = TASK_RUNNING;
	raw_spin_unlock(&self->pi_lock);

	fixup_rt_mutex_waiters(lock);
	BUG_ON(rt_mutex_has_waiters(lock) && waiter == rt_mutex_top_waiter(lock));
	BUG_ON(!RB_EMPTY_NODE(&waiter->tree_entry));
}

static void noinline rt_spin_lock_slowlock(rt_mutex *lock)
{
	rt_mutex_waiter waiter;
	unsigned long flags;
	rt_mutex_init_waiter(&waiter, true);
	raw_spin_lock_irqsave(&lock->wait_lock, flags);
	rt_spin_lock_slowlock_locked(lock, &waiter, flags);
	raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
}

// With no waiters left the owner word is emptied by the same safe
// compare-and-exchange loop as rt_mutex_unlock, never by a plain store
// under wait_lock: the next owner could take and free the lock while this
// task still releases wait_lock.
noinline void rt_spin_lock_slowunlock(rt_mutex *lock)
{
	DEFINE_WAKE_Q(wake_q);
	DEFINE_WAKE_Q(wake_sleeper_q);
	if (rt_mutex_slowunlock(lock, &wake_q, &wake_sleeper_q))
		rt_mutex_postunlock(&wake_q, &wake_sleeper_q);
}

static __always_inline void rt_spin_lock_fastlock(rt_mutex *lock, task_struct *self)
{
	if (likely(rt_mutex_cmpxchg_acquire(lock, nullptr, self)))
		return;
	rt_spin_lock_slowlock(lock);
}

static __always_inline void rt_spin_lock_fastunlock(rt_mutex *lock, task_struct *self)
{
	if (likely(rt_mutex_cmpxchg_release(lock, self, nullptr)))
		return;
	rt_spin_lock_slowunlock(lock);
}

// The running task is read once per lock and unlock: every read of it is a
// per-CPU load the compiler may not merge.
void __lockfunc rt_spin_lock(spinlock_t *lock)
{
	task_struct *self = current;
	self->sleeping_lock++;
	rcu_read_lock_task(self);
	spin_migrate_disable(self);
	rt_spin_lock_fastlock(&lock->lock, self);
}

void __lockfunc rt_spin_unlock(spinlock_t *lock)
{
	task_struct *self = current;
	rt_spin_lock_fastunlock(&lock->lock, self);
	spin_migrate_enable(self);
	rcu_read_unlock_task(self);
	self->sleeping_lock--;
}

void __lockfunc __rt_spin_lock(rt_mutex *lock) { rt_spin_lock_fastlock(lock, current); }
void __lockfunc __rt_spin_unlock(rt_mutex *lock) { rt_spin_lock_fastunlock(lock, current); }

int __lockfunc rt_spin_trylock(spinlock_t *lock)
{
	task_struct *self = current;
	self->sleeping_lock++;
	spin_migrate_disable(self);
	int ret = __rt_mutex_trylock(&lock->lock);
	if (ret) {
		rcu_read_lock_task(self);
	} else {
		spin_migrate_enable(self);
		self->sleeping_lock--;
	}
	return ret;
}

// Interrupts stay enabled: the saved flags are always 0.
int __lockfunc rt_spin_trylock_irqsave(spinlock_t *lock, unsigned long *flags)
{
	*flags = 0;
	int ret = __rt_mutex_trylock(&lock->lock);
	if (ret) {
		task_struct *self = current;
		self->sleeping_lock++;
		rcu_read_lock_task(self);
		spin_migrate_disable(self);
	}
	return ret;
}

void rt_spin_unlock_wait(spinlock_t *lock)
{
	rt_spin_lock(lock);
	rt_spin_unlock(lock);
}

void __mutex_do_init(mutex *lock, const char *, void *) { lock->lock.save_state = 0; }
void __lockfunc _mutex_lock(mutex *lock) { __rt_mutex_lock_state(&lock->lock, TASK_UNINTERRUPTIBLE); }
int __lockfunc _mutex_lock_interruptible(mutex *lock) { return __rt_mutex_lock_state(&lock->lock, TASK_INTERRUPTIBLE); }
int __lockfunc _mutex_lock_killable(mutex *lock) { return __rt_mutex_lock_state(&lock->lock, TASK_KILLABLE); }
// A task that waits here waits for I/O done under the mutex.
void __lockfunc _mutex_lock_io(mutex *lock)
{
	int token = io_schedule_prepare();
	_mutex_lock(lock);
	io_schedule_finish(token);
}
int __lockfunc _mutex_trylock(mutex *lock) { return __rt_mutex_trylock(&lock->lock); }
void __lockfunc _mutex_unlock(mutex *lock) { __rt_mutex_unlock(&lock->lock); }

int atomic_dec_and_mutex_lock(atomic_t *cnt, mutex *lock)
{
	if (atomic_add_unless(cnt, -1, 1))
		return 0;
	_mutex_lock(lock);
	if (!atomic_dec_and_test(cnt)) {
		_mutex_unlock(lock);
		return 0;
	}
	return 1;
}
