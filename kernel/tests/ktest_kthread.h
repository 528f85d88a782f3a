#pragma once
// For test threads that have done their part and must stay until the test
// stops them: sleeps until kthread_stop, then returns the thread's result.
#include <korva/kthread.h>
#include <korva/sched.h>

inline int ktest_sleep_until_stopped(void)
{
	while (!kthread_should_stop()) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop())
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}
