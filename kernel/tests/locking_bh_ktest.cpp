// Soft-interrupt-disabling lock forms and the timed semaphore down.
#include <asm/processor.h>
#include <korva/errno.h>
#include <korva/interrupt.h>
#include <korva/jiffies.h>
#include <korva/ktest.h>
#include <korva/rwlock.h>
#include <korva/sched.h>
#include <korva/semaphore.h>
#include <korva/spinlock.h>

namespace {
int tasklet_runs;
void count_run(unsigned long) { __atomic_fetch_add(&tasklet_runs, 1, __ATOMIC_RELAXED); }

// A tasklet scheduled under the lock must run after the unlock and, where
// the holder cannot be preempted, not before it. Under a sleeping lock the
// holder can be preempted, and until the per-number soft-interrupt locks
// exist the soft-interrupt thread may then run the tasklet early.
template <typename Lock, typename Unlock> void tasklet_waits_for_unlock(Lock lock, Unlock unlock, bool holder_pinned)
{
	static tasklet_struct t;
	tasklet_init(&t, count_run, 0);
	tasklet_runs = 0;
	lock();
	tasklet_schedule(&t);
	for (int i = 0; i < 100000; i++)
		cpu_relax();
	if (holder_pinned)
		KEXPECT_EQ(__atomic_load_n(&tasklet_runs, __ATOMIC_RELAXED), 0);
	unlock();
	unsigned long end = jiffies + 100;
	while (!__atomic_load_n(&tasklet_runs, __ATOMIC_RELAXED) && time_before(jiffies, end))
		schedule_timeout_uninterruptible(1);
	KEXPECT_EQ(__atomic_load_n(&tasklet_runs, __ATOMIC_RELAXED), 1);
}
} // namespace

KTEST(locking_bh, bh_forms_hold_off_soft_interrupts)
{
	static DEFINE_SPINLOCK(lock);
	static DEFINE_RAW_SPINLOCK(raw);
	static rwlock_t rw;
	rwlock_init(&rw);
	tasklet_waits_for_unlock([] { spin_lock_bh(&lock); }, [] { spin_unlock_bh(&lock); }, false);
	tasklet_waits_for_unlock([] { raw_spin_lock_bh(&raw); }, [] { raw_spin_unlock_bh(&raw); }, false);
	tasklet_waits_for_unlock([] { read_lock_bh(&rw); }, [] { read_unlock_bh(&rw); }, false);
	tasklet_waits_for_unlock([] { write_lock_bh(&rw); }, [] { write_unlock_bh(&rw); }, false);
	KEXPECT_TRUE(spin_trylock_bh(&lock));
	spin_unlock_bh(&lock);
	KEXPECT_TRUE(raw_spin_trylock_bh(&raw));
	raw_spin_unlock_bh(&raw);
}

// The raw _bh forms pin the holder by migration, not by preemption, in
// the inline forms and in the entry points of the lock text alike.
KTEST(locking_bh, raw_bh_forms_leave_preemption_enabled)
{
	static DEFINE_RAW_SPINLOCK(raw);
	struct form {
		void (*lock)(raw_spinlock_t *);
		int (*trylock)(raw_spinlock_t *);
		void (*unlock)(raw_spinlock_t *);
	};
	const form forms[] = {
		{[](raw_spinlock_t *l) { raw_spin_lock_bh(l); }, [](raw_spinlock_t *l) { return int(raw_spin_trylock_bh(l)); },
		 [](raw_spinlock_t *l) { raw_spin_unlock_bh(l); }},
		{_raw_spin_lock_bh, _raw_spin_trylock_bh, _raw_spin_unlock_bh},
	};
	int pc = preempt_count(), nest = current->softirq_nestcnt, md = current->migrate_disable;
	for (const form &f : forms) {
		f.lock(&raw);
		KEXPECT_EQ(preempt_count(), pc);
		KEXPECT_EQ(current->softirq_nestcnt, nest + 1);
		KEXPECT_NE(current->migrate_disable, 0);
		// A trylock of the held lock fails and undoes its soft-interrupt level.
		KEXPECT_EQ(f.trylock(&raw), 0);
		KEXPECT_EQ(current->softirq_nestcnt, nest + 1);
		f.unlock(&raw);
		KEXPECT_EQ(f.trylock(&raw), 1);
		KEXPECT_EQ(preempt_count(), pc);
		f.unlock(&raw);
		KEXPECT_EQ(current->softirq_nestcnt, nest);
		KEXPECT_EQ(current->migrate_disable, md);
	}
	KEXPECT_EQ(in_lock_functions(reinterpret_cast<unsigned long>(_raw_spin_lock_bh)), 1);
	KEXPECT_EQ(in_lock_functions(reinterpret_cast<unsigned long>(_raw_spin_trylock_bh)), 1);
	KEXPECT_EQ(in_lock_functions(reinterpret_cast<unsigned long>(_raw_spin_unlock_bh)), 1);
}

KTEST(locking_bh, down_timeout_expires_or_takes_a_unit)
{
	semaphore sem;
	sema_init(&sem, 1);
	KEXPECT_EQ(down_timeout(&sem, 5), 0);
	KEXPECT_EQ(sem.count, 0u);
	KEXPECT_EQ(down_timeout(&sem, 0), -ETIME);
	unsigned long start = jiffies;
	KEXPECT_EQ(down_timeout(&sem, 3), -ETIME);
	KEXPECT_GE(jiffies - start, 2ul);
	KEXPECT_TRUE(list_empty(&sem.wait_list));
	up(&sem);
	KEXPECT_EQ(sem.count, 1u);
}
