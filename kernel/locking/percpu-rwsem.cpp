// Per-CPU rw-semaphores: the slow paths and the writer side.
#include <korva/bug.h>
#include <korva/errno.h>
#include <korva/percpu-rwsem.h>
#include <korva/sched.h>
#include <korva/sched/wake_q.h>
#include <korva/cpumask.h>
#include <korva/percpu_alloc.h>

int __percpu_init_rwsem(percpu_rw_semaphore *sem, const char *, void *)
{
	sem->read_count = alloc_percpu<unsigned int>();
	if (!sem->read_count)
		return -ENOMEM;
	// Readers test the switch with preemption disabled: sched flavour.
	rcu_sync_init(&sem->rss, RCU_SCHED_SYNC);
	init_rwsem(&sem->rw_sem);
	sem->writer.task = nullptr;
	sem->readers_block = 0;
	return 0;
}

// Safe on a zero-filled object that was never initialised.
void percpu_free_rwsem(percpu_rw_semaphore *sem)
{
	if (!sem->read_count)
		return;
	rcu_sync_dtor(&sem->rss);
	free_percpu(sem->read_count);
	sem->read_count = nullptr;
}

static void rcuwait_wake_up(rcuwait *w)
{
	task_struct *task = __atomic_load_n(&w->task, __ATOMIC_ACQUIRE);
	if (task)
		wake_up_process(task);
}

void __percpu_up_read(percpu_rw_semaphore *sem)
{
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	__atomic_fetch_sub(percpu_read_count(sem), 1u, __ATOMIC_SEQ_CST);
	rcuwait_wake_up(&sem->writer);
}

// Entered with preemption disabled and this processor's count already
// incremented.
int __percpu_down_read(percpu_rw_semaphore *sem, int try_only)
{
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	if (!__atomic_load_n(&sem->readers_block, __ATOMIC_SEQ_CST))
		return 1;
	__percpu_up_read(sem);
	if (try_only)
		return 0;
	preempt_enable_no_resched();
	__down_read(&sem->rw_sem);
	preempt_disable();
	__atomic_fetch_add(percpu_read_count(sem), 1u, __ATOMIC_SEQ_CST);
	preempt_enable_no_resched();
	__up_read(&sem->rw_sem);
	preempt_disable();
	return 1;
}

static unsigned int readers_active(percpu_rw_semaphore *sem)
{
	unsigned int sum = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		sum += __atomic_load_n(per_cpu_ptr(sem->read_count, cpu), __ATOMIC_SEQ_CST);
	return sum;
}

void percpu_down_write(percpu_rw_semaphore *sem)
{
	// After the grace period every reader takes the slow path.
	rcu_sync_enter(&sem->rss);
	down_write(&sem->rw_sem);
	__atomic_store_n(&sem->readers_block, 1, __ATOMIC_SEQ_CST);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	task_struct *self = current;
	WARN_ON(self->flags & PF_EXITING);
	__atomic_store_n(&sem->writer.task, self, __ATOMIC_RELEASE);
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (!readers_active(sem))
			break;
		schedule();
	}
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	__atomic_store_n(&sem->writer.task, nullptr, __ATOMIC_RELEASE);
	__set_current_state(TASK_RUNNING);
}

void percpu_up_write(percpu_rw_semaphore *sem)
{
	__atomic_store_n(&sem->readers_block, 0, __ATOMIC_RELEASE);
	up_write(&sem->rw_sem);
	// Readers go back to the fast path one grace period from now.
	rcu_sync_exit(&sem->rss);
}
