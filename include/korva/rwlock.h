#pragma once
// Reader-writer locks on one rt_mutex and a biased reader count. Readers
// enter with one compare-and-exchange while no writer is present; a writer
// takes the rt_mutex (writers queue by priority and are boosted), removes
// the bias so new readers take the slow path, and waits for the readers
// inside to leave. Readers are not boosted and may enter while a writer
// drains, so the locks are not fair to writers.
//
// rwlock_t is the sleeping reader-writer spinlock: its holders keep
// migration disabled and an RCU read-side section open, like spinlock_t,
// and the interrupt forms leave interrupts enabled. rw_semaphore holders
// do neither.
#include <korva/atomic.h>
#include <korva/rtmutex.h>

void local_bh_disable(void);
void local_bh_enable(void);

constexpr int RT_RW_READER_BIAS = static_cast<int>(0x80000000u);
constexpr int RT_RW_WRITER_BIAS = 0x40000000;

struct rt_rw_lock {
	rt_mutex rtmutex;
	atomic_t readers;
};
typedef rt_rw_lock rwlock_t;

#define __RWLOCK_RT_INITIALIZER(name)                                                            \
	{__RT_MUTEX_INITIALIZER_SAVE_STATE(name.rtmutex), ATOMIC_INIT(RT_RW_READER_BIAS)}
#define DEFINE_RWLOCK(name) rwlock_t name = __RWLOCK_RT_INITIALIZER(name)

void __rt_rwlock_init(rt_rw_lock *lock, const char *name, void *key);
void __rwlock_biased_rt_init(rt_rw_lock *lock, const char *name, void *key);
void rt_read_lock(rt_rw_lock *lock);
int rt_read_trylock(rt_rw_lock *lock);
void rt_read_unlock(rt_rw_lock *lock);
void rt_write_lock(rt_rw_lock *lock);
int rt_write_trylock(rt_rw_lock *lock);
void rt_write_unlock(rt_rw_lock *lock);
int rt_read_can_lock(rt_rw_lock *lock);
int rt_write_can_lock(rt_rw_lock *lock);
void __read_rt_lock(rt_rw_lock *lock);
int __read_rt_trylock(rt_rw_lock *lock);
void __read_rt_unlock(rt_rw_lock *lock);
void __write_rt_lock(rt_rw_lock *lock);
int __write_rt_trylock(rt_rw_lock *lock);
void __write_rt_unlock(rt_rw_lock *lock);

inline void rwlock_init(rwlock_t *lock) { __rt_rwlock_init(lock, nullptr, nullptr); }
inline void read_lock(rwlock_t *lock) { rt_read_lock(lock); }
inline void read_unlock(rwlock_t *lock) { rt_read_unlock(lock); }
inline int read_trylock(rwlock_t *lock) { return rt_read_trylock(lock); }
inline void write_lock(rwlock_t *lock) { rt_write_lock(lock); }
inline void write_unlock(rwlock_t *lock) { rt_write_unlock(lock); }
inline int write_trylock(rwlock_t *lock) { return rt_write_trylock(lock); }
inline void read_lock_irq(rwlock_t *lock) { rt_read_lock(lock); }
inline void read_unlock_irq(rwlock_t *lock) { rt_read_unlock(lock); }
inline void write_lock_irq(rwlock_t *lock) { rt_write_lock(lock); }
inline void write_unlock_irq(rwlock_t *lock) { rt_write_unlock(lock); }
inline void read_lock_bh(rwlock_t *lock)
{
	local_bh_disable();
	rt_read_lock(lock);
}
inline void read_unlock_bh(rwlock_t *lock)
{
	rt_read_unlock(lock);
	local_bh_enable();
}
inline void write_lock_bh(rwlock_t *lock)
{
	local_bh_disable();
	rt_write_lock(lock);
}
inline void write_unlock_bh(rwlock_t *lock)
{
	rt_write_unlock(lock);
	local_bh_enable();
}
#define read_lock_irqsave(lock, flags)                                                           \
	do {                                                                                     \
		(flags) = 0;                                                                     \
		rt_read_lock(lock);                                                              \
	} while (0)
#define write_lock_irqsave(lock, flags)                                                          \
	do {                                                                                     \
		(flags) = 0;                                                                     \
		rt_write_lock(lock);                                                             \
	} while (0)
inline void read_unlock_irqrestore(rwlock_t *lock, unsigned long) { rt_read_unlock(lock); }
inline void write_unlock_irqrestore(rwlock_t *lock, unsigned long) { rt_write_unlock(lock); }

struct rw_semaphore {
	atomic_t readers;
	rt_mutex rtmutex;
};

#define __RWSEM_INITIALIZER(name) {ATOMIC_INIT(RT_RW_READER_BIAS), __RT_MUTEX_INITIALIZER(name.rtmutex)}
#define DECLARE_RWSEM(name) rw_semaphore name = __RWSEM_INITIALIZER(name)

void __rwsem_init(rw_semaphore *sem, const char *name, void *key);
void __down_read(rw_semaphore *sem);
int __down_read_interruptible(rw_semaphore *sem);
int __down_read_killable(rw_semaphore *sem);
int __down_read_trylock(rw_semaphore *sem);
void __up_read(rw_semaphore *sem);
void __down_write(rw_semaphore *sem);
int __down_write_killable(rw_semaphore *sem);
int __down_write_trylock(rw_semaphore *sem);
void __up_write(rw_semaphore *sem);
void __downgrade_write(rw_semaphore *sem);

void down_read(rw_semaphore *sem);
int down_read_killable(rw_semaphore *sem);
int down_read_trylock(rw_semaphore *sem);
void up_read(rw_semaphore *sem);
void down_write(rw_semaphore *sem);
int down_write_killable(rw_semaphore *sem);
int down_write_trylock(rw_semaphore *sem);
void up_write(rw_semaphore *sem);
void downgrade_write(rw_semaphore *sem);

inline void init_rwsem(rw_semaphore *sem)
{
	__rt_mutex_init(&sem->rtmutex, nullptr, nullptr);
	__rwsem_init(sem, nullptr, nullptr);
}
inline bool rwsem_is_locked(rw_semaphore *sem)
{
	return __atomic_load_n(&sem->readers.counter, __ATOMIC_RELAXED) != RT_RW_READER_BIAS;
}
