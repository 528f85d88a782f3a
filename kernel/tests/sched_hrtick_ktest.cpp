// The high-resolution preemption tick ends a fair task's slice exactly,
// not at the next periodic tick; and the feature switches change what a
// request does. Runs under counted instructions (its own ctest entry),
// where guest time is not stretched by host stalls.
#include <korva/ktest.h>
#include <korva/kthread.h>
#include <korva/timekeeping.h>
#include "../sched/sched.h"

namespace {
volatile int hog_stop;
int hog_fn(void *)
{
	while (!hog_stop)
		cpu_relax();
	return 0;
}
} // namespace

KTEST(sched_hrtick, short_delays_are_armed_ten_microseconds_ahead)
{
	rq *rq = this_rq();
	unsigned long flags;
	local_irq_save(flags);
	raw_spin_lock(&rq->lock);
	ktime_t now = hrtimer_cb_get_time(&rq->hrtick_timer);
	hrtick_start(rq, 1000);
	s64 ahead = hrtimer_get_expires(&rq->hrtick_timer) - now;
	hrtick_clear(rq);
	raw_spin_unlock(&rq->lock);
	local_irq_restore(flags);
	KEXPECT_GE(ahead, 10000);
	KEXPECT_LT(ahead, 20000);
}

KTEST(sched_hrtick, a_slice_ends_at_its_length)
{
	KEXPECT_EQ(set_cpus_allowed_ptr(current, cpumask_of(0)), 0);
	// Timers switch to high resolution once a fit clock source is in use.
	for (int i = 0; i < 750 && !cpu_rq(0)->hrtick_timer.base->cpu_base->hres_active; i++)
		schedule_timeout_uninterruptible(1);
	if (!cpu_rq(0)->hrtick_timer.base->cpu_base->hres_active) {
		ktest_printf("timers not in high-resolution mode: not checked\n");
		return;
	}
	unsigned saved = sysctl_sched_features;
	hog_stop = 0;
	task_struct *h = kthread_create(hog_fn, nullptr, "hrtick_hog");
	KASSERT_TRUE(!IS_ERR(h));
	kthread_bind(h, 0);
	wake_up_process(h);
	struct {
		bool hrtick;
		u64 stretch[4];
	} runs[2] = {{true, {}}, {false, {}}};
	for (auto &r : runs) {
		sysctl_sched_features = r.hrtick ? saved | (1u << __SCHED_FEAT_HRTICK) : saved & ~(1u << __SCHED_FEAT_HRTICK);
		schedule_timeout_uninterruptible(2);
		// Stretches of this task's running, split where it was off the
		// processor for more than 200 us; the first is partial.
		u64 t0 = ktime_get_ns(), last = t0, start = t0;
		int n = -1;
		while (n < 4 && last - t0 < 500 * NSEC_PER_MSEC) {
			u64 now = ktime_get_ns();
			if (now - last > 200 * NSEC_PER_USEC) {
				if (n >= 0)
					r.stretch[n] = last - start;
				n++;
				start = now;
			}
			last = now;
		}
	}
	sysctl_sched_features = saved;
	hog_stop = 1;
	kthread_stop(h);
	// Two equal tasks share the latency period half and half.
	u64 slice = sysctl_sched_latency / 2;
	ktest_printf("slice %llu us; stretches with the slice-end tick %llu %llu %llu, without %llu %llu %llu us\n",
		     static_cast<unsigned long long>(slice / 1000),
		     static_cast<unsigned long long>(runs[0].stretch[1] / 1000),
		     static_cast<unsigned long long>(runs[0].stretch[2] / 1000),
		     static_cast<unsigned long long>(runs[0].stretch[3] / 1000),
		     static_cast<unsigned long long>(runs[1].stretch[1] / 1000),
		     static_cast<unsigned long long>(runs[1].stretch[2] / 1000),
		     static_cast<unsigned long long>(runs[1].stretch[3] / 1000));
	for (int i = 1; i < 4; i++) {
		KEXPECT_GE(runs[0].stretch[i] + 300 * NSEC_PER_USEC, slice);
		KEXPECT_LE(runs[0].stretch[i], slice + 300 * NSEC_PER_USEC);
		// Without it the periodic tick (4 ms) ends the slice late.
		KEXPECT_GT(runs[1].stretch[i], slice + 300 * NSEC_PER_USEC);
	}
}

KTEST(sched_features, lazy_preemption_switch)
{
	unsigned saved = sysctl_sched_features;
	struct {
		bool lazy;
		bool want_immediate, want_lazy;
	} cases[] = {{true, false, true}, {false, true, false}};
	for (auto &c : cases) {
		unsigned long flags;
		local_irq_save(flags);
		preempt_disable();
		rq *rq = this_rq();
		raw_spin_lock(&rq->lock);
		sysctl_sched_features = c.lazy ? saved | (1u << __SCHED_FEAT_PREEMPT_LAZY)
					       : saved & ~(1u << __SCHED_FEAT_PREEMPT_LAZY);
		resched_curr_lazy(rq);
		bool immediate = test_tsk_need_resched(current), lazy = test_tsk_need_resched_lazy(current);
		sysctl_sched_features = saved;
		clear_tsk_thread_flag(current, TIF_NEED_RESCHED);
		clear_tsk_thread_flag(current, TIF_NEED_RESCHED_LAZY);
		clear_preempt_need_resched();
		raw_spin_unlock(&rq->lock);
		preempt_enable_no_resched();
		local_irq_restore(flags);
		KEXPECT_EQ(immediate, c.want_immediate);
		KEXPECT_EQ(lazy, c.want_lazy);
	}
}
