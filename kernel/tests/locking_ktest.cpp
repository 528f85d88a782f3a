// Lock behaviour in the running kernel: the contended-path mode chosen from
// the hypervisor bit, the lock text range, and the bookkeeping of the
// sleeping spinlock, reader-writer lock and semaphore fast paths. CI runs
// this suite with and without the hypervisor bit.
#include <asm/processor.h>
#include <korva/completion.h>
#include <korva/errno.h>
#include <korva/hrtimer.h>
#include <korva/kthread.h>
#include <korva/ktest.h>
#include <korva/mutex.h>
#include <korva/qrwlock.h>
#include <korva/rwlock.h>
#include <korva/sched.h>
#include <korva/semaphore.h>
#include <korva/smp.h>
#include <korva/spinlock.h>
#include <korva/time64.h>
#include <korva/timekeeping.h>

extern "C" char __lock_text_end[];
int cpu_nr_pinned(int cpu);

KTEST(locking, raw_spinlock_mode_follows_hypervisor_bit)
{
	bool hypervisor = cpuid(1).ecx & (1u << 31);
	KEXPECT_EQ(virt_spin_lock_key, hypervisor);
	DEFINE_RAW_SPINLOCK(lock);
	int pc = preempt_count();
	raw_spin_lock(&lock);
	KEXPECT_EQ(lock.raw_lock.val.counter, 1);
	KEXPECT_EQ(preempt_count(), pc + 1);
	KEXPECT_FALSE(raw_spin_trylock(&lock));
	KEXPECT_EQ(preempt_count(), pc + 1);
	raw_spin_unlock(&lock);
	KEXPECT_EQ(preempt_count(), pc);
	unsigned long flags;
	raw_spin_lock_irqsave(&lock, flags);
	KEXPECT_TRUE(irqs_disabled());
	raw_spin_unlock_irqrestore(&lock, flags);
	KEXPECT_EQ(lock.raw_lock.val.counter, 0);
}

KTEST(locking, lock_text_range)
{
	KEXPECT_EQ(in_lock_functions(reinterpret_cast<unsigned long>(&_raw_spin_lock)), 1);
	KEXPECT_EQ(in_lock_functions(reinterpret_cast<unsigned long>(&rt_spin_lock)), 1);
	KEXPECT_EQ(in_lock_functions(reinterpret_cast<unsigned long>(__lock_text_end)), 0);
	KEXPECT_EQ(in_lock_functions(reinterpret_cast<unsigned long>(&in_lock_functions)), 0);
}

KTEST(locking, sleeping_spinlock_bookkeeping)
{
	DEFINE_SPINLOCK(lock);
	task_struct *self = current;
	int held = self->sleeping_lock, pinned = self->migrate_disable;
	int rcu_nest = self->rcu_read_lock_nesting, lazy = self->thread_info.preempt_lazy_count;
	spin_lock(&lock);
	KEXPECT_EQ(self->sleeping_lock, held + 1);
	KEXPECT_EQ(self->migrate_disable, pinned + 1);
	KEXPECT_EQ(self->rcu_read_lock_nesting, rcu_nest + 1);
	// The first pin records the processor in the task and its run queue
	// and holds off lazy preemption.
	int cpu = raw_smp_processor_id();
	KEXPECT_EQ(self->pinned_on_cpu, cpu);
	KEXPECT_GE(cpu_nr_pinned(cpu), 1);
	KEXPECT_EQ(self->thread_info.preempt_lazy_count, lazy + (pinned ? 0 : 1));
	KEXPECT_EQ(rt_mutex_owner(&lock.lock), self);
	// A nested lock only counts.
	DEFINE_SPINLOCK(inner);
	int nr_pinned = cpu_nr_pinned(cpu);
	spin_lock(&inner);
	KEXPECT_EQ(self->migrate_disable, pinned + 2);
	KEXPECT_EQ(cpu_nr_pinned(cpu), nr_pinned);
	spin_unlock(&inner);
	KEXPECT_EQ(self->migrate_disable, pinned + 1);
	KEXPECT_EQ(self->pinned_on_cpu, cpu);
	// A failed trylock leaves every count as it was.
	KEXPECT_EQ(spin_trylock(&lock), 0);
	KEXPECT_EQ(self->sleeping_lock, held + 1);
	KEXPECT_EQ(self->migrate_disable, pinned + 1);
	// The flags are 0 whether or not the lock was taken.
	unsigned long flags = 0x200;
	KEXPECT_EQ(rt_spin_trylock_irqsave(&lock, &flags), 0);
	KEXPECT_EQ(flags, 0ul);
	spin_unlock(&lock);
	KEXPECT_EQ(self->sleeping_lock, held);
	KEXPECT_EQ(self->migrate_disable, pinned);
	KEXPECT_EQ(self->rcu_read_lock_nesting, rcu_nest);
	if (!pinned)
		KEXPECT_EQ(self->pinned_on_cpu, -1);
	KEXPECT_EQ(self->thread_info.preempt_lazy_count, lazy);
	flags = 0x200;
	KEXPECT_EQ(rt_spin_trylock_irqsave(&lock, &flags), 1);
	KEXPECT_EQ(flags, 0ul);
	KEXPECT_EQ(self->sleeping_lock, held + 1);
	spin_unlock_irqrestore(&lock, flags);
	KEXPECT_EQ(lock.lock.owner, nullptr);
	KEXPECT_EQ(self->sleeping_lock, held);
}

KTEST(locking, rwlock_and_semaphore_counts)
{
	DEFINE_RWLOCK(rw);
	KEXPECT_EQ(rt_write_can_lock(&rw), 1);
	read_lock(&rw);
	KEXPECT_EQ(rt_read_can_lock(&rw), 1);
	KEXPECT_EQ(rt_write_can_lock(&rw), 0);
	KEXPECT_EQ(write_trylock(&rw), 0);
	KEXPECT_EQ(atomic_read(&rw.readers), RT_RW_READER_BIAS + 1);
	read_unlock(&rw);
	write_lock(&rw);
	KEXPECT_EQ(atomic_read(&rw.readers), RT_RW_WRITER_BIAS);
	KEXPECT_EQ(rt_read_can_lock(&rw), 0);
	KEXPECT_EQ(read_trylock(&rw), 0);
	write_unlock(&rw);
	KEXPECT_EQ(atomic_read(&rw.readers), RT_RW_READER_BIAS);

	semaphore sem;
	sema_init(&sem, 1);
	KEXPECT_EQ(down_trylock(&sem), 0);
	KEXPECT_EQ(down_trylock(&sem), 1);
	KEXPECT_EQ(sem.count, 0u);
	up(&sem);
	KEXPECT_EQ(sem.count, 1u);
	KEXPECT_EQ(down_interruptible(&sem), 0);
	KEXPECT_EQ(sem.count, 0u);
	up(&sem);

	DECLARE_RWSEM(rwsem);
	KEXPECT_EQ(down_write_trylock(&rwsem), 1);
	KEXPECT_EQ(down_read_trylock(&rwsem), 0);
	downgrade_write(&rwsem);
	KEXPECT_EQ(down_read_trylock(&rwsem), 1);
	KEXPECT_EQ(atomic_read(&rwsem.readers), RT_RW_READER_BIAS + 2);
	up_read(&rwsem);
	up_read(&rwsem);
	KEXPECT_FALSE(rwsem_is_locked(&rwsem));
}

namespace {
struct timed_waiter {
	rt_mutex lock;
	completion done;
	int ret;
	bool timer_queued;
};
int timed_waiter_fn(void *p)
{
	auto *w = static_cast<timed_waiter *>(p);
	hrtimer_sleeper sl;
	hrtimer_init_sleeper(&sl, CLOCK_MONOTONIC, HRTIMER_MODE_ABS, current);
	hrtimer_set_expires(&sl.timer, ktime_get() + 10 * NSEC_PER_MSEC);
	w->ret = rt_mutex_timed_lock(&w->lock, &sl);
	w->timer_queued = hrtimer_is_queued(&sl.timer);
	if (!w->ret)
		rt_mutex_unlock(&w->lock);
	complete(&w->done);
	return 0;
}
} // namespace

// The lock arms the waiter's timer itself and cancels it on the way out.
KTEST(locking, timed_rt_mutex_wait_expires)
{
	static timed_waiter w;
	__rt_mutex_init(&w.lock, nullptr, nullptr);
	init_completion(&w.done);
	w.ret = 1;
	rt_mutex_lock(&w.lock);
	KASSERT_FALSE(IS_ERR(kthread_run(timed_waiter_fn, &w, "ktest_timed")));
	bool finished = wait_for_completion_timeout(&w.done, HZ) != 0;
	rt_mutex_unlock(&w.lock);
	if (!finished)
		wait_for_completion(&w.done);
	KEXPECT_TRUE(finished);
	KEXPECT_EQ(w.ret, -ETIMEDOUT);
	KEXPECT_FALSE(w.timer_queued);
}

namespace {
struct io_waiter {
	mutex lock;
	completion done;
	task_struct *task;
	int iowait_after;
};
int io_waiter_fn(void *p)
{
	auto *w = static_cast<io_waiter *>(p);
	mutex_lock_io(&w->lock);
	w->iowait_after = current->in_iowait;
	mutex_unlock(&w->lock);
	complete(&w->done);
	return 0;
}
} // namespace

// The wait for the mutex counts as I/O wait, and the mark is taken off
// again with the lock.
KTEST(locking, mutex_lock_io_waits_as_io)
{
	static io_waiter w;
	mutex_init(&w.lock);
	init_completion(&w.done);
	w.iowait_after = -1;
	mutex_lock(&w.lock);
	w.task = kthread_run(io_waiter_fn, &w, "ktest_lock_io");
	KASSERT_FALSE(IS_ERR(w.task));
	for (int i = 0; i < 100 && !rt_mutex_has_waiters(&w.lock.lock); i++)
		schedule_timeout_uninterruptible(1);
	KEXPECT_TRUE(rt_mutex_has_waiters(&w.lock.lock));
	KEXPECT_EQ(static_cast<int>(READ_ONCE(w.task)->in_iowait), 1);
	mutex_unlock(&w.lock);
	wait_for_completion(&w.done);
	KEXPECT_EQ(w.iowait_after, 0);

	// The token restores an outer mark.
	int token = io_schedule_prepare();
	int inner = io_schedule_prepare();
	KEXPECT_EQ(inner, 1);
	io_schedule_finish(inner);
	KEXPECT_EQ(static_cast<int>(current->in_iowait), 1);
	io_schedule_finish(token);
	KEXPECT_EQ(static_cast<int>(current->in_iowait), 0);
}
