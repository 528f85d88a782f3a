#pragma once
// High-resolution timers: nanosecond timers kept per CPU in time-ordered
// trees, one per clock base. Hard timers expire from the clock-event
// interrupt, soft ones (the default here) from the HRTIMER soft interrupt.
#include <korva/hrtimer_types.h>
#include <korva/percpu.h>
#include <korva/seqlock.h>
#include <korva/spinlock.h>
#include <korva/timekeeping.h>

struct clock_event_device;

enum hrtimer_base_type {
	HRTIMER_BASE_MONOTONIC,
	HRTIMER_BASE_REALTIME,
	HRTIMER_BASE_BOOTTIME,
	HRTIMER_BASE_TAI,
	HRTIMER_BASE_MONOTONIC_SOFT,
	HRTIMER_BASE_REALTIME_SOFT,
	HRTIMER_BASE_BOOTTIME_SOFT,
	HRTIMER_BASE_TAI_SOFT,
	HRTIMER_MAX_CLOCK_BASES,
};

constexpr unsigned int HRTIMER_ACTIVE_HARD = 0x0F;
constexpr unsigned int HRTIMER_ACTIVE_SOFT = 0xF0;
constexpr unsigned int HRTIMER_ACTIVE_ALL = HRTIMER_ACTIVE_HARD | HRTIMER_ACTIVE_SOFT;

struct hrtimer_cpu_base;

struct hrtimer_clock_base {
	hrtimer_cpu_base *cpu_base;
	unsigned int index;
	clockid_t clockid;
	seqcount_t seq;
	hrtimer *running;
	timerqueue_head active;
	ktime_t (*get_time)(void);
	ktime_t offset;
};

struct hrtimer_cpu_base {
	raw_spinlock_t lock;
	unsigned int cpu;
	unsigned int active_bases;
	unsigned int clock_was_set_seq;
	unsigned int hres_active : 1, in_hrtirq : 1, hang_detected : 1, softirq_activated : 1;
	unsigned int nr_events;
	unsigned short nr_retries;
	unsigned short nr_hangs;
	unsigned int max_hang_time;
	spinlock_t softirq_expiry_lock;
	ktime_t expires_next;
	hrtimer *next_timer;
	ktime_t softirq_expires_next;
	hrtimer *softirq_next_timer;
	hrtimer_clock_base clock_base[HRTIMER_MAX_CLOCK_BASES];
};

DECLARE_PER_CPU(hrtimer_cpu_base, hrtimer_bases);
extern unsigned int hrtimer_resolution;
extern bool hrtimer_hres_enabled;

void hrtimer_init(hrtimer *timer, clockid_t clock_id, hrtimer_mode mode);
void hrtimer_start_range_ns(hrtimer *timer, ktime_t tim, u64 range_ns, hrtimer_mode mode);
inline void hrtimer_start(hrtimer *timer, ktime_t tim, hrtimer_mode mode) { hrtimer_start_range_ns(timer, tim, 0, mode); }
int hrtimer_try_to_cancel(hrtimer *timer);
int hrtimer_cancel(hrtimer *timer);
void hrtimer_grab_expiry_lock(const hrtimer *timer);
u64 hrtimer_forward(hrtimer *timer, ktime_t now, ktime_t interval);
bool hrtimer_active(const hrtimer *timer);
ktime_t __hrtimer_get_remaining(const hrtimer *timer, bool adjust);
inline ktime_t hrtimer_get_remaining(const hrtimer *timer) { return __hrtimer_get_remaining(timer, false); }
u64 hrtimer_get_next_event(void);
u64 hrtimer_next_event_without(const hrtimer *exclude);
void hrtimer_interrupt(clock_event_device *dev);
void hrtimer_run_queues(void);
void retrigger_next_event(void *arg);
void hrtimers_resume(void);
int hrtimers_prepare_cpu(unsigned int cpu);
int hrtimers_dead_cpu(unsigned int cpu);
void hrtimers_init(void);
int hrtimer_clockid_to_base(clockid_t clock_id);

inline void hrtimer_set_expires(hrtimer *timer, ktime_t time)
{
	timer->node.expires = time;
	timer->_softexpires = time;
}
inline void hrtimer_set_expires_range_ns(hrtimer *timer, ktime_t time, u64 delta)
{
	timer->_softexpires = time;
	timer->node.expires = ktime_add_safe(time, static_cast<ktime_t>(delta));
}
inline ktime_t hrtimer_get_expires(const hrtimer *timer) { return timer->node.expires; }
inline ktime_t hrtimer_get_softexpires(const hrtimer *timer) { return timer->_softexpires; }
inline bool hrtimer_is_queued(const hrtimer *timer) { return __atomic_load_n(&timer->state, __ATOMIC_RELAXED) & HRTIMER_STATE_ENQUEUED; }
inline bool hrtimer_callback_running(const hrtimer *timer) { return timer->base->running == timer; }
inline ktime_t hrtimer_cb_get_time(const hrtimer *timer) { return timer->base->get_time(); }
inline void hrtimer_start_expires(hrtimer *timer, hrtimer_mode mode)
{
	hrtimer_start_range_ns(timer, timer->_softexpires, static_cast<u64>(timer->node.expires - timer->_softexpires), mode);
}
inline u64 hrtimer_forward_now(hrtimer *timer, ktime_t interval)
{
	return hrtimer_forward(timer, timer->base->get_time(), interval);
}
inline bool hrtimer_hres_active(void) { return this_cpu_ptr(&hrtimer_bases)->hres_active; }

// Timed sleeps on hrtimers.
void hrtimer_init_sleeper(hrtimer_sleeper *sl, clockid_t clock_id, hrtimer_mode mode, task_struct *task);
void __hrtimer_init_sleeper(hrtimer_sleeper *sl, clockid_t clock_id, hrtimer_mode mode, task_struct *task);
int schedule_hrtimeout_range_clock(ktime_t *expires, u64 delta, hrtimer_mode mode, clockid_t clock_id);
int schedule_hrtimeout_range(ktime_t *expires, u64 delta, hrtimer_mode mode);
int schedule_hrtimeout(ktime_t *expires, hrtimer_mode mode);
void cpu_chill(void);
