// Lockref and dec-and-lock with host threads as CPUs: no count is lost, and
// the releaser of the last reference always holds the lock when the count
// is zero.
#include "../../kernel/tests/lock_test_tasks.h"

#include <korva/ktest.h>
#include <korva/lockref.h>

namespace {

constexpr unsigned NCPU = 4;
constexpr int ROUNDS = 20000;

struct world {
	task_struct tasks[NCPU];
	lockref ref;
	spinlock_t obj_lock;
	atomic_t obj_count;
	int zero_seen_unlocked;
	int last_drops;
};

void lockref_worker(unsigned int cpu, void *p)
{
	auto *w = static_cast<world *>(p);
	this_cpu_write(current_task, &w->tasks[cpu]);
	for (int i = 0; i < ROUNDS; i++) {
		lockref_get(&w->ref);
		if (!lockref_put_or_lock(&w->ref)) {
			w->ref.count--;
			spin_unlock(&w->ref.lock);
		}
		if (lockref_get_not_zero(&w->ref))
			KEXPECT_TRUE(lockref_put_not_zero(&w->ref));
	}
}

// Each CPU takes references under the object lock (as a lookup would) and
// drops them with dec-and-lock. Whoever drops the last reference holds the
// lock, so the zero it sees cannot be raised again behind its back.
void dec_and_lock_worker(unsigned int cpu, void *p)
{
	auto *w = static_cast<world *>(p);
	this_cpu_write(current_task, &w->tasks[cpu]);
	for (int i = 0; i < ROUNDS; i++) {
		spin_lock(&w->obj_lock);
		atomic_inc(&w->obj_count);
		spin_unlock(&w->obj_lock);
		if (_atomic_dec_and_lock(&w->obj_count, &w->obj_lock)) {
			if (atomic_read(&w->obj_count) != 0)
				w->zero_seen_unlocked++;
			w->last_drops++;
			spin_unlock(&w->obj_lock);
		}
	}
}

} // namespace

KTEST(lockref_tsan, counts_survive_contention)
{
	static world w;
	for (auto &t : w.tasks)
		lock_test_task_init(&t, "lockref", 120);
	spin_lock_init(&w.ref.lock);
	w.ref.count = 1;
	host_percpu_setup(NCPU);
	host_run_cpus(NCPU, lockref_worker, &w);
	KEXPECT_EQ(w.ref.count, 1);
}

KTEST(lockref_tsan, dec_and_lock_never_exposes_zero)
{
	static world w;
	for (auto &t : w.tasks)
		lock_test_task_init(&t, "declock", 120);
	spin_lock_init(&w.obj_lock);
	atomic_set(&w.obj_count, 0);
	host_percpu_setup(NCPU);
	host_run_cpus(NCPU, dec_and_lock_worker, &w);
	KEXPECT_EQ(w.zero_seen_unlocked, 0);
	KEXPECT_GT(w.last_drops, 0);
	KEXPECT_EQ(atomic_read(&w.obj_count), 0);
}
