// Instructions per uncontended lock and unlock: the raw spinlock, the
// sleeping spinlock, the mutex and the hot-plug read side.
#include <korva/cpu.h>
#include <korva/kbench.h>
#include <korva/mutex.h>
#include <korva/spinlock.h>

static DEFINE_RAW_SPINLOCK(bench_raw_lock);
static DEFINE_SPINLOCK(bench_spin_lock);
static DEFINE_MUTEX(bench_mutex);

KBENCH_GOAL(raw_spin_lock_unlock, 20)
{
	for (unsigned long i = 0; i < ops; i++) {
		raw_spin_lock(&bench_raw_lock);
		raw_spin_unlock(&bench_raw_lock);
	}
}

KBENCH_GOAL(spin_lock_unlock, 80)
{
	for (unsigned long i = 0; i < ops; i++) {
		spin_lock(&bench_spin_lock);
		spin_unlock(&bench_spin_lock);
	}
}

KBENCH_GOAL(mutex_lock_unlock, 80)
{
	for (unsigned long i = 0; i < ops; i++) {
		mutex_lock(&bench_mutex);
		mutex_unlock(&bench_mutex);
	}
}

KBENCH_GOAL(cpus_read_lock_unlock, 45)
{
	for (unsigned long i = 0; i < ops; i++) {
		cpus_read_lock();
		cpus_read_unlock();
	}
}
