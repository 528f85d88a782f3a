#pragma once
// INTERIM (docs/interim.md): a mutex that only records whether it is held,
// while one flow of control runs and nothing sleeps or preempts; the
// synchronisation subsystem replaces it with the sleeping,
// priority-inheriting mutex.
#include <korva/compiler.h>

struct mutex {
	int locked;
};

#define __MUTEX_INITIALIZER(name) {0}
#define DEFINE_MUTEX(name) mutex name = __MUTEX_INITIALIZER(name)

inline void mutex_init(mutex *lock) { lock->locked = 0; }
inline void mutex_lock(mutex *lock)
{
	lock->locked = 1;
	barrier();
}
inline void mutex_unlock(mutex *lock)
{
	barrier();
	lock->locked = 0;
}
inline bool mutex_is_locked(const mutex *lock) { return lock->locked; }
