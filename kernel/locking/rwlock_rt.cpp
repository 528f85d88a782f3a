// Reader-writer spinlocks and rw-semaphores on one rt_mutex and a biased
// reader count. Every change between "writer draining" and "write-locked"
// happens under the rt_mutex's wait_lock, which readers take on their slow
// path, so a reader cannot be queued behind a later writer while the
// previous writer still drains.
#include "rtmutex_common.h"

#include <korva/bug.h>
#include <korva/rcupdate.h>
#include <korva/rwlock.h>

// Adding this to a write-locked count restores the bias plus any readers
// admitted meanwhile.
constexpr int RT_RW_WRITE_UNLOCK_ADD = 0x40000000; // READER_BIAS - WRITER_BIAS
constexpr int RT_RW_DOWNGRADE_ADD = 0x40000001;	   // the same, plus the caller as one reader

// The count is read and set alongside atomic updates from other tasks.
// Acquire: a writer that sees the last reader gone must also see what
// that reader did inside its section.
static int rw_read(const atomic_t *v) { return __atomic_load_n(&v->counter, __ATOMIC_ACQUIRE); }
static void rw_set(atomic_t *v, int i) { __atomic_store_n(&v->counter, i, __ATOMIC_RELAXED); }

static long task_state(const task_struct *p) { return __atomic_load_n(&p->state, __ATOMIC_RELAXED); }
static void task_set_state(task_struct *p, long state) { __atomic_store_n(&p->state, state, __ATOMIC_RELAXED); }

static int reader_trylock(atomic_t *readers)
{
	int r = rw_read(readers);
	while (r < 0) {
		if (atomic_try_cmpxchg(readers, &r, r + 1))
			return 1;
	}
	return 0;
}

// The last reader leaving a draining lock wakes the writer; a writer that
// gave up meanwhile just gets a spurious wake-up.
static void reader_unlock(atomic_t *readers, rt_mutex *m)
{
	if (!atomic_dec_and_test(readers))
		return;
	unsigned long flags;
	raw_spin_lock_irqsave(&m->wait_lock, flags);
	task_struct *writer = rt_mutex_owner(m);
	if (writer)
		wake_up_process(writer);
	raw_spin_unlock_irqrestore(&m->wait_lock, flags);
}

void __rwlock_biased_rt_init(rt_rw_lock *lock, const char *, void *)
{
	rw_set(&lock->readers, RT_RW_READER_BIAS);
	__rt_mutex_init(&lock->rtmutex, nullptr, nullptr);
	lock->rtmutex.save_state = 1;
}
void __rt_rwlock_init(rt_rw_lock *lock, const char *name, void *key) { __rwlock_biased_rt_init(lock, name, key); }

int __read_rt_trylock(rt_rw_lock *lock) { return reader_trylock(&lock->readers); }

void __read_rt_lock(rt_rw_lock *lock)
{
	rt_mutex *m = &lock->rtmutex;
	if (__read_rt_trylock(lock))
		return;
	unsigned long flags;
	raw_spin_lock_irqsave(&m->wait_lock, flags);
	// A writer that only waits for readers to drain lets this one in.
	if (rw_read(&lock->readers) != RT_RW_WRITER_BIAS) {
		atomic_inc(&lock->readers);
		raw_spin_unlock_irqrestore(&m->wait_lock, flags);
		return;
	}
	// Write-locked: block on the rt_mutex (boosting the writer), still
	// holding wait_lock so no writer can release and re-take in between.
	rt_mutex_waiter waiter;
	rt_mutex_init_waiter(&waiter, true);
	rt_spin_lock_slowlock_locked(m, &waiter, flags);
	atomic_inc(&lock->readers);
	raw_spin_unlock_irqrestore(&m->wait_lock, flags);
	rt_spin_lock_slowunlock(m);
}

void __read_rt_unlock(rt_rw_lock *lock) { reader_unlock(&lock->readers, &lock->rtmutex); }

void __write_rt_lock(rt_rw_lock *lock)
{
	rt_mutex *m = &lock->rtmutex;
	task_struct *self = current;
	unsigned long flags;

	__rt_spin_lock(m);
	atomic_sub(RT_RW_READER_BIAS, &lock->readers);
	raw_spin_lock_irqsave(&m->wait_lock, flags);
	raw_spin_lock(&self->pi_lock);
	self->saved_state = task_state(self);
	task_set_state(self, TASK_UNINTERRUPTIBLE);
	raw_spin_unlock(&self->pi_lock);
	for (;;) {
		if (!rw_read(&lock->readers)) {
			rw_set(&lock->readers, RT_RW_WRITER_BIAS);
			raw_spin_lock(&self->pi_lock);
			task_set_state(self, self->saved_state);
			self->saved_state = TASK_RUNNING;
			raw_spin_unlock(&self->pi_lock);
			raw_spin_unlock_irqrestore(&m->wait_lock, flags);
			return;
		}
		raw_spin_unlock_irqrestore(&m->wait_lock, flags);
		if (rw_read(&lock->readers) != 0)
			schedule();
		raw_spin_lock_irqsave(&m->wait_lock, flags);
		raw_spin_lock(&self->pi_lock);
		task_set_state(self, TASK_UNINTERRUPTIBLE);
		raw_spin_unlock(&self->pi_lock);
	}
}

int __write_rt_trylock(rt_rw_lock *lock)
{
	rt_mutex *m = &lock->rtmutex;
	if (!__rt_mutex_trylock(m))
		return 0;
	atomic_sub(RT_RW_READER_BIAS, &lock->readers);
	unsigned long flags;
	raw_spin_lock_irqsave(&m->wait_lock, flags);
	if (!rw_read(&lock->readers)) {
		rw_set(&lock->readers, RT_RW_WRITER_BIAS);
		raw_spin_unlock_irqrestore(&m->wait_lock, flags);
		return 1;
	}
	atomic_add(RT_RW_READER_BIAS, &lock->readers);
	raw_spin_unlock_irqrestore(&m->wait_lock, flags);
	rt_spin_lock_slowunlock(m);
	return 0;
}

void __write_rt_unlock(rt_rw_lock *lock)
{
	rt_mutex *m = &lock->rtmutex;
	unsigned long flags;
	raw_spin_lock_irqsave(&m->wait_lock, flags);
	atomic_add(RT_RW_WRITE_UNLOCK_ADD, &lock->readers);
	raw_spin_unlock_irqrestore(&m->wait_lock, flags);
	rt_spin_lock_slowunlock(m);
}

// Every sleeping reader-writer lock is taken in the same order: counted as
// a sleeping lock, inside an RCU read section, pinned to its processor.
static void rw_lock_enter(void)
{
	current->sleeping_lock++;
	rcu_read_lock();
	migrate_disable();
}

static void rw_lock_exit(void)
{
	migrate_enable();
	rcu_read_unlock();
	current->sleeping_lock--;
}

// A trylock enters the RCU read section only once the lock is held.
static int rw_trylock(rt_rw_lock *lock, int (*try_fn)(rt_rw_lock *))
{
	current->sleeping_lock++;
	migrate_disable();
	int ret = try_fn(lock);
	if (ret) {
		rcu_read_lock();
	} else {
		migrate_enable();
		current->sleeping_lock--;
	}
	return ret;
}

void rt_read_lock(rt_rw_lock *lock)
{
	rw_lock_enter();
	__read_rt_lock(lock);
}

int rt_read_trylock(rt_rw_lock *lock) { return rw_trylock(lock, __read_rt_trylock); }

void rt_read_unlock(rt_rw_lock *lock)
{
	__read_rt_unlock(lock);
	rw_lock_exit();
}

void rt_write_lock(rt_rw_lock *lock)
{
	rw_lock_enter();
	__write_rt_lock(lock);
}

int rt_write_trylock(rt_rw_lock *lock) { return rw_trylock(lock, __write_rt_trylock); }

void rt_write_unlock(rt_rw_lock *lock)
{
	__write_rt_unlock(lock);
	rw_lock_exit();
}

int rt_read_can_lock(rt_rw_lock *lock) { return rw_read(&lock->readers) < 0; }
int rt_write_can_lock(rt_rw_lock *lock) { return rw_read(&lock->readers) == RT_RW_READER_BIAS; }

void __rwsem_init(rw_semaphore *sem, const char *, void *) { rw_set(&sem->readers, RT_RW_READER_BIAS); }

int __down_read_trylock(rw_semaphore *sem) { return reader_trylock(&sem->readers); }

static int __down_read_common(rw_semaphore *sem, int state)
{
	rt_mutex *m = &sem->rtmutex;
	if (__down_read_trylock(sem))
		return 0;
	unsigned long flags;
	raw_spin_lock_irqsave(&m->wait_lock, flags);
	if (rw_read(&sem->readers) != RT_RW_WRITER_BIAS) {
		atomic_inc(&sem->readers);
		raw_spin_unlock_irqrestore(&m->wait_lock, flags);
		return 0;
	}
	rt_mutex_waiter waiter;
	rt_mutex_init_waiter(&waiter, false);
	int ret = rt_mutex_slowlock_locked(m, state, nullptr, RT_MUTEX_MIN_CHAINWALK, nullptr, &waiter);
	if (ret) {
		raw_spin_unlock_irqrestore(&m->wait_lock, flags);
		return ret;
	}
	atomic_inc(&sem->readers);
	raw_spin_unlock_irqrestore(&m->wait_lock, flags);
	__rt_mutex_unlock(m);
	return 0;
}

void __down_read(rw_semaphore *sem)
{
	int ret = __down_read_common(sem, TASK_UNINTERRUPTIBLE);
	WARN_ON_ONCE(ret);
}

static int down_read_result(int ret)
{
	if (ret == 0 || ret == -EINTR)
		return ret;
	WARN_ONCE(1, "Unexpected state: %d\n", ret);
	return -EINTR;
}
int __down_read_interruptible(rw_semaphore *sem) { return down_read_result(__down_read_common(sem, TASK_INTERRUPTIBLE)); }
int __down_read_killable(rw_semaphore *sem) { return down_read_result(__down_read_common(sem, TASK_KILLABLE)); }

void __up_read(rw_semaphore *sem) { reader_unlock(&sem->readers, &sem->rtmutex); }

// Undoes a write hold taken with bias; wait_lock is held on entry.
static void __up_write_unlock(rw_semaphore *sem, int bias, unsigned long flags)
{
	atomic_add(static_cast<int>(static_cast<unsigned int>(RT_RW_READER_BIAS) - static_cast<unsigned int>(bias)),
		   &sem->readers);
	raw_spin_unlock_irqrestore(&sem->rtmutex.wait_lock, flags);
	__rt_mutex_unlock(&sem->rtmutex);
}

static int __down_write_common(rw_semaphore *sem, int state)
{
	rt_mutex *m = &sem->rtmutex;
	if (__rt_mutex_lock_state(m, state))
		return -EINTR;
	atomic_sub(RT_RW_READER_BIAS, &sem->readers);
	set_current_state(state);
	for (;;) {
		unsigned long flags;
		raw_spin_lock_irqsave(&m->wait_lock, flags);
		if (!rw_read(&sem->readers)) {
			rw_set(&sem->readers, RT_RW_WRITER_BIAS);
			__set_current_state(TASK_RUNNING);
			raw_spin_unlock_irqrestore(&m->wait_lock, flags);
			return 0;
		}
		if (signal_pending_state(state, current)) {
			__set_current_state(TASK_RUNNING);
			__up_write_unlock(sem, 0, flags);
			return -EINTR;
		}
		raw_spin_unlock_irqrestore(&m->wait_lock, flags);
		if (rw_read(&sem->readers) != 0) {
			schedule();
			set_current_state(state);
		}
	}
}

void __down_write(rw_semaphore *sem) { WARN_ON_ONCE(__down_write_common(sem, TASK_UNINTERRUPTIBLE)); }
int __down_write_killable(rw_semaphore *sem) { return __down_write_common(sem, TASK_KILLABLE) ? -EINTR : 0; }

int __down_write_trylock(rw_semaphore *sem)
{
	rt_mutex *m = &sem->rtmutex;
	if (!__rt_mutex_trylock(m))
		return 0;
	atomic_sub(RT_RW_READER_BIAS, &sem->readers);
	unsigned long flags;
	raw_spin_lock_irqsave(&m->wait_lock, flags);
	if (!rw_read(&sem->readers)) {
		rw_set(&sem->readers, RT_RW_WRITER_BIAS);
		raw_spin_unlock_irqrestore(&m->wait_lock, flags);
		return 1;
	}
	__up_write_unlock(sem, 0, flags);
	return 0;
}

void __up_write(rw_semaphore *sem)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&sem->rtmutex.wait_lock, flags);
	__up_write_unlock(sem, RT_RW_WRITER_BIAS, flags);
}

void __downgrade_write(rw_semaphore *sem)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&sem->rtmutex.wait_lock, flags);
	atomic_add(RT_RW_DOWNGRADE_ADD, &sem->readers);
	raw_spin_unlock_irqrestore(&sem->rtmutex.wait_lock, flags);
	__rt_mutex_unlock(&sem->rtmutex);
}

void down_read(rw_semaphore *sem) { __down_read(sem); }
int down_read_killable(rw_semaphore *sem) { return __down_read_killable(sem) ? -EINTR : 0; }
int down_read_trylock(rw_semaphore *sem) { return __down_read_trylock(sem); }
void up_read(rw_semaphore *sem) { __up_read(sem); }
void down_write(rw_semaphore *sem) { __down_write(sem); }
int down_write_killable(rw_semaphore *sem) { return __down_write_killable(sem) ? -EINTR : 0; }
int down_write_trylock(rw_semaphore *sem) { return __down_write_trylock(sem); }
void up_write(rw_semaphore *sem) { __up_write(sem); }
void downgrade_write(rw_semaphore *sem) { __downgrade_write(sem); }
