#pragma once
// Tick broadcast: the global device that ticks for CPUs whose own timer is
// a placeholder or stops in deep idle.
#include <korva/clockchips.h>
#include <korva/spinlock_types.h>

enum tick_broadcast_mode { TICK_BROADCAST_OFF = 0, TICK_BROADCAST_ON = 1, TICK_BROADCAST_FORCE = 2 };
enum tick_broadcast_state { TICK_BROADCAST_EXIT = 0, TICK_BROADCAST_ENTER = 1 };

void tick_broadcast_init(void);
int tick_is_broadcast_device(clock_event_device *dev);
void tick_set_periodic_handler(clock_event_device *dev, int broadcast);
void tick_broadcast_control(tick_broadcast_mode mode);
int __tick_broadcast_oneshot_control(tick_broadcast_state state);
int tick_broadcast_oneshot_control(tick_broadcast_state state);
bool tick_broadcast_oneshot_available(void);
int tick_check_broadcast_expired(void);
void tick_check_oneshot_broadcast_this_cpu(void);
int tick_receive_broadcast(void);
void tick_shutdown_broadcast_oneshot(unsigned int cpu);
void tick_shutdown_broadcast(unsigned int cpu);
void hotplug_cpu__broadcast_tick_pull(int deadcpu);
void tick_suspend_broadcast(void);
bool tick_resume_check_broadcast(void);
void tick_resume_broadcast(void);
tick_device *tick_get_broadcast_device(void);
cpumask *tick_get_broadcast_mask(void);
cpumask *tick_get_broadcast_oneshot_mask(void);
void tick_setup_hrtimer_broadcast(void);
void tick_broadcast_reset_for_test(void);
extern raw_spinlock_t tick_broadcast_lock;
