#pragma once
// A reference count kept beside the lock that guards it. The lock sleeps in
// this kernel, so the count cannot share one compare-and-exchange word with
// it: every operation takes the lock.
#include <korva/atomic.h>
#include <korva/spinlock.h>

struct lockref {
	spinlock_t lock;
	int count; // < 0: the object is dead
};

constexpr int LOCKREF_DEAD_COUNT = -128;

void lockref_get(lockref *lockref);
[[nodiscard]] bool lockref_get_not_zero(lockref *lockref);
[[nodiscard]] bool lockref_put_not_zero(lockref *lockref);
// 1 with the count raised; 0 with the lock held and the count untouched.
[[nodiscard]] int lockref_get_or_lock(lockref *lockref);
// 1 with the count lowered; 0 with the lock held and the count untouched.
[[nodiscard]] int lockref_put_or_lock(lockref *lockref);
[[nodiscard]] bool lockref_get_not_dead(lockref *lockref);
// No lock-free path exists: always -1, the caller locks and decrements.
[[nodiscard]] int lockref_put_return(lockref *lockref);
// The caller holds lockref->lock.
void lockref_mark_dead(lockref *lockref);

inline bool __lockref_is_dead(const lockref *l) { return l->count < 0; }

// Drops one count; only when it reaches zero returns 1 with lock held.
[[nodiscard]] int _atomic_dec_and_lock(atomic_t *atomic, spinlock_t *lock);
[[nodiscard]] int _atomic_dec_and_lock_irqsave(atomic_t *atomic, spinlock_t *lock,
					       unsigned long *flags);
#define atomic_dec_and_lock(atomic, lock) _atomic_dec_and_lock((atomic), (lock))
#define atomic_dec_and_lock_irqsave(atomic, lock, flags)                                         \
	_atomic_dec_and_lock_irqsave((atomic), (lock), &(flags))
