#pragma once
// Per-CPU local locks: one sleeping lock per CPU, taken with migration
// disabled so that the holder stays on the CPU whose data it guards. Its
// owner may take it again; the lock is released when the outermost hold
// ends.
#include <korva/percpu.h>
#include <korva/sched.h>
#include <korva/spinlock.h>

struct local_irq_lock {
	spinlock_t lock;
	task_struct *owner;
	int nestcnt;
};

#define DEFINE_LOCAL_IRQ_LOCK(lvar)                                                              \
	DEFINE_PER_CPU(local_irq_lock, lvar) = {__SPIN_LOCK_UNLOCKED(lvar.lock), nullptr, 0}

inline void __local_lock(local_irq_lock *lv)
{
	if (lv->owner != current) {
		spin_lock(&lv->lock);
		lv->owner = current;
	}
	lv->nestcnt++;
}

inline void __local_unlock(local_irq_lock *lv)
{
	if (--lv->nestcnt)
		return;
	lv->owner = nullptr;
	spin_unlock(&lv->lock);
}

#define local_lock(lvar)                                                                         \
	do {                                                                                     \
		migrate_disable();                                                               \
		__local_lock(this_cpu_ptr(&(lvar)));                                             \
	} while (0)

#define local_unlock(lvar)                                                                       \
	do {                                                                                     \
		__local_unlock(this_cpu_ptr(&(lvar)));                                           \
		migrate_enable();                                                                \
	} while (0)
