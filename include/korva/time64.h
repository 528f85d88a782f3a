#pragma once
// Time records and their conversions: seconds/nanoseconds pairs, the
// broken-down calendar date and the validity rules for setting the clock.
#include <korva/types.h>

typedef s64 time64_t;

constexpr long MSEC_PER_SEC = 1000L;
constexpr long USEC_PER_MSEC = 1000L;
constexpr long NSEC_PER_USEC = 1000L;
constexpr long NSEC_PER_MSEC = 1000000L;
constexpr long USEC_PER_SEC = 1000000L;
constexpr long NSEC_PER_SEC = 1000000000L;

constexpr time64_t TIME64_MAX = 0x7fffffffffffffffLL;
constexpr time64_t KTIME_SEC_MAX = 0x7fffffffffffffffLL / NSEC_PER_SEC;
// The clock may not be set so late that 30 years of uptime would overflow it.
// The last whole second a ktime_t holds completely.
constexpr time64_t KTIME_MAX_SECONDS = KTIME_SEC_MAX - 1;
constexpr time64_t KTIME_SETTOD_MAX_SECONDS = KTIME_MAX_SECONDS - 30LL * 365 * 24 * 3600;
static_assert(KTIME_MAX_SECONDS == 9223372035LL);
static_assert(KTIME_SETTOD_MAX_SECONDS == 8277292035LL);

struct timespec64 {
	time64_t tv_sec;
	long tv_nsec;
};
struct timeval {
	long tv_sec;
	long tv_usec;
};
struct itimerspec64 {
	timespec64 it_interval;
	timespec64 it_value;
};
static_assert(sizeof(timespec64) == 16);
static_assert(sizeof(timeval) == 16);

struct tm {
	int tm_sec;
	int tm_min;
	int tm_hour;
	int tm_mday;
	int tm_mon;   // 0..11
	long tm_year; // years since 1900
	int tm_wday;  // 0 = Sunday
	int tm_yday;
};

inline bool timespec64_valid(const timespec64 *ts)
{
	return ts->tv_sec >= 0 && static_cast<unsigned long>(ts->tv_nsec) < static_cast<unsigned long>(NSEC_PER_SEC);
}
inline bool timespec64_valid_strict(const timespec64 *ts)
{
	return timespec64_valid(ts) && ts->tv_sec < KTIME_SEC_MAX;
}
// A time the wall clock may be set to.
inline bool timespec64_valid_settod(const timespec64 *ts)
{
	return timespec64_valid(ts) && ts->tv_sec <= KTIME_SETTOD_MAX_SECONDS;
}

inline int timespec64_compare(const timespec64 *a, const timespec64 *b)
{
	if (a->tv_sec != b->tv_sec)
		return a->tv_sec < b->tv_sec ? -1 : 1;
	if (a->tv_nsec != b->tv_nsec)
		return a->tv_nsec < b->tv_nsec ? -1 : 1;
	return 0;
}
inline s64 timespec64_to_ns(const timespec64 *ts)
{
	return ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec;
}

void set_normalized_timespec64(timespec64 *ts, time64_t sec, s64 nsec);
timespec64 timespec64_add_safe(timespec64 a, timespec64 b);
timespec64 ns_to_timespec64(s64 nsec);
timeval ns_to_timeval(s64 nsec);
timespec64 timespec_trunc(timespec64 t, unsigned int gran);

time64_t mktime64(unsigned int year, unsigned int mon, unsigned int day, unsigned int hour, unsigned int min,
		  unsigned int sec);
void time64_to_tm(time64_t totalsecs, int offset, tm *result);
