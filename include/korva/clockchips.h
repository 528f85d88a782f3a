#pragma once
// Clock event devices: timer hardware that raises an interrupt at a
// programmed time, and the per-CPU tick devices chosen among them.
#include <korva/cpumask.h>
#include <korva/ktime.h>
#include <korva/list.h>
#include <korva/types.h>

struct module;

enum clock_event_state {
	CLOCK_EVT_STATE_DETACHED,
	CLOCK_EVT_STATE_SHUTDOWN,
	CLOCK_EVT_STATE_PERIODIC,
	CLOCK_EVT_STATE_ONESHOT,
	CLOCK_EVT_STATE_ONESHOT_STOPPED,
};

constexpr unsigned int CLOCK_EVT_CAP_PERIODIC = 0x01;
constexpr unsigned int CLOCK_EVT_CAP_ONESHOT = 0x02;
constexpr unsigned int CLOCK_EVT_CAP_KTIME = 0x04;
constexpr unsigned int CLOCK_EVT_CAP_IDLE_STOP = 0x08;
constexpr unsigned int CLOCK_EVT_CAP_DUMMY = 0x10;
constexpr unsigned int CLOCK_EVT_CAP_DYN_IRQ = 0x20;
constexpr unsigned int CLOCK_EVT_CAP_PER_CPU = 0x40;
constexpr unsigned int CLOCK_EVT_CAP_HRTIMER = 0x80;

struct clock_event_device {
	void (*event_handler)(clock_event_device *);
	int (*set_next_event)(unsigned long evt, clock_event_device *);
	int (*set_next_ktime)(ktime_t expires, clock_event_device *);
	ktime_t next_event;
	u64 max_delta_ns;
	u64 min_delta_ns;
	u32 mult;
	u32 shift;
	clock_event_state state_use_accessors;
	unsigned int features;
	unsigned long retries;
	int (*set_state_periodic)(clock_event_device *);
	int (*set_state_oneshot)(clock_event_device *);
	int (*set_state_oneshot_stopped)(clock_event_device *);
	int (*set_state_shutdown)(clock_event_device *);
	int (*tick_resume)(clock_event_device *);
	void (*broadcast)(const cpumask *mask);
	void (*suspend)(clock_event_device *);
	void (*resume)(clock_event_device *);
	unsigned long min_delta_ticks;
	unsigned long max_delta_ticks;
	const char *name;
	int rating;
	int irq;
	int bound_on;
	const ::cpumask *cpumask;
	list_head list;
	module *owner;
};

inline clock_event_state clockevent_get_state(const clock_event_device *dev) { return dev->state_use_accessors; }
inline bool clockevent_state_oneshot(const clock_event_device *dev)
{
	return dev->state_use_accessors == CLOCK_EVT_STATE_ONESHOT;
}
inline bool clockevent_state_periodic(const clock_event_device *dev)
{
	return dev->state_use_accessors == CLOCK_EVT_STATE_PERIODIC;
}
inline bool clockevent_state_shutdown(const clock_event_device *dev)
{
	return dev->state_use_accessors == CLOCK_EVT_STATE_SHUTDOWN;
}

u64 clockevent_delta2ns(unsigned long latch, clock_event_device *evt);
void clockevents_config(clock_event_device *dev, u32 freq);
void clockevents_switch_state(clock_event_device *dev, clock_event_state state);
void clockevents_shutdown(clock_event_device *dev);
int clockevents_tick_resume(clock_event_device *dev);
int clockevents_program_event(clock_event_device *dev, ktime_t expires, bool force);
void clockevents_register_device(clock_event_device *dev);
void clockevents_config_and_register(clock_event_device *dev, u32 freq, unsigned long min_delta,
				     unsigned long max_delta);
int __clockevents_update_freq(clock_event_device *dev, u32 freq);
int clockevents_update_freq(clock_event_device *dev, u32 freq);
void clockevents_handle_noop(clock_event_device *dev);
void clockevents_exchange_device(clock_event_device *old, clock_event_device *dev);
void clockevents_suspend(void);
void clockevents_resume(void);
void tick_cleanup_dead_cpu(int cpu);
int clockevents_unbind_device(clock_event_device *ced, int cpu);

// Tick devices.
enum tick_device_mode { TICKDEV_MODE_PERIODIC, TICKDEV_MODE_ONESHOT };
struct tick_device {
	clock_event_device *evtdev;
	tick_device_mode mode;
};

constexpr int TICK_DUTY_BOOT = -2;
constexpr int TICK_DUTY_NONE = -1;
extern int tick_do_timer_cpu;
extern ktime_t tick_next_period;
extern ktime_t tick_period;

tick_device *tick_get_device(int cpu);
// The mask holding only this CPU.
const cpumask *tick_cpumask_of(int cpu);
int tick_is_oneshot_available(void);
void tick_check_new_device(clock_event_device *newdev);
bool tick_check_replacement(clock_event_device *curdev, clock_event_device *newdev);
void tick_install_replacement(clock_event_device *newdev);
void tick_setup_periodic(clock_event_device *dev, int broadcast);
void tick_handle_periodic(clock_event_device *dev);
void tick_handover_do_timer(void);
void tick_shutdown(unsigned int cpu);
void tick_suspend_local(void);
void tick_resume_local(void);
void tick_suspend(void);
void tick_resume(void);
int tick_program_event(ktime_t expires, int force);
void tick_resume_oneshot(void);
void tick_setup_oneshot(clock_event_device *newdev, void (*handler)(clock_event_device *), ktime_t next_event);
int tick_switch_to_oneshot(void (*handler)(clock_event_device *));

// Broadcast hooks the tick layer calls.
void tick_install_broadcast_device(clock_event_device *dev);
int tick_device_uses_broadcast(clock_event_device *dev, int cpu);
bool tick_broadcast_oneshot_active(void);
int tick_broadcast_update_freq(clock_event_device *dev, u32 freq);
void tick_broadcast_switch_to_oneshot(void);

// The x86 global clock-event device driven by IRQ 0.
extern clock_event_device *global_clock_event;
