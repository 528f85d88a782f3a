#pragma once
// Per-CPU tick scheduling state: the sched timer that emulates the tick in
// one-shot operation and the bookkeeping of tickless idle.
#include <korva/hrtimer.h>
#include <korva/profile.h>
#include <korva/types.h>

enum tick_nohz_mode { NOHZ_MODE_INACTIVE = 0, NOHZ_MODE_LOWRES = 1, NOHZ_MODE_HIGHRES = 2 };

struct tick_sched {
	hrtimer sched_timer;
	unsigned long check_clocks;
	tick_nohz_mode nohz_mode;
	unsigned int inidle : 1, tick_stopped : 1, idle_active : 1, do_timer_last : 1, got_idle_tick : 1;
	ktime_t last_tick;
	ktime_t next_tick;
	unsigned long idle_jiffies;
	unsigned long idle_calls;
	unsigned long idle_sleeps;
	ktime_t idle_entrytime;
	ktime_t idle_waketime;
	ktime_t idle_exittime;
	ktime_t idle_sleeptime;
	ktime_t iowait_sleeptime;
	unsigned long last_jiffies;
	u64 timer_expires;
	u64 timer_expires_base;
	u64 next_timer;
	ktime_t idle_expires;
	int tick_dep_mask;
};

extern ktime_t last_jiffies_update;
extern bool tick_nohz_enabled;
extern unsigned long tick_nohz_active;
extern int sched_skew_tick;

tick_sched *tick_get_tick_sched(int cpu);
void tick_do_update_jiffies64(ktime_t now);
u64 tick_nohz_next_event(tick_sched *ts, int cpu);
void tick_nohz_idle_enter(void);
void tick_nohz_idle_stop_tick(void);
void tick_nohz_idle_retain_tick(void);
void tick_nohz_idle_restart_tick(void);
void tick_nohz_idle_exit(void);
void tick_irq_enter(void);
void tick_nohz_irq_exit(void);
bool tick_nohz_tick_stopped(void);
bool tick_nohz_tick_stopped_cpu(int cpu);
ktime_t tick_nohz_get_sleep_length(ktime_t *delta_next);
bool tick_nohz_idle_got_tick(void);
u64 get_cpu_idle_time_us(int cpu, u64 *last_update_time);
u64 get_cpu_iowait_time_us(int cpu, u64 *last_update_time);
int rcu_needs_cpu(u64 basemono, u64 *nextevt);
void account_idle_ticks(unsigned long ticks);

