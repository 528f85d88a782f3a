#pragma once
// The per-CPU tick and its modes, as the clock code sees them.
#include <korva/types.h>

void tick_init(void);
int tick_oneshot_mode_active(void);
void tick_clock_notify(void);
void tick_oneshot_notify(void);
void update_process_times(int user_tick);
// Tests that drive the scheduler tick themselves keep the periodic tick
// from calling it meanwhile.
extern bool scheduler_tick_held;

// One-shot and high-resolution operation.
int tick_check_oneshot_change(int allow_nohz);
int tick_init_highres(void);
void tick_setup_sched_timer(void);
void tick_cancel_sched_timer(int cpu);
