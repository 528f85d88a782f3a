#pragma once
// The scheduler clock: nanoseconds since boot, fast to read, monotonic on
// each CPU.
#include <korva/types.h>

u64 sched_clock(void);
u64 local_clock(void);
