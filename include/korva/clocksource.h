#pragma once
// Free-running counters that timekeeping reads, kept in a registry ordered
// by quality; a watchdog checks the counters that need verifying against a
// trusted one.
#include <korva/clocksource_calc.h>
#include <korva/list.h>
#include <korva/types.h>

struct clocksource;
struct module;

struct arch_clocksource_data {
	int vclock_mode;
};

struct clocksource {
	u64 (*read)(clocksource *cs);
	u64 mask;
	u32 mult;
	u32 shift;
	u64 max_idle_ns;
	u32 maxadj;
	arch_clocksource_data archdata;
	u64 max_cycles;
	const char *name;
	list_head list;
	int rating;
	int (*enable)(clocksource *cs);
	void (*disable)(clocksource *cs);
	unsigned long flags;
	void (*suspend)(clocksource *cs);
	void (*resume)(clocksource *cs);
	void (*mark_unstable)(clocksource *cs);
	void (*tick_stable)(clocksource *cs);
	list_head wd_list;
	u64 cs_last;
	u64 wd_last;
	module *owner;
};

constexpr unsigned long CS_CONTINUOUS = 0x01;
constexpr unsigned long CS_MUST_VERIFY = 0x02;
constexpr unsigned long CS_WATCHDOG = 0x10;
constexpr unsigned long CS_VALID_FOR_HRES = 0x20;
constexpr unsigned long CS_UNSTABLE = 0x40;
constexpr unsigned long CS_SUSPEND_NONSTOP = 0x80;
constexpr unsigned long CS_RESELECT = 0x100;

constexpr u64 CLOCKSOURCE_MASK(unsigned int bits) { return bits >= 64 ? ~0ULL : (1ULL << bits) - 1; }

// Cycles to nanoseconds: the read paths never divide.
inline s64 clocksource_cyc2ns(u64 cycles, u32 mult, u32 shift) { return static_cast<s64>((cycles * mult) >> shift); }

void __clocksource_update_freq_scale(clocksource *cs, u32 scale, u32 freq);
int __clocksource_register_scale(clocksource *cs, u32 scale, u32 freq);
inline int clocksource_register_hz(clocksource *cs, u32 hz) { return __clocksource_register_scale(cs, 1, hz); }
inline int clocksource_register_khz(clocksource *cs, u32 khz) { return __clocksource_register_scale(cs, 1000, khz); }
inline int __clocksource_register(clocksource *cs) { return __clocksource_register_scale(cs, 1, 0); }
int clocksource_unregister(clocksource *cs);
void clocksource_change_rating(clocksource *cs, int rating);
void clocksource_mark_unstable(clocksource *cs);
void clocksource_touch_watchdog(void);
void clocksource_suspend(void);
void clocksource_resume(void);
void clocksource_start_suspend_timing(clocksource *cs, u64 start_cycles);
u64 clocksource_stop_suspend_timing(clocksource *cs, u64 cycle_now);
clocksource *clocksource_default_clock(void);
int register_refined_jiffies(long cycles_per_second);
long sysfs_get_uname(const char *buf, char *dst, unsigned long cnt);

// The sysfs files' bodies: "current_clocksource" read and write,
// "available_clocksource" read, "unbind_clocksource" write.
long current_clocksource_show(char *buf);
long current_clocksource_store(const char *buf, unsigned long count);
long available_clocksource_show(char *buf);
long unbind_clocksource_store(const char *buf, unsigned long count);

// Start-up steps: the jiffies clocksource (core level), the end of boot
// (fs level) after which selection and the watchdog's deferred work run.
int init_jiffies_clocksource(void);
int clocksource_done_booting(void);

extern clocksource clocksource_jiffies;
extern unsigned long max_cswd_read_retries;

// Skew beyond which the watchdog distrusts a counter: 1/16 s.
constexpr s64 WATCHDOG_THRESHOLD = 62500000;
// Longest the three watchdog reads may take to count as simultaneous.
constexpr s64 WATCHDOG_MAX_SKEW = 100000;
constexpr unsigned long WATCHDOG_INTERVAL = 125; // ticks: half a second

// One watchdog pass, also run directly by tests.
void clocksource_watchdog_pass(void);
// The deferred re-rating and reselection of the "kwatchdog" thread.
void clocksource_watchdog_kthread_pass(void);
const clocksource *clocksource_current(void);
const clocksource *clocksource_watchdog_current(void);
