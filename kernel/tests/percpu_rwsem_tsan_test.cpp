// Per-CPU rw-semaphores with host threads as processors.
#include "lock_test_tasks.h"

#include <asm/processor.h>
#include <korva/cpumask.h>
#include <korva/ktest.h>
#include <korva/percpu-rwsem.h>
#include <korva/percpu_alloc.h>

namespace {
struct prw_world {
	percpu_rw_semaphore sem;
	task_struct tasks[4];
	int readers_inside;
	int writer_inside;
	bool overlap;
	unsigned long written;
};

void prw_task(unsigned int cpu, void *p)
{
	prw_world *w = static_cast<prw_world *>(p);
	this_cpu_write(current_task, &w->tasks[cpu]);
	for (int i = 0; i < (cpu == 0 ? 30 : 200); i++) {
		if (cpu == 0) {
			percpu_down_write(&w->sem);
			__atomic_store_n(&w->writer_inside, 1, __ATOMIC_SEQ_CST);
			if (__atomic_load_n(&w->readers_inside, __ATOMIC_SEQ_CST))
				w->overlap = true;
			w->written++;
			__atomic_store_n(&w->writer_inside, 0, __ATOMIC_SEQ_CST);
			percpu_up_write(&w->sem);
		} else {
			percpu_down_read(&w->sem);
			__atomic_fetch_add(&w->readers_inside, 1, __ATOMIC_SEQ_CST);
			if (__atomic_load_n(&w->writer_inside, __ATOMIC_SEQ_CST))
				w->overlap = true;
			__atomic_fetch_sub(&w->readers_inside, 1, __ATOMIC_SEQ_CST);
			percpu_up_read(&w->sem);
		}
	}
}
} // namespace

KTEST(percpu_rwsem_host, writers_exclude_readers)
{
	static prw_world w;
	host_percpu_setup(4);
	for (int i = 0; i < 4; i++) {
		set_cpu_possible(i, true);
		lock_test_task_init(&w.tasks[i], "task", 120);
	}
	KASSERT_EQ(__percpu_init_rwsem(&w.sem, nullptr, nullptr), 0);
	host_run_cpus(4, prw_task, &w);
	KEXPECT_FALSE(w.overlap);
	KEXPECT_EQ(w.written, 30ul);
	KEXPECT_TRUE(rcu_sync_is_idle(&w.sem.rss));
	percpu_free_rwsem(&w.sem);
	KEXPECT_TRUE(w.sem.read_count == nullptr);
}

KTEST(percpu_rwsem_host, reader_moving_between_processors)
{
	host_percpu_setup(2);
	set_cpu_possible(1, true);
	percpu_rw_semaphore sem = {};
	// Never initialised: freeing does nothing.
	percpu_free_rwsem(&sem);
	KASSERT_EQ(__percpu_init_rwsem(&sem, nullptr, nullptr), 0);
	percpu_down_read(&sem);
	host_set_this_cpu(1);
	percpu_up_read(&sem);
	host_set_this_cpu(0);
	unsigned int *c0 = per_cpu_ptr(sem.read_count, 0), *c1 = per_cpu_ptr(sem.read_count, 1);
	KEXPECT_EQ(*c0, 1u);
	KEXPECT_EQ(*c1, ~0u);
	KEXPECT_EQ(*c0 + *c1, 0u);
	KEXPECT_EQ(percpu_down_read_trylock(&sem), 1);
	percpu_up_read(&sem);
	percpu_free_rwsem(&sem);
}
