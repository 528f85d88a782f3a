#pragma once
// Stand-in tasks for lock tests that need no threads: a test makes one of
// them current (its CPU's current task) to act as it, and queues the others
// as waiters through the proxy interface.
#include <korva/preempt.h>
#include <korva/rtmutex.h>
#include <korva/sched.h>
#include <korva/spinlock.h>
#include <korva/string.h>

inline void lock_test_task_init(task_struct *p, const char *name, int prio, u64 deadline = 0)
{
	memset(p, 0, sizeof(*p));
	p->state = TASK_RUNNING;
	p->on_cpu = 1;
	p->prio = p->normal_prio = p->static_prio = prio;
	p->dl.deadline = deadline;
	raw_spin_lock_init(&p->pi_lock);
	p->pi_waiters = RB_ROOT_CACHED;
	strscpy(p->comm, name, sizeof(p->comm));
	sched_stand_in_init(p);
}

// Runs as task p until the scope ends. Preemption stays off meanwhile: a
// context switch would put the real task back in `current`, and a
// migration would leave the borrowed one on the old processor.
struct [[nodiscard]] as_task {
	task_struct *saved;
	explicit as_task(task_struct *p)
	{
		preempt_disable();
		saved = this_cpu_read(current_task);
		this_cpu_write(current_task, p);
	}
	~as_task()
	{
		this_cpu_write(current_task, saved);
		preempt_enable();
	}
	as_task(const as_task &) = delete;
	as_task &operator=(const as_task &) = delete;
};

inline unsigned long owner_word(const rt_mutex *lock)
{
	return __atomic_load_n(reinterpret_cast<const unsigned long *>(&lock->owner), __ATOMIC_ACQUIRE);
}
inline int prio_of(const task_struct *p) { return __atomic_load_n(&p->prio, __ATOMIC_RELAXED); }

// A host thread standing for a CPU runs as a task of its own while it
// works: sleeping locks know their owner, so CPUs must not share one.
// Unlike as_task, preemption stays on.
struct [[nodiscard]] cpu_thread_task {
	task_struct *saved;
	cpu_thread_task(task_struct *p, const char *name)
	{
		lock_test_task_init(p, name, 120);
		saved = this_cpu_read(current_task);
		this_cpu_write(current_task, p);
	}
	~cpu_thread_task() { this_cpu_write(current_task, saved); }
	cpu_thread_task(const cpu_thread_task &) = delete;
	cpu_thread_task &operator=(const cpu_thread_task &) = delete;
};
