#pragma once
// The queued reader-writer lock behind raw reader-writer locks. Readers add
// to the count and back out into the queue on wait_lock when a writer holds
// or waits for the lock; a waiting writer keeps new readers out.
#include <korva/spinlock.h>

void queued_read_lock_slowpath(qrwlock *lock);
void queued_write_lock_slowpath(qrwlock *lock);

inline void qrwlock_init(qrwlock *lock)
{
	lock->cnts.counter = 0;
	lock->wait_lock.val.counter = 0;
}

__always_inline int queued_read_trylock(qrwlock *lock)
{
	u32 cnts = static_cast<u32>(__atomic_load_n(&lock->cnts.counter, __ATOMIC_RELAXED));
	if (likely(!(cnts & _QW_WMASK))) {
		cnts = static_cast<u32>(__atomic_add_fetch(&lock->cnts.counter, (int)_QR_BIAS, __ATOMIC_ACQUIRE));
		if (likely(!(cnts & _QW_WMASK)))
			return 1;
		__atomic_fetch_sub(&lock->cnts.counter, (int)_QR_BIAS, __ATOMIC_RELAXED);
	}
	return 0;
}
__always_inline int queued_write_trylock(qrwlock *lock)
{
	int cnts = __atomic_load_n(&lock->cnts.counter, __ATOMIC_RELAXED);
	if (unlikely(cnts))
		return 0;
	return __atomic_compare_exchange_n(&lock->cnts.counter, &cnts, (int)_QW_LOCKED, false,
					   __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}
__always_inline void queued_read_lock(qrwlock *lock)
{
	u32 cnts = static_cast<u32>(__atomic_add_fetch(&lock->cnts.counter, (int)_QR_BIAS, __ATOMIC_ACQUIRE));
	if (likely(!(cnts & _QW_WMASK)))
		return;
	queued_read_lock_slowpath(lock);
}
__always_inline void queued_write_lock(qrwlock *lock)
{
	int cnts = 0;
	if (likely(__atomic_compare_exchange_n(&lock->cnts.counter, &cnts, (int)_QW_LOCKED, false,
					       __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)))
		return;
	queued_write_lock_slowpath(lock);
}
__always_inline void queued_read_unlock(qrwlock *lock)
{
	__atomic_fetch_sub(&lock->cnts.counter, (int)_QR_BIAS, __ATOMIC_RELEASE);
}
__always_inline void queued_write_unlock(qrwlock *lock)
{
	__atomic_store_n(&lock->wlocked, 0, __ATOMIC_RELEASE);
}
