// A clock's offset changed: every CPU recomputes its first expiry, since
// real-time and TAI timers now lie at a different monotonic time.
#include <korva/hrtimer.h>
#include <korva/smp_call.h>

void clock_was_set(void) { on_each_cpu(retrigger_next_event, nullptr, 1); }
