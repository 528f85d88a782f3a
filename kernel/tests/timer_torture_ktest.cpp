// Timer torture: workers on every CPU arm, re-arm and cancel a shared set
// of wheel timers at random. Each timer's record says which arming is
// live; the callback checks that it never runs before that arming's expiry,
// never runs for an arming that a successful del_timer removed, and never
// runs twice for one arming. At the end every arming that was not
// cancelled must have fired exactly once.
//
// Length: "timertorture.seconds=N" (default 3); tools/torture runs it for
// longer.
#include <korva/atomic.h>
#include <korva/cpumask.h>
#include <korva/init.h>
#include <korva/jiffies.h>
#include <korva/kstrtox.h>
#include <korva/ktest.h>
#include <korva/kthread.h>
#include <korva/prandom.h>
#include <korva/printk.h>
#include <korva/sched.h>
#include <korva/smp.h>
#include <korva/spinlock.h>
#include <korva/timer.h>

static unsigned long timertorture_seconds = 3;

static int __init timertorture_seconds_setup(char *arg)
{
	unsigned long n;
	if (arg && !kstrtoul(arg, 0, &n) && n)
		timertorture_seconds = n;
	return 0;
}
early_param("timertorture.seconds", timertorture_seconds_setup);

namespace {

constexpr int N_TIMERS = 32;
constexpr unsigned long MAX_DELAY = 12; // jiffies

struct torture_timer {
	timer_list t;
	raw_spinlock_t lock;
	bool armed;		   // an arming is queued or about to run its callback
	unsigned long expires;	   // of the live arming
	int inflight;		   // earlier armings already taken off the wheel, callback due
	unsigned long inflight_expires;
};

struct timer_counts {
	atomic_t arms, rearms, cancels, fired, raced;
	atomic_t early, unexpected;
	atomic_t workers_done;
	volatile bool stop;
};

torture_timer timers[N_TIMERS];
timer_counts tt;

void torture_timer_fn(timer_list *t)
{
	torture_timer *tm = container_of(t, torture_timer, t);
	unsigned long flags;
	raw_spin_lock_irqsave(&tm->lock, flags);
	unsigned long now = jiffies;
	if (tm->inflight) {
		// A re-arm or cancel found this run already off the wheel.
		tm->inflight--;
		atomic_inc(&tt.raced);
		if (time_before(now, tm->inflight_expires))
			atomic_inc(&tt.early);
	} else if (tm->armed) {
		tm->armed = false;
		if (time_before(now, tm->expires))
			atomic_inc(&tt.early);
	} else {
		// Cancelled, or a second run of one arming.
		atomic_inc(&tt.unexpected);
	}
	atomic_inc(&tt.fired);
	raw_spin_unlock_irqrestore(&tm->lock, flags);
}

void arm(torture_timer *tm, unsigned long delay)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&tm->lock, flags);
	unsigned long exp = jiffies + delay;
	int was_pending = mod_timer(&tm->t, exp);
	if (was_pending) {
		atomic_inc(&tt.rearms);
	} else if (tm->armed) {
		// The previous arming left the wheel but its callback has not
		// taken the lock yet: it still runs, for that arming.
		tm->inflight++;
		tm->inflight_expires = tm->expires;
	}
	tm->armed = true;
	tm->expires = exp;
	atomic_inc(&tt.arms);
	raw_spin_unlock_irqrestore(&tm->lock, flags);
}

void cancel(torture_timer *tm)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&tm->lock, flags);
	if (del_timer(&tm->t)) {
		tm->armed = false;
		atomic_inc(&tt.cancels);
	} else if (tm->armed) {
		tm->inflight++;
		tm->inflight_expires = tm->expires;
		tm->armed = false;
	}
	raw_spin_unlock_irqrestore(&tm->lock, flags);
}

int timer_worker(void *arg)
{
	u32 seed = static_cast<u32>(reinterpret_cast<unsigned long>(arg)) * 2654435761u + 1;
	rnd_state rnd = {__seed(seed, 2), __seed(seed ^ 0x1234567, 8), __seed(seed * 5, 16), __seed(seed + 99, 128)};
	while (!READ_ONCE(tt.stop)) {
		u32 r = prandom_u32_state(&rnd);
		torture_timer *tm = &timers[r % N_TIMERS];
		if ((r >> 8) % 4 == 0)
			cancel(tm);
		else
			arm(tm, (r >> 12) % (MAX_DELAY + 1));
		if ((r >> 20) % 8 == 0)
			schedule_timeout_uninterruptible(1);
	}
	atomic_inc(&tt.workers_done);
	return 0;
}

} // namespace

KTEST(timer_torture, arm_rearm_cancel_from_every_cpu)
{
	tt = {};
	for (torture_timer &tm : timers) {
		tm = {};
		raw_spin_lock_init(&tm.lock);
		timer_setup(&tm.t, torture_timer_fn, 0);
	}
	int nworkers = 0;
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		task_struct *t = kthread_create(timer_worker, reinterpret_cast<void *>(static_cast<unsigned long>(cpu)),
						"timer_torture/%u", cpu);
		KASSERT_FALSE(IS_ERR(t));
		kthread_bind(t, cpu);
		wake_up_process(t);
		nworkers++;
	}
	schedule_timeout_uninterruptible(static_cast<long>(timertorture_seconds * HZ));
	WRITE_ONCE(tt.stop, true);
	while (atomic_read(&tt.workers_done) != nworkers)
		schedule_timeout_uninterruptible(1);
	// Every arming still live fires within its delay (and the tick's slack).
	unsigned long deadline = jiffies + MAX_DELAY + HZ;
	int live;
	do {
		schedule_timeout_uninterruptible(1);
		live = 0;
		for (torture_timer &tm : timers)
			live += READ_ONCE(tm.armed) || READ_ONCE(tm.inflight);
	} while (live && time_before(jiffies, deadline));
	for (torture_timer &tm : timers)
		del_timer_sync(&tm.t);
	printk(KERN_INFO "timer_torture: %u CPUs, %d arms (%d re-arms), %d cancels, %d fired (%d raced), "
			 "%d early, %d unexpected, %d lost\n",
	       num_online_cpus(), atomic_read(&tt.arms), atomic_read(&tt.rearms), atomic_read(&tt.cancels),
	       atomic_read(&tt.fired), atomic_read(&tt.raced), atomic_read(&tt.early),
	       atomic_read(&tt.unexpected), live);
	KEXPECT_EQ(atomic_read(&tt.early), 0);
	KEXPECT_EQ(atomic_read(&tt.unexpected), 0);
	KEXPECT_EQ(live, 0);
	// Each arming ends exactly once: replaced while queued, cancelled
	// while queued, or run.
	KEXPECT_EQ(atomic_read(&tt.arms), atomic_read(&tt.rearms) + atomic_read(&tt.cancels) + atomic_read(&tt.fired));
	KEXPECT_GT(atomic_read(&tt.fired), 0);
}
