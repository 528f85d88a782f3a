// The slow path's sleeps.
#include <korva/sched.h>
#include "internal.h"

void alloc_backoff_tick(void) { schedule_timeout_uninterruptible(1); }

// INTERIM (docs/interim.md): there is no block layer to report congestion,
// so the wait sleeps out its timeout.
long congestion_wait(int, long timeout) { return schedule_timeout_uninterruptible(timeout); }
