#pragma once
// Pieces of the rt_mutex core shared by the sleeping locks built on it.
#include <korva/errno.h>
#include <korva/rtmutex.h>
#include <korva/sched.h>
#include <korva/sched/wake_q.h>
#include <korva/spinlock.h>

// The task's effective priority as another task's lock code reads it while
// the owner's pi_lock may be changing it.
inline int task_prio(const task_struct *p) { return __atomic_load_n(&p->prio, __ATOMIC_RELAXED); }

inline unsigned long rt_mutex_owner_word(const rt_mutex *lock)
{
	return __atomic_load_n(reinterpret_cast<const unsigned long *>(&lock->owner), __ATOMIC_RELAXED);
}

inline bool rt_mutex_cmpxchg_acquire(rt_mutex *lock, task_struct *old, task_struct *val)
{
	return __atomic_compare_exchange_n(&lock->owner, &old, val, false, __ATOMIC_ACQUIRE,
					   __ATOMIC_RELAXED);
}
inline bool rt_mutex_cmpxchg_release(rt_mutex *lock, task_struct *old, task_struct *val)
{
	return __atomic_compare_exchange_n(&lock->owner, &old, val, false, __ATOMIC_RELEASE,
					   __ATOMIC_RELAXED);
}

// Unlock with no waiters left: the owner word keeps the owner while
// wait_lock is held and is emptied by a compare-and-exchange after it is
// released, so nobody can take and free the lock while this task still
// touches wait_lock. Returns false when a waiter appeared meanwhile, with
// wait_lock taken again.
bool unlock_rt_mutex_safe(rt_mutex *lock, unsigned long flags);
