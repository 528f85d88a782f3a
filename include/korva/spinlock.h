#pragma once
// Spinning and sleeping spinlocks.
//
// raw_spinlock_t is the only lock that really spins: a queued spinlock held
// with preemption (and, in the _irq forms, interrupts) disabled. Under a
// hypervisor the contended path is a plain test-and-set loop instead, since
// a preempted virtual processor at the head of a fair queue would stall
// every waiter behind it.
//
// spinlock_t sleeps: it is an rt_mutex with priority inheritance. Its holder
// keeps migration disabled and an RCU read-side section open, so code that
// relies on a spinlock pinning it to its processor stays correct. The
// interrupt-disabling forms are the plain forms: interrupts stay enabled.
#include <korva/compiler.h>
#include <korva/irqflags.h>
#include <korva/preempt.h>
#include <korva/rtmutex.h>
#include <korva/spinlock_types.h>

// Lock entry points live between __lock_text_start and __lock_text_end.
#ifdef KORVA_HOST
#define __lockfunc __attribute__((section("korva_lock_text"), __noinline__))
#else
#define __lockfunc __attribute__((section(".spinlock.text"), __noinline__))
#endif

// While set, contended raw spinlocks use the test-and-set loop. Start-up
// clears it when the processor does not report a hypervisor.
extern bool virt_spin_lock_key;
void native_pv_lock_init(void);

void queued_spin_lock_slowpath(qspinlock *lock, u32 val);

__always_inline bool queued_spin_is_locked(qspinlock *lock)
{
	return __atomic_load_n(&lock->val.counter, __ATOMIC_RELAXED) != 0;
}
__always_inline bool queued_spin_trylock(qspinlock *lock)
{
	int val = __atomic_load_n(&lock->val.counter, __ATOMIC_RELAXED);
	if (unlikely(val))
		return false;
	return __atomic_compare_exchange_n(&lock->val.counter, &val, (int)_Q_LOCKED_VAL, false,
					   __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}
__always_inline void queued_spin_lock(qspinlock *lock)
{
	int val = 0;
	if (likely(__atomic_compare_exchange_n(&lock->val.counter, &val, (int)_Q_LOCKED_VAL, false,
					       __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)))
		return;
	queued_spin_lock_slowpath(lock, static_cast<u32>(val));
}
__always_inline void queued_spin_unlock(qspinlock *lock)
{
	__atomic_store_n(&lock->locked, 0, __ATOMIC_RELEASE);
}

void _raw_spin_lock(raw_spinlock_t *lock);
void _raw_spin_lock_irq(raw_spinlock_t *lock);
unsigned long _raw_spin_lock_irqsave(raw_spinlock_t *lock);
int _raw_spin_trylock(raw_spinlock_t *lock);
void _raw_spin_lock_bh(raw_spinlock_t *lock);
int _raw_spin_trylock_bh(raw_spinlock_t *lock);
void _raw_spin_unlock_bh(raw_spinlock_t *lock);
void _raw_spin_unlock_irq(raw_spinlock_t *lock);
void _raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags);
// 1 when addr lies in the lock entry points' text.
int in_lock_functions(unsigned long addr);

inline void raw_spin_lock_init(raw_spinlock_t *lock) { lock->raw_lock.val.counter = 0; }
#define DEFINE_RAW_SPINLOCK(name) raw_spinlock_t name = __RAW_SPIN_LOCK_UNLOCKED(name)

// The uncontended paths are inline: one compare-and-exchange of the lock
// word and the preemption (and interrupt) bookkeeping; only the contended
// path is a call. The _raw_ entry points above are these same forms out of
// line.
__always_inline void raw_spin_lock(raw_spinlock_t *lock)
{
	preempt_disable();
	queued_spin_lock(&lock->raw_lock);
}
__always_inline bool raw_spin_trylock(raw_spinlock_t *lock)
{
	preempt_disable();
	if (likely(queued_spin_trylock(&lock->raw_lock)))
		return true;
	preempt_enable();
	return false;
}
__always_inline void raw_spin_unlock(raw_spinlock_t *lock)
{
	queued_spin_unlock(&lock->raw_lock);
	preempt_enable();
}
__always_inline bool raw_spin_is_locked(raw_spinlock_t *lock) { return queued_spin_is_locked(&lock->raw_lock); }
__always_inline unsigned long __raw_spin_lock_irqsave(raw_spinlock_t *lock)
{
	unsigned long flags = arch_local_irq_save();
	preempt_disable();
	queued_spin_lock(&lock->raw_lock);
	return flags;
}
#define raw_spin_lock_irqsave(lock, flags) ((flags) = __raw_spin_lock_irqsave(lock))
__always_inline void raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags)
{
	queued_spin_unlock(&lock->raw_lock);
	arch_local_irq_restore(flags);
	preempt_enable();
}
__always_inline void raw_spin_lock_irq(raw_spinlock_t *lock)
{
	native_irq_disable();
	preempt_disable();
	queued_spin_lock(&lock->raw_lock);
}
__always_inline void raw_spin_unlock_irq(raw_spinlock_t *lock)
{
	queued_spin_unlock(&lock->raw_lock);
	native_irq_enable();
	preempt_enable();
}

// The _bh forms keep this CPU's soft interrupts from running while held
// (defined with the soft-interrupt machinery).
void local_bh_disable(void);
void local_bh_enable(void);

// Preemption stays enabled in these: the migration disabling of
// local_bh_disable keeps the holder on its CPU.
__always_inline void raw_spin_lock_bh(raw_spinlock_t *lock)
{
	local_bh_disable();
	queued_spin_lock(&lock->raw_lock);
}
__always_inline void raw_spin_unlock_bh(raw_spinlock_t *lock)
{
	queued_spin_unlock(&lock->raw_lock);
	local_bh_enable();
}
__always_inline bool raw_spin_trylock_bh(raw_spinlock_t *lock)
{
	local_bh_disable();
	if (likely(queued_spin_trylock(&lock->raw_lock)))
		return true;
	local_bh_enable();
	return false;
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

// The sleeping spinlock.
struct spinlock_t {
	rt_mutex lock;
	unsigned int break_lock;
};

#define __SPIN_LOCK_UNLOCKED(name) {__RT_MUTEX_INITIALIZER_SAVE_STATE(name.lock), 0}
#define DEFINE_SPINLOCK(name) spinlock_t name = __SPIN_LOCK_UNLOCKED(name)

void rt_spin_lock(spinlock_t *lock);
void rt_spin_unlock(spinlock_t *lock);
int rt_spin_trylock(spinlock_t *lock);
int rt_spin_trylock_irqsave(spinlock_t *lock, unsigned long *flags);
void rt_spin_unlock_wait(spinlock_t *lock);
void __rt_spin_lock(rt_mutex *lock);
void __rt_spin_unlock(rt_mutex *lock);
void rt_spin_lock_slowlock_locked(rt_mutex *lock, rt_mutex_waiter *waiter, unsigned long flags);
void rt_spin_lock_slowunlock(rt_mutex *lock);
void __rt_spin_lock_init(spinlock_t *lock, const char *name, void *key);

inline void spin_lock_init(spinlock_t *lock)
{
	__rt_mutex_init(&lock->lock, nullptr, nullptr);
	lock->lock.save_state = 1;
	lock->break_lock = 0;
	__rt_spin_lock_init(lock, nullptr, nullptr);
}
__always_inline void spin_lock(spinlock_t *lock) { rt_spin_lock(lock); }
__always_inline void spin_unlock(spinlock_t *lock) { rt_spin_unlock(lock); }
__always_inline int spin_trylock(spinlock_t *lock) { return rt_spin_trylock(lock); }
__always_inline void spin_lock_irq(spinlock_t *lock) { rt_spin_lock(lock); }
__always_inline void spin_unlock_irq(spinlock_t *lock) { rt_spin_unlock(lock); }
__always_inline void spin_lock_bh(spinlock_t *lock)
{
	local_bh_disable();
	rt_spin_lock(lock);
}
__always_inline void spin_unlock_bh(spinlock_t *lock)
{
	rt_spin_unlock(lock);
	local_bh_enable();
}
__always_inline int spin_trylock_bh(spinlock_t *lock)
{
	local_bh_disable();
	int ret = rt_spin_trylock(lock);
	if (!ret)
		local_bh_enable();
	return ret;
}
#define spin_lock_irqsave(lock, flags)                                                           \
	do {                                                                                     \
		(flags) = 0;                                                                     \
		rt_spin_lock(lock);                                                              \
	} while (0)
#define spin_trylock_irqsave(lock, flags) rt_spin_trylock_irqsave((lock), &(flags))
__always_inline void spin_unlock_irqrestore(spinlock_t *lock, unsigned long) { rt_spin_unlock(lock); }
__always_inline bool spin_is_locked(spinlock_t *lock) { return rt_mutex_is_locked(&lock->lock); }

// Scoped form: the lock is released when the guard leaves scope.
struct [[nodiscard]] spin_guard {
	spinlock_t *lock;
	explicit spin_guard(spinlock_t *l) : lock(l) { spin_lock(lock); }
	~spin_guard() { spin_unlock(lock); }
	spin_guard(const spin_guard &) = delete;
	spin_guard &operator=(const spin_guard &) = delete;
};
