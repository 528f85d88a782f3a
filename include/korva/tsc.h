#pragma once
// The time-stamp counter's frequency, state and clocksources.
#include <korva/types.h>

extern unsigned int cpu_khz;
extern unsigned int tsc_khz;
extern int tsc_unstable;
extern int tsc_clocksource_reliable;
extern unsigned long lpj_fine;
extern unsigned long loops_per_jiffy;

void tsc_early_init(void);
void tsc_init(void);
u64 native_sched_clock(void);
// For callers that cannot move to another CPU meanwhile (preemption or
// interrupts off).
u64 native_sched_clock_preempt_off(void);
void mark_tsc_unstable(const char *reason);
int check_tsc_unstable(void);
int unsynchronized_tsc(void);
unsigned long calibrate_delay_is_known(void);
bool tsc_store_and_check_tsc_adjust(bool bootcpu);
void tsc_verify_tsc_adjust(bool resume);
void mark_tsc_async_resets(const char *reason);
void check_tsc_sync_source(int cpu);
void check_tsc_sync_target(void);
unsigned long quick_pit_calibrate(void);
unsigned long pit_hpet_ptimer_calibrate_cpu(void);
unsigned long native_calibrate_tsc(void);
