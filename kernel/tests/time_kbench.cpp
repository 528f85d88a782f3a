// Instructions per clock read and per timer arm-and-cancel.
#include <korva/kbench.h>
#include <korva/timekeeping.h>
#include <korva/timer.h>

KBENCH_GOAL(ktime_get, 60)
{
	for (unsigned long i = 0; i < ops; i++)
		(void)ktime_get();
}

static void bench_noop(timer_list *) {}

KBENCH_GOAL(timer_add_del, 150)
{
	timer_list t;
	timer_setup(&t, bench_noop, 0);
	for (unsigned long i = 0; i < ops; i++) {
		mod_timer(&t, jiffies + 100);
		del_timer(&t);
	}
}

#include <korva/hrtimer.h>
static hrtimer_restart bench_hr_noop(hrtimer *) { return HRTIMER_NORESTART; }

KBENCH_GOAL(hrtimer_start_cancel, 400)
{
	hrtimer t;
	hrtimer_init(&t, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	t.function = bench_hr_noop;
	for (unsigned long i = 0; i < ops; i++) {
		hrtimer_start(&t, 10 * NSEC_PER_SEC, HRTIMER_MODE_REL);
		hrtimer_cancel(&t);
	}
}
