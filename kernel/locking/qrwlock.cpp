// Slow paths of the queued reader-writer lock.
#include <asm/processor.h>
#include <korva/preempt.h>
#include <korva/qrwlock.h>

static u32 rw_cnts(qrwlock *lock) { return static_cast<u32>(__atomic_load_n(&lock->cnts.counter, __ATOMIC_ACQUIRE)); }

static void rspin_until_writer_unlock(qrwlock *lock)
{
	while (rw_cnts(lock) & _QW_LOCKED)
		cpu_relax();
}

void queued_read_lock_slowpath(qrwlock *lock)
{
	// Readers in interrupt context do not queue behind waiting writers, so
	// a read hold of the interrupted code on this processor cannot
	// deadlock against them.
	if (unlikely(in_interrupt())) {
		rspin_until_writer_unlock(lock);
		return;
	}
	__atomic_fetch_sub(&lock->cnts.counter, (int)_QR_BIAS, __ATOMIC_RELAXED);
	queued_spin_lock(&lock->wait_lock);
	__atomic_fetch_add(&lock->cnts.counter, (int)_QR_BIAS, __ATOMIC_ACQUIRE);
	rspin_until_writer_unlock(lock);
	queued_spin_unlock(&lock->wait_lock);
}

void queued_write_lock_slowpath(qrwlock *lock)
{
	queued_spin_lock(&lock->wait_lock);
	int zero = 0;
	if (!__atomic_load_n(&lock->cnts.counter, __ATOMIC_RELAXED) &&
	    __atomic_compare_exchange_n(&lock->cnts.counter, &zero, (int)_QW_LOCKED, false, __ATOMIC_ACQUIRE,
					__ATOMIC_RELAXED))
		goto unlock;
	// Writer waiting: new readers now take their slow path and queue.
	__atomic_fetch_add(&lock->cnts.counter, (int)_QW_WAITING, __ATOMIC_RELAXED);
	for (;;) {
		int waiting = _QW_WAITING;
		if (__atomic_load_n(&lock->cnts.counter, __ATOMIC_RELAXED) == (int)_QW_WAITING &&
		    __atomic_compare_exchange_n(&lock->cnts.counter, &waiting, (int)_QW_LOCKED, false,
						__ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
			break;
		cpu_relax();
	}
unlock:
	queued_spin_unlock(&lock->wait_lock);
}
