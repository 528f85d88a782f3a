// hrtimers and sleeps on the running system: timers fire in order and
// never before their soft expiry (checked against the clocksource), a
// cancelled timer never fires, sleeps last at least as long as asked, and
// nanosleep reports what is left when a signal cuts it short.
#include <asm/uaccess.h>
#include <korva/errno.h>
#include <korva/hrtimer.h>
#include <korva/jiffies.h>
#include <korva/kthread.h>
#include <korva/ktest.h>
#include <korva/sched.h>
#include <korva/time_user.h>
#include <korva/timer.h>

namespace {
constexpr int N = 8;
struct probe {
	hrtimer timer;
	ktime_t fired_at;
	int order;
	int runs;
	bool in_hardirq;
};
probe probes[N];
int fire_seq;

hrtimer_restart probe_fn(hrtimer *t)
{
	probe *p = container_of(t, probe, timer);
	p->fired_at = ktime_get();
	p->order = __atomic_fetch_add(&fire_seq, 1, __ATOMIC_RELAXED);
	p->in_hardirq = in_irq();
	p->runs++;
	return HRTIMER_NORESTART;
}

bool all_fired(int n)
{
	for (int i = 0; i < n; i++)
		if (!READ_ONCE(probes[i].runs))
			return false;
	return true;
}
} // namespace

KTEST(hrtimer_run, fire_in_order_never_early)
{
	static const int delay_ms[N] = {9, 3, 15, 6, 12, 21, 18, 24};
	fire_seq = 0;
	ktime_t start = ktime_get();
	for (int i = 0; i < N; i++) {
		probes[i] = probe{};
		hrtimer_mode mode = (i & 1) ? HRTIMER_MODE_ABS_HARD : HRTIMER_MODE_ABS;
		hrtimer_init(&probes[i].timer, CLOCK_MONOTONIC, mode);
		probes[i].timer.function = probe_fn;
		hrtimer_start(&probes[i].timer, start + delay_ms[i] * NSEC_PER_MSEC, mode);
	}
	for (int i = 0; i < 100 && !all_fired(N); i++)
		msleep(10);
	KASSERT_TRUE(all_fired(N));
	for (int i = 0; i < N; i++) {
		KTEST_INFO("timer %d: +%d ms fired +%lld us, order %d, %s\n", i, delay_ms[i],
			   static_cast<long long>((probes[i].fired_at - start) / 1000), probes[i].order,
			   probes[i].in_hardirq ? "hard" : "soft");
		KEXPECT_GE(probes[i].fired_at, hrtimer_get_softexpires(&probes[i].timer));
		KEXPECT_EQ(probes[i].runs, 1);
		// Unmarked timers run in the soft-interrupt thread, hard ones not.
		KEXPECT_EQ(probes[i].in_hardirq, (i & 1) != 0);
		KEXPECT_FALSE(hrtimer_active(&probes[i].timer));
		// Within one kind, an earlier expiry never fires later.
		for (int j = 0; j < N; j++)
			if ((i & 1) == (j & 1) && delay_ms[i] < delay_ms[j])
				KEXPECT_LT(probes[i].order, probes[j].order);
	}
}

KTEST(hrtimer_run, cancelled_never_fires)
{
	for (int i = 0; i < 2; i++) {
		probes[i] = probe{};
		hrtimer_mode mode = i ? HRTIMER_MODE_REL_HARD : HRTIMER_MODE_REL;
		hrtimer_init(&probes[i].timer, CLOCK_MONOTONIC, mode);
		probes[i].timer.function = probe_fn;
		// Far enough out that no stall of the emulator lets it fire
		// before the cancel.
		hrtimer_start(&probes[i].timer, 10 * NSEC_PER_SEC, mode);
		KEXPECT_TRUE(hrtimer_active(&probes[i].timer));
		KEXPECT_GT(hrtimer_get_remaining(&probes[i].timer), 0);
		KEXPECT_EQ(hrtimer_cancel(&probes[i].timer), 1);
		KEXPECT_EQ(hrtimer_try_to_cancel(&probes[i].timer), 0);
	}
	msleep(40);
	KEXPECT_EQ(probes[0].runs, 0);
	KEXPECT_EQ(probes[1].runs, 0);
}

namespace {
hrtimer periodic;
int periodic_runs;
hrtimer_restart periodic_fn(hrtimer *t)
{
	if (++periodic_runs == 3)
		return HRTIMER_NORESTART;
	hrtimer_forward_now(t, 2 * NSEC_PER_MSEC);
	return HRTIMER_RESTART;
}
} // namespace

KTEST(hrtimer_run, callback_restarts_with_forward)
{
	periodic_runs = 0;
	hrtimer_init(&periodic, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	periodic.function = periodic_fn;
	hrtimer_start(&periodic, 2 * NSEC_PER_MSEC, HRTIMER_MODE_REL_HARD);
	for (int i = 0; i < 50 && READ_ONCE(periodic_runs) < 3; i++)
		msleep(10);
	KEXPECT_EQ(READ_ONCE(periodic_runs), 3);
	KEXPECT_EQ(hrtimer_cancel(&periodic), 0);
}

KTEST(sleep, msleep_and_usleep_last_long_enough)
{
	static const unsigned int ms[] = {0, 1, 10, 25};
	for (unsigned int m : ms) {
		ktime_t t0 = ktime_get();
		unsigned long j0 = jiffies;
		msleep(m);
		ktime_t slept = ktime_get() - t0;
		KTEST_INFO("msleep(%u) took %lld us\n", m, static_cast<long long>(slept / 1000));
		KEXPECT_GE(slept, static_cast<ktime_t>(m) * NSEC_PER_MSEC);
		// msleep(0) still sleeps a jiffy.
		KEXPECT_GE(jiffies - j0, 1ul);
	}
	ktime_t t0 = ktime_get();
	usleep_range(2000, 3000);
	KEXPECT_GE(ktime_get() - t0, 2 * NSEC_PER_MSEC);
	t0 = ktime_get();
	KEXPECT_EQ(schedule_timeout_uninterruptible(3), 0);
	KEXPECT_GE(ktime_get() - t0, static_cast<ktime_t>(2 * TICK_NSEC));
}

KTEST(sleep, hrtimeout_edges)
{
	ktime_t zero = 0;
	set_current_state(TASK_UNINTERRUPTIBLE);
	KEXPECT_EQ(schedule_hrtimeout(&zero, HRTIMER_MODE_REL), 0);
	KEXPECT_EQ(current->state, TASK_RUNNING);
	ktime_t t0 = ktime_get();
	ktime_t d = 5 * NSEC_PER_MSEC;
	set_current_state(TASK_UNINTERRUPTIBLE);
	KEXPECT_EQ(schedule_hrtimeout(&d, HRTIMER_MODE_REL), 0);
	KEXPECT_GE(ktime_get() - t0, d);
	long state = current->state;
	cpu_chill();
	KEXPECT_EQ(current->state, state);
}

KTEST(sleep, nanosleep_bad_requests)
{
	mm_segment_t old = get_fs();
	set_fs(KERNEL_DS);
	static const __kernel_timespec bad[] = {{0, 1000000000}, {-1, 0}, {0, -1}};
	for (auto &b : bad) {
		auto req = user_ptr<const __kernel_timespec>::from_addr(reinterpret_cast<unsigned long>(&b));
		KEXPECT_EQ(__x64_sys_nanosleep(req, nullptr), -EINVAL);
	}
	KEXPECT_EQ(__x64_sys_nanosleep(user_ptr<const __kernel_timespec>::from_addr(8), nullptr), -EFAULT);
	static const __kernel_timespec zero = {0, 0};
	KEXPECT_EQ(__x64_sys_nanosleep(user_ptr<const __kernel_timespec>::from_addr(reinterpret_cast<unsigned long>(&zero)),
				       nullptr),
		   0);
	set_fs(old);
}

namespace {
struct sleeper_run {
	__kernel_timespec req, rem;
	long ret;
	bool done;
	bool absolute;
	ktime_t asked, returned; // around the call
};

int nanosleeper(void *arg)
{
	sleeper_run *r = static_cast<sleeper_run *>(arg);
	r->asked = ktime_get();
	if (r->absolute) {
		timespec64 ts = ktime_to_timespec64(ktime_get() + NSEC_PER_SEC);
		current->restart_block.nanosleep.type = TT_NONE;
		r->ret = hrtimer_nanosleep(&ts, HRTIMER_MODE_ABS, CLOCK_MONOTONIC);
	} else {
		auto req = user_ptr<const __kernel_timespec>::from_addr(reinterpret_cast<unsigned long>(&r->req));
		auto rem = user_ptr<__kernel_timespec>::from_addr(reinterpret_cast<unsigned long>(&r->rem));
		r->ret = __x64_sys_nanosleep(req, rem);
	}
	r->returned = ktime_get();
	clear_tsk_thread_flag(current, TIF_SIGPENDING);
	__atomic_store_n(&r->done, true, __ATOMIC_RELEASE);
	return 0;
}
} // namespace

KTEST(sleep, nanosleep_interrupted_reports_remainder)
{
	mm_segment_t old = get_fs();
	set_fs(KERNEL_DS);
	for (int absolute = 0; absolute < 2; absolute++) {
		sleeper_run r = {{1, 0}, {-1, -1}, 1, false, absolute != 0, 0, 0};
		task_struct *t = kthread_run(nanosleeper, &r, "nanosleeper");
		KASSERT_FALSE(IS_ERR(t));
		msleep(50);
		set_tsk_thread_flag(t, TIF_SIGPENDING);
		wake_up_process(t);
		for (int i = 0; i < 100 && !__atomic_load_n(&r.done, __ATOMIC_ACQUIRE); i++)
			msleep(10);
		KASSERT_TRUE(__atomic_load_n(&r.done, __ATOMIC_ACQUIRE));
		KTEST_INFO("absolute %d: ret %ld, remaining %lld.%09ld\n", absolute, r.ret,
			   static_cast<long long>(r.rem.tv_sec), r.rem.tv_nsec);
		if (absolute) {
			KEXPECT_EQ(r.ret, -ERESTARTNOHAND);
			KEXPECT_EQ(r.rem.tv_sec, -1);
		} else {
			KEXPECT_EQ(r.ret, -ERESTART_RESTARTBLOCK);
			KEXPECT_EQ(r.rem.tv_sec, 0);
			// Less than asked for, and no less than what the time spent in
			// the call leaves (a loaded host may start the sleeper late,
			// so the test's own wait bounds nothing).
			s64 spent = r.returned - r.asked;
			KEXPECT_GT(r.rem.tv_nsec, 0);
			KEXPECT_LT(r.rem.tv_nsec, NSEC_PER_SEC);
			KEXPECT_GE(r.rem.tv_nsec, NSEC_PER_SEC - spent - NSEC_PER_MSEC);
		}
	}
	set_fs(old);
}
