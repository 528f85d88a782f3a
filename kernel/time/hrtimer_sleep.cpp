// Timed sleeps on hrtimers: the sleeper that wakes its task when the timer
// fires, schedule_hrtimeout, nanosleep(2) with its restart, and cpu_chill.
#include <korva/bug.h>
#include <korva/errno.h>
#include <korva/hrtimer.h>
#include <korva/sched.h>
#include <korva/system_state.h>
#include <korva/time_user.h>

static hrtimer_restart hrtimer_wakeup(hrtimer *timer)
{
	hrtimer_sleeper *t = container_of(timer, hrtimer_sleeper, timer);
	task_struct *task = t->task;
	// Cleared before the wake-up: a task still set afterwards means the
	// sleeper was woken by something else.
	__atomic_store_n(&t->task, nullptr, __ATOMIC_RELEASE);
	if (task)
		wake_up_process(task);
	return HRTIMER_NORESTART;
}

void __hrtimer_init_sleeper(hrtimer_sleeper *sl, clockid_t clock_id, hrtimer_mode mode, task_struct *task)
{
	// Only real-time tasks, and everything before the system runs, sleep
	// on hard timers; the rest are woken from the soft-interrupt thread.
	if (!(mode & (HRTIMER_MODE_SOFT | HRTIMER_MODE_HARD))) {
		unsigned int policy = current->policy;
		if (policy == SCHED_FIFO || policy == SCHED_RR || policy == SCHED_DEADLINE ||
		    system_state != SYSTEM_RUNNING)
			mode = static_cast<hrtimer_mode>(mode | HRTIMER_MODE_HARD);
		else
			mode = static_cast<hrtimer_mode>(mode | HRTIMER_MODE_SOFT);
	}
	hrtimer_init(&sl->timer, clock_id, mode);
	sl->timer.function = hrtimer_wakeup;
	sl->task = task;
}

void hrtimer_init_sleeper(hrtimer_sleeper *sl, clockid_t clock_id, hrtimer_mode mode, task_struct *task)
{
	__hrtimer_init_sleeper(sl, clock_id, mode, task);
}

static bool sleeper_pending(const hrtimer_sleeper *sl) { return __atomic_load_n(&sl->task, __ATOMIC_ACQUIRE) != nullptr; }

int schedule_hrtimeout_range_clock(ktime_t *expires, u64 delta, hrtimer_mode mode, clockid_t clock_id)
{
	if (!expires) {
		schedule();
		return -EINTR;
	}
	if (!*expires) {
		__set_current_state(TASK_RUNNING);
		return 0;
	}
	hrtimer_sleeper t;
	__hrtimer_init_sleeper(&t, clock_id, mode, current);
	hrtimer_set_expires_range_ns(&t.timer, *expires, delta);
	hrtimer_start_expires(&t.timer, mode);
	if (sleeper_pending(&t))
		schedule();
	hrtimer_cancel(&t.timer);
	__set_current_state(TASK_RUNNING);
	return sleeper_pending(&t) ? -EINTR : 0;
}

int schedule_hrtimeout_range(ktime_t *expires, u64 delta, hrtimer_mode mode)
{
	return schedule_hrtimeout_range_clock(expires, delta, mode, CLOCK_MONOTONIC);
}

int schedule_hrtimeout(ktime_t *expires, hrtimer_mode mode) { return schedule_hrtimeout_range(expires, 0, mode); }

static long nanosleep_copyout(restart_block *restart, timespec64 *ts)
{
	switch (restart->nanosleep.type) {
	case TT_COMPAT:
		if (put_old_timespec32(ts, restart->nanosleep.compat_rmtp.get()))
			return -EFAULT;
		break;
	case TT_NATIVE:
		if (put_timespec64(ts, restart->nanosleep.rmtp.get()))
			return -EFAULT;
		break;
	default:
		BUG();
	}
	return -ERESTART_RESTARTBLOCK;
}

static long do_nanosleep(hrtimer_sleeper *t, hrtimer_mode mode)
{
	do {
		set_current_state(TASK_INTERRUPTIBLE);
		hrtimer_start_expires(&t->timer, mode);
		if (sleeper_pending(t))
			schedule();
		__set_current_state(TASK_RUNNING);
		hrtimer_cancel(&t->timer);
		mode = HRTIMER_MODE_ABS;
	} while (sleeper_pending(t) && !signal_pending(current));
	if (!sleeper_pending(t))
		return 0;
	restart_block *restart = &current->restart_block;
	if (restart->nanosleep.type != TT_NONE) {
		ktime_t rem = hrtimer_get_remaining(&t->timer);
		if (rem <= 0)
			return 0;
		timespec64 rmt = ktime_to_timespec64(rem);
		return nanosleep_copyout(restart, &rmt);
	}
	return -ERESTART_RESTARTBLOCK;
}

static long hrtimer_nanosleep_restart(restart_block *restart)
{
	hrtimer_sleeper t;
	__hrtimer_init_sleeper(&t, restart->nanosleep.clockid, HRTIMER_MODE_ABS, current);
	hrtimer_set_expires(&t.timer, static_cast<ktime_t>(restart->nanosleep.expires));
	return do_nanosleep(&t, HRTIMER_MODE_ABS);
}

long hrtimer_nanosleep(const timespec64 *rqtp, hrtimer_mode mode, clockid_t clockid)
{
	u64 slack = current->timer_slack_ns;
	// Deadline and real-time tasks sleep without slack.
	if (current->prio < 100)
		slack = 0;
	hrtimer_sleeper t;
	__hrtimer_init_sleeper(&t, clockid, mode, current);
	hrtimer_set_expires_range_ns(&t.timer, timespec64_to_ktime(*rqtp), slack);
	long ret = do_nanosleep(&t, mode);
	if (ret != -ERESTART_RESTARTBLOCK)
		return ret;
	// An absolute sleep is simply repeated and has no remaining time.
	if (!(mode & HRTIMER_MODE_REL))
		return -ERESTARTNOHAND;
	restart_block *restart = &current->restart_block;
	restart->fn = hrtimer_nanosleep_restart;
	restart->nanosleep.clockid = t.timer.base->clockid;
	restart->nanosleep.expires = static_cast<u64>(hrtimer_get_expires(&t.timer));
	return ret;
}

long __x64_sys_nanosleep(user_ptr<const __kernel_timespec> rqtp, user_ptr<__kernel_timespec> rmtp)
{
	timespec64 tu;
	if (get_timespec64(&tu, rqtp))
		return -EFAULT;
	if (!timespec64_valid(&tu))
		return -EINVAL;
	restart_block *restart = &current->restart_block;
	restart->nanosleep.type = rmtp ? TT_NATIVE : TT_NONE;
	restart->nanosleep.rmtp.set(rmtp);
	return hrtimer_nanosleep(&tu, HRTIMER_MODE_REL, CLOCK_MONOTONIC);
}

long __ia32_compat_sys_nanosleep(user_ptr<const old_timespec32> rqtp, user_ptr<old_timespec32> rmtp)
{
	timespec64 tu;
	if (get_old_timespec32(&tu, rqtp))
		return -EFAULT;
	if (!timespec64_valid(&tu))
		return -EINVAL;
	restart_block *restart = &current->restart_block;
	restart->nanosleep.type = rmtp ? TT_COMPAT : TT_NONE;
	restart->nanosleep.compat_rmtp.set(rmtp);
	return hrtimer_nanosleep(&tu, HRTIMER_MODE_REL, CLOCK_MONOTONIC);
}

void cpu_chill(void)
{
	unsigned int freeze_flag = current->flags & PF_NOFREEZE;
	unsigned long flags;
	raw_spin_lock_irqsave(&current->pi_lock, flags);
	current->saved_state = current->state;
	__set_current_state(TASK_UNINTERRUPTIBLE);
	raw_spin_unlock_irqrestore(&current->pi_lock, flags);
	current->flags |= PF_NOFREEZE;
	current->sleeping_lock++;
	ktime_t chill_time = NSEC_PER_MSEC;
	schedule_hrtimeout(&chill_time, HRTIMER_MODE_REL_HARD);
	current->sleeping_lock--;
	if (!freeze_flag)
		current->flags &= ~PF_NOFREEZE;
	raw_spin_lock_irqsave(&current->pi_lock, flags);
	__set_current_state(current->saved_state);
	current->saved_state = TASK_RUNNING;
	raw_spin_unlock_irqrestore(&current->pi_lock, flags);
}
