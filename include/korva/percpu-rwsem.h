#pragma once
// Per-CPU rw-semaphores: while no writer is active, readers touch only
// their own processor's counter; a writer switches readers to the slow
// path, takes the rw-semaphore and waits for the counters to sum to 0.
// Writers are rare and expensive.
#include <korva/percpu.h>
#include <korva/preempt.h>
#include <korva/rcu_sync.h>
#include <korva/rwlock.h>
#include <korva/smp.h>

struct task_struct;


struct rcuwait {
	task_struct *task;
};

struct percpu_rw_semaphore {
	rcu_sync rss;
	unsigned int *read_count; // per-CPU handle

	rw_semaphore rw_sem;
	rcuwait writer;
	int readers_block;
};

// A semaphore defined at compile time: its reader counts are a per-CPU
// variable of their own, so it needs no allocation and works from the
// first instruction of boot, before the per-CPU allocator exists. Its
// rcu_sync waits with synchronize_sched, which returns at once while only
// one processor runs, and queues its exit callback even before RCU is set
// up, so writers work early too. Never passed to percpu_free_rwsem.
#define DEFINE_STATIC_PERCPU_RWSEM(name)                                                         \
	static DEFINE_PER_CPU(unsigned int, __percpu_rwsem_rc_##name);                           \
	static constinit percpu_rw_semaphore name = {                                            \
		__RCU_SYNC_INITIALIZER((name).rss, RCU_SCHED_SYNC), &__percpu_rwsem_rc_##name,   \
		__RWSEM_INITIALIZER((name).rw_sem), {nullptr}, 0}

int __percpu_init_rwsem(percpu_rw_semaphore *sem, const char *name, void *key);
void percpu_free_rwsem(percpu_rw_semaphore *sem);
int __percpu_down_read(percpu_rw_semaphore *sem, int try_only);
void __percpu_up_read(percpu_rw_semaphore *sem);
void percpu_down_write(percpu_rw_semaphore *sem);
void percpu_up_write(percpu_rw_semaphore *sem);

inline unsigned int *percpu_read_count(percpu_rw_semaphore *sem) { return this_cpu_ptr(sem->read_count); }

inline void percpu_down_read(percpu_rw_semaphore *sem)
{
	preempt_disable();
	__atomic_fetch_add(percpu_read_count(sem), 1u, __ATOMIC_SEQ_CST);
	if (unlikely(!rcu_sync_is_idle(&sem->rss)))
		__percpu_down_read(sem, false);
	preempt_enable();
}

inline int percpu_down_read_trylock(percpu_rw_semaphore *sem)
{
	int ret = 1;
	preempt_disable();
	__atomic_fetch_add(percpu_read_count(sem), 1u, __ATOMIC_SEQ_CST);
	if (unlikely(!rcu_sync_is_idle(&sem->rss)))
		ret = __percpu_down_read(sem, true);
	preempt_enable();
	return ret;
}

inline void percpu_up_read(percpu_rw_semaphore *sem)
{
	preempt_disable();
	if (likely(rcu_sync_is_idle(&sem->rss)))
		__atomic_fetch_sub(percpu_read_count(sem), 1u, __ATOMIC_SEQ_CST);
	else
		__percpu_up_read(sem);
	preempt_enable();
}
