#pragma once
// INTERIM (docs/interim.md): kernel threads without a scheduler. A thread is
// a task record plus one pass of its loop; waking it queues it, and the
// queue is run at the end of the outermost interrupt, or wherever
// kthread_run_pending_interim is called, on the waking CPU. The scheduler
// issue replaces this with real threads.
#include <korva/sched.h>

struct kthread_interim {
	task_struct task;
	void (*run_once)(void *data);
	void *data;
	bool should_stop;
	bool queued;
	kthread_interim *next;
};

task_struct *kthread_create_interim(void (*run_once)(void *data), void *data, const char *namefmt, ...)
	__printf(3, 4);
// Marks the thread runnable; returns false if it already was.
bool kthread_interim_wake(task_struct *t);
// One last pass if work is pending, then the thread is gone.
void kthread_stop_interim(task_struct *t);
bool kthread_should_stop_interim(task_struct *t);
void sched_setscheduler_nocheck_interim(task_struct *t, unsigned int policy, unsigned int prio);
void kthread_run_pending_interim(void);
bool kthread_pending_interim(void);
// Tests that decide themselves when threads run keep interrupt exits from
// running them meanwhile.
extern bool kthread_interim_irq_exit_held;
