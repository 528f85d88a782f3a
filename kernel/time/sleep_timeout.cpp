// Sleeping for a number of jiffies on the timer wheel, the millisecond and
// microsecond sleeps built on it and on hrtimers, and timeout rounding.
#include <korva/hrtimer.h>
#include <korva/jiffies.h>
#include <korva/printk.h>
#include <korva/sched.h>
#include <korva/smp.h>
#include <korva/timekeeping.h>
#include <korva/timer.h>

namespace {
struct process_timer {
	timer_list timer;
	task_struct *task;
};
} // namespace

static void process_timeout(timer_list *t)
{
	process_timer *timeout = container_of(t, process_timer, timer);
	wake_up_process(timeout->task);
}


long schedule_timeout(long timeout)
{
	if (timeout == MAX_SCHEDULE_TIMEOUT) {
		schedule();
		return timeout;
	}
	if (timeout < 0) {
		printk(KERN_ERR "schedule_timeout: wrong timeout value %lx\n", static_cast<unsigned long>(timeout));
		dump_stack();
		__set_current_state(TASK_RUNNING);
		return 0;
	}
	unsigned long expire = static_cast<unsigned long>(timeout) + jiffies;
	process_timer timer;
	timer.task = current;
	timer_setup(&timer.timer, process_timeout, 0);
	timer.timer.expires = expire;
	add_timer(&timer.timer);
	schedule();
	del_timer_sync(&timer.timer);
	long left = static_cast<long>(expire - jiffies);
	return left < 0 ? 0 : left;
}

long schedule_timeout_interruptible(long timeout)
{
	__set_current_state(TASK_INTERRUPTIBLE);
	return schedule_timeout(timeout);
}

long schedule_timeout_killable(long timeout)
{
	__set_current_state(TASK_KILLABLE);
	return schedule_timeout(timeout);
}

long schedule_timeout_uninterruptible(long timeout)
{
	__set_current_state(TASK_UNINTERRUPTIBLE);
	return schedule_timeout(timeout);
}

long schedule_timeout_idle(long timeout)
{
	__set_current_state(TASK_IDLE);
	return schedule_timeout(timeout);
}

void msleep(unsigned int msecs)
{
	// One more jiffy: the sleep may start just before a tick.
	unsigned long timeout = __msecs_to_jiffies(msecs) + 1;
	while (timeout)
		timeout = static_cast<unsigned long>(schedule_timeout_uninterruptible(static_cast<long>(timeout)));
}

unsigned long msleep_interruptible(unsigned int msecs)
{
	unsigned long timeout = __msecs_to_jiffies(msecs) + 1;
	while (timeout && !signal_pending(current))
		timeout = static_cast<unsigned long>(schedule_timeout_interruptible(static_cast<long>(timeout)));
	return jiffies_to_msecs(timeout);
}

void usleep_range(unsigned long min, unsigned long max)
{
	ktime_t exp = ktime_add_safe(ktime_get(), static_cast<ktime_t>(min) * NSEC_PER_USEC);
	u64 delta = static_cast<u64>(max - min) * NSEC_PER_USEC;
	for (;;) {
		__set_current_state(TASK_UNINTERRUPTIBLE);
		// An early wake-up sleeps again to the same absolute expiry.
		if (!schedule_hrtimeout_range(&exp, delta, HRTIMER_MODE_ABS))
			break;
	}
}
