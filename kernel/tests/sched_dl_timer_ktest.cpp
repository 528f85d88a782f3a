// The deadline class's replenishment timer: a task that gives up the rest
// of its budget is throttled until its next period and must run again
// right at that instant, even though the processor idles meanwhile and
// may have stopped its tick.
#include <korva/completion.h>
#include <korva/ktest.h>
#include <korva/kthread.h>
#include <korva/timekeeping.h>
#include "../sched/sched.h"
#include "ktest_kthread.h"

namespace {
struct yielder {
	completion done;
	ktime_t before, after;
};

int yielder_fn(void *arg)
{
	yielder *y = static_cast<yielder *>(arg);
	y->before = ktime_get();
	// Throttles the task until its deadline, one period after its wake-up.
	yield();
	y->after = ktime_get();
	complete(&y->done);
	return ktest_sleep_until_stopped();
}
} // namespace

KTEST(sched_dl_timer, yielded_task_is_replenished_on_time)
{
	constexpr s64 period = 100 * NSEC_PER_MSEC;
	static yielder y;
	init_completion(&y.done);
	task_struct *t = kthread_create(yielder_fn, &y, "dl_yield");
	KASSERT_TRUE(!IS_ERR(t));
	sched_attr a{};
	a.size = sizeof(a);
	a.sched_policy = SCHED_DEADLINE;
	a.sched_runtime = 10 * NSEC_PER_MSEC;
	a.sched_deadline = a.sched_period = static_cast<u64>(period);
	KASSERT_EQ(sched_setattr_nocheck(t, &a), 0);
	wake_up_process(t);
	// Nothing else runs meanwhile: the processor idles through the wait.
	wait_for_completion(&y.done);
	s64 gap = y.after - y.before;
	KEXPECT_GE(gap, period - 20 * NSEC_PER_MSEC);
	// The periodic tick would be late by up to a tick with it running and
	// by far more with it stopped.
	KEXPECT_LE(gap, period + 10 * NSEC_PER_MSEC);
	kthread_stop(t);
}
