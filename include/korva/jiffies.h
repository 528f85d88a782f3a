#pragma once
// The tick counter and the conversions between ticks and other time units.
#include <korva/time64.h>
#include <korva/types.h>

constexpr unsigned long HZ = 250;
constexpr unsigned long USER_HZ = 100;
constexpr unsigned long TICK_NSEC = NSEC_PER_SEC / HZ;
static_assert(TICK_NSEC == 4000000);

// The largest timeout in ticks: half the counter range less one, so that
// jiffies + offset still compares as later with time_after().
constexpr unsigned long MAX_JIFFY_OFFSET = ((~0UL >> 1) >> 1) - 1;
static_assert(MAX_JIFFY_OFFSET == 0x3ffffffffffffffeUL);
// Seconds beyond this convert to the same (largest) tick count.
constexpr time64_t MAX_SEC_IN_JIFFIES = 2199023255LL;

// The tick counter, advanced by the CPU holding the tick duty; jiffies_64 is
// the same variable for 64-bit use. Writers hold jiffies_lock and bump
// jiffies_seq around the change.
extern unsigned long jiffies;
extern u64 jiffies_64;
struct raw_spinlock_t;
struct seqcount_t;
extern raw_spinlock_t jiffies_lock;
extern seqcount_t jiffies_seq;
u64 get_jiffies_64(void);

// Wrap-safe comparisons of tick values.
inline bool time_after(unsigned long a, unsigned long b) { return static_cast<long>(b - a) < 0; }
inline bool time_before(unsigned long a, unsigned long b) { return time_after(b, a); }
inline bool time_is_before_jiffies(unsigned long a) { return time_after(jiffies, a); }

unsigned long __msecs_to_jiffies(unsigned int m);
unsigned long __usecs_to_jiffies(unsigned int u);
inline unsigned long msecs_to_jiffies(unsigned int m) { return __msecs_to_jiffies(m); }
inline unsigned long usecs_to_jiffies(unsigned int u) { return __usecs_to_jiffies(u); }
unsigned int jiffies_to_msecs(unsigned long j);
unsigned int jiffies_to_usecs(unsigned long j);
unsigned long nsecs_to_jiffies(u64 n);
u64 nsecs_to_jiffies64(u64 n);
u64 jiffies64_to_nsecs(u64 j);
void jiffies_to_timespec64(unsigned long j, timespec64 *value);
void jiffies_to_timeval(unsigned long j, timeval *value);
unsigned long timespec64_to_jiffies(const timespec64 *value);
unsigned long timeval_to_jiffies(const timeval *value);
typedef long clock_t;
clock_t jiffies_to_clock_t(unsigned long j);
u64 jiffies_64_to_clock_t(u64 j);
unsigned long clock_t_to_jiffies(unsigned long x);
u64 nsec_to_clock_t(u64 n);
