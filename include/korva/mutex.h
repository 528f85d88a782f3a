#pragma once
// The sleeping, priority-inheriting mutex: a thin layer over rt_mutex.
// May sleep; not for interrupt context.
#include <korva/atomic.h>
#include <korva/compiler.h>
#include <korva/rtmutex.h>

struct mutex {
	rt_mutex lock;
};

#define __MUTEX_INITIALIZER(name) {__RT_MUTEX_INITIALIZER(name.lock)}
#define DEFINE_MUTEX(name) mutex name = __MUTEX_INITIALIZER(name)

void __mutex_do_init(mutex *lock, const char *name, void *key);
void _mutex_lock(mutex *lock);
int _mutex_lock_interruptible(mutex *lock);
int _mutex_lock_killable(mutex *lock);
void _mutex_lock_io(mutex *lock);
int _mutex_trylock(mutex *lock);
void _mutex_unlock(mutex *lock);
// Decrements the counter; returns 1 with the mutex held when it reached 0.
int atomic_dec_and_mutex_lock(atomic_t *cnt, mutex *lock);

inline void mutex_init(mutex *lock)
{
	__rt_mutex_init(&lock->lock, nullptr, nullptr);
	__mutex_do_init(lock, nullptr, nullptr);
}
inline void mutex_lock(mutex *lock) { _mutex_lock(lock); }
inline int mutex_lock_interruptible(mutex *lock) { return _mutex_lock_interruptible(lock); }
inline int mutex_lock_killable(mutex *lock) { return _mutex_lock_killable(lock); }
inline void mutex_lock_io(mutex *lock) { _mutex_lock_io(lock); }
inline int mutex_trylock(mutex *lock) { return _mutex_trylock(lock); }
inline void mutex_unlock(mutex *lock) { _mutex_unlock(lock); }
inline bool mutex_is_locked(const mutex *lock) { return rt_mutex_is_locked(&lock->lock); }
inline void mutex_destroy(mutex *lock) { rt_mutex_destroy(&lock->lock); }

struct [[nodiscard]] mutex_guard {
	mutex *lock;
	explicit mutex_guard(mutex *l) : lock(l) { mutex_lock(lock); }
	~mutex_guard() { mutex_unlock(lock); }
	mutex_guard(const mutex_guard &) = delete;
	mutex_guard &operator=(const mutex_guard &) = delete;
};
