#pragma once
// Coarse kernel timers: callbacks that run once the tick counter has passed
// a given value, with a granularity that grows with the distance.
#include <korva/jiffies.h>
#include <korva/jump_label.h>
#include <korva/list.h>
#include <korva/types.h>
#include <korva/user_ptr.h>

struct timer_list {
	hlist_node entry; // entry.pprev is null exactly when not pending
	unsigned long expires;
	void (*function)(timer_list *);
	u32 flags;
};

constexpr u32 TIMER_CPUMASK = 0x0003FFFF;
constexpr u32 TIMER_MIGRATING = 0x00040000;
constexpr u32 TIMER_BASEMASK = TIMER_CPUMASK | TIMER_MIGRATING;
constexpr u32 TIMER_DEFERRABLE = 0x00080000;
constexpr u32 TIMER_PINNED = 0x00100000;
constexpr u32 TIMER_IRQSAFE = 0x00200000;
constexpr u32 TIMER_ARRAYSHIFT = 22;
constexpr u32 TIMER_ARRAYMASK = 0xFFC00000;
static_assert((TIMER_ARRAYMASK >> TIMER_ARRAYSHIFT) + 1 >= 576);

void init_timer_key(timer_list *timer, void (*func)(timer_list *), unsigned int flags, const char *name,
		    void *key);
inline void timer_setup(timer_list *timer, void (*func)(timer_list *), unsigned int flags)
{
	init_timer_key(timer, func, flags, nullptr, nullptr);
}
inline bool timer_pending(const timer_list *timer) { return timer->entry.pprev != nullptr; }

void add_timer(timer_list *timer);
void add_timer_on(timer_list *timer, int cpu);
int mod_timer(timer_list *timer, unsigned long expires);
int mod_timer_pending(timer_list *timer, unsigned long expires);
int timer_reduce(timer_list *timer, unsigned long expires);
int del_timer(timer_list *timer);
int try_to_del_timer_sync(timer_list *timer);
int del_timer_sync(timer_list *timer);

void init_timers(void);

// Sleeps (the caller may block).
void msleep(unsigned int msecs);
unsigned long msleep_interruptible(unsigned int msecs);
void usleep_range(unsigned long min, unsigned long max);

// Timeouts rounded to whole seconds, skewed per CPU.
unsigned long __round_jiffies(unsigned long j, int cpu);
unsigned long __round_jiffies_relative(unsigned long j, int cpu);
unsigned long round_jiffies(unsigned long j);
unsigned long round_jiffies_relative(unsigned long j);
unsigned long __round_jiffies_up(unsigned long j, int cpu);
unsigned long __round_jiffies_up_relative(unsigned long j, int cpu);
unsigned long round_jiffies_up(unsigned long j);
unsigned long round_jiffies_up_relative(unsigned long j);
int timers_prepare_cpu(unsigned int cpu);
u64 get_next_timer_interrupt(unsigned long basej, u64 basem);
void timer_clear_idle(void);
void wake_up_nohz_cpu(int cpu);

// Re-armed wheel timers and restarted hrtimers may move to the CPU that
// get_nohz_timer_target() picks: on while tickless operation is active and
// the "timer_migration" setting allows it.
extern static_key_false timers_migration_enabled;
extern int sysctl_timer_migration;
int get_nohz_timer_target(void);
void timers_update_nohz(void);
struct ctl_table;
int timer_migration_handler(ctl_table *table, int write, user_ptr<void> buffer, size_t *lenp, loff_t *ppos);
int timers_dead_cpu(unsigned int cpu);
void run_timer_softirq(void);
void run_local_timers(void);
