// A clock's offset changed: every CPU recomputes its first expiry, since
// real-time and TAI timers now lie at a different monotonic time.
#include <korva/hrtimer.h>
#include <korva/smp_call.h>
#include <korva/timekeeping.h>
#include <korva/workqueue.h>

void clock_was_set(void) { on_each_cpu(retrigger_next_event, nullptr, 1); }

// Interrupt context (a leap second applied by the tick) cannot wait for
// the other CPUs, so the cross-call is left to a work item.
static void clock_was_set_work(work_struct *) { clock_was_set(); }
static DECLARE_WORK(hrtimer_work, clock_was_set_work);

void clock_was_set_delayed(void) { schedule_work(&hrtimer_work); }
