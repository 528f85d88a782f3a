#pragma once
// INTERIM (docs/interim.md): spinlock_t with no-op operations while one CPU
// runs with interrupts off and nothing can preempt; the synchronisation
// subsystem replaces it with the sleeping, priority-inheriting lock.
#include <korva/compiler.h>
#include <korva/irqflags.h>
#include <korva/preempt.h>
#include <korva/spinlock_types.h>

// INTERIM (docs/interim.md): raw spinlocks as test-and-set on the locked
// byte until the queued lock is built.
inline void raw_spin_lock_init(raw_spinlock_t *lock) { lock->raw_lock.val.counter = 0; }
#define DEFINE_RAW_SPINLOCK(name) raw_spinlock_t name = __RAW_SPIN_LOCK_UNLOCKED(name)
inline bool raw_spin_trylock(raw_spinlock_t *lock)
{
	preempt_disable();
	if (!__atomic_exchange_n(&lock->raw_lock.locked, 1, __ATOMIC_ACQUIRE))
		return true;
	preempt_enable();
	return false;
}
inline void raw_spin_lock(raw_spinlock_t *lock)
{
	preempt_disable();
	while (__atomic_exchange_n(&lock->raw_lock.locked, 1, __ATOMIC_ACQUIRE))
		asm volatile("pause" ::: "memory");
}
inline void raw_spin_unlock(raw_spinlock_t *lock)
{
	__atomic_store_n(&lock->raw_lock.locked, 0, __ATOMIC_RELEASE);
	preempt_enable();
}
inline bool raw_spin_is_locked(raw_spinlock_t *lock) { return READ_ONCE(lock->raw_lock.locked) != 0; }
#define raw_spin_lock_irqsave(lock, flags)                                                       \
	do {                                                                                     \
		local_irq_save(flags);                                                           \
		raw_spin_lock(lock);                                                             \
	} while (0)
// The preemption point comes after interrupts are restored, so that a
// reschedule requested under the lock is not lost.
inline void raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags)
{
	__atomic_store_n(&lock->raw_lock.locked, 0, __ATOMIC_RELEASE);
	local_irq_restore(flags);
	preempt_enable();
}
inline void raw_spin_lock_irq(raw_spinlock_t *lock)
{
	native_irq_disable();
	raw_spin_lock(lock);
}
inline void raw_spin_unlock_irq(raw_spinlock_t *lock)
{
	__atomic_store_n(&lock->raw_lock.locked, 0, __ATOMIC_RELEASE);
	native_irq_enable();
	preempt_enable();
}

struct [[nodiscard]] raw_spin_guard {
	raw_spinlock_t *lock;
	explicit raw_spin_guard(raw_spinlock_t *l) : lock(l) { raw_spin_lock(lock); }
	~raw_spin_guard() { raw_spin_unlock(lock); }
	raw_spin_guard(const raw_spin_guard &) = delete;
	raw_spin_guard &operator=(const raw_spin_guard &) = delete;
};
struct [[nodiscard]] raw_spin_irqsave_guard {
	raw_spinlock_t *lock;
	unsigned long flags;
	explicit raw_spin_irqsave_guard(raw_spinlock_t *l) : lock(l) { raw_spin_lock_irqsave(lock, flags); }
	~raw_spin_irqsave_guard() { raw_spin_unlock_irqrestore(lock, flags); }
	raw_spin_irqsave_guard(const raw_spin_irqsave_guard &) = delete;
	raw_spin_irqsave_guard &operator=(const raw_spin_irqsave_guard &) = delete;
};

struct spinlock_t {
	int owner_cpu; // placeholder so the lock has its eventual place in records
};

#define __SPIN_LOCK_UNLOCKED(name) {0}
#define DEFINE_SPINLOCK(name) spinlock_t name = __SPIN_LOCK_UNLOCKED(name)

inline void spin_lock_init(spinlock_t *lock) { lock->owner_cpu = 0; }
inline void spin_lock(spinlock_t *) { barrier(); }
inline void spin_unlock(spinlock_t *) { barrier(); }
#define spin_lock_irqsave(lock, flags)                                                           \
	do {                                                                                     \
		(flags) = 0;                                                                     \
		spin_lock(lock);                                                                 \
	} while (0)
inline void spin_unlock_irqrestore(spinlock_t *lock, unsigned long) { spin_unlock(lock); }

// Scoped form: the lock is released when the guard leaves scope.
struct [[nodiscard]] spin_guard {
	spinlock_t *lock;
	explicit spin_guard(spinlock_t *l) : lock(l) { spin_lock(lock); }
	~spin_guard() { spin_unlock(lock); }
	spin_guard(const spin_guard &) = delete;
	spin_guard &operator=(const spin_guard &) = delete;
};
