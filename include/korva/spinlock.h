#pragma once
// INTERIM (docs/interim.md): spinlock_t with no-op operations while one CPU
// runs with interrupts off and nothing can preempt; the synchronisation
// subsystem replaces it with the sleeping, priority-inheriting lock.
#include <korva/compiler.h>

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
