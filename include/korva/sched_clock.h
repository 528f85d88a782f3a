#pragma once
// The scheduler clock: nanoseconds since boot, fast to read, monotonic on
// each CPU.
#include <korva/types.h>

u64 sched_clock(void);
u64 local_clock(void);

// Filtered per-CPU clock while the raw clock is not trusted across CPUs.
u64 sched_clock_cpu(int cpu);
int sched_clock_stable(void);
void clear_sched_clock_stable(void);
void sched_clock_idle_sleep_event(void);
void sched_clock_idle_wakeup_event(void);
