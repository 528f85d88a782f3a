// Conversions between ticks, clock ticks seen by programs and the units of
// time records. Rounding is part of the contract: timeouts round up so they
// never expire early; reports of elapsed time round down.
#include <korva/bug.h>
#include <korva/jiffies.h>
#include <korva/time64.h>


unsigned long __msecs_to_jiffies(unsigned int m)
{
	if (static_cast<int>(m) < 0)
		return MAX_JIFFY_OFFSET;
	return (m + (MSEC_PER_SEC / HZ) - 1) / (MSEC_PER_SEC / HZ);
}

unsigned long __usecs_to_jiffies(unsigned int u)
{
	// Above this the rounded-up quotient would not fit the 32-bit input range.
	if (u > 4294959296u)
		return MAX_JIFFY_OFFSET;
	return (static_cast<unsigned long>(u) + (USEC_PER_SEC / HZ) - 1) / (USEC_PER_SEC / HZ);
}

unsigned int jiffies_to_msecs(unsigned long j) { return static_cast<unsigned int>(j * (MSEC_PER_SEC / HZ)); }
unsigned int jiffies_to_usecs(unsigned long j) { return static_cast<unsigned int>(j * (USEC_PER_SEC / HZ)); }
unsigned long nsecs_to_jiffies(u64 n) { return n / TICK_NSEC; }
u64 nsecs_to_jiffies64(u64 n) { return n / TICK_NSEC; }
u64 jiffies64_to_nsecs(u64 j) { return j * TICK_NSEC; }

void jiffies_to_timespec64(unsigned long j, timespec64 *value)
{
	u64 ns = static_cast<u64>(j) * TICK_NSEC;
	value->tv_sec = static_cast<time64_t>(ns / NSEC_PER_SEC);
	value->tv_nsec = static_cast<long>(ns % NSEC_PER_SEC);
}

void jiffies_to_timeval(unsigned long j, timeval *value)
{
	u64 ns = static_cast<u64>(j) * TICK_NSEC;
	value->tv_sec = static_cast<long>(ns / NSEC_PER_SEC);
	value->tv_usec = static_cast<long>(ns % NSEC_PER_SEC / NSEC_PER_USEC);
}

// Seconds scaled by 2^24 keep the sub-tick fraction of the nanoseconds; the
// multiplier is 2^53 / TICK_NSEC rounded up, so a part-tick counts as a tick.
static unsigned long sec_nsec_to_jiffies(time64_t sec, long nsec)
{
	constexpr unsigned int SEC_JIFFIE_SC = 24;
	constexpr u64 NSEC_CONVERSION = 2251799814ULL;
	constexpr unsigned int NSEC_JIFFIE_SC = SEC_JIFFIE_SC + 29;
	static_assert(NSEC_CONVERSION == ((1ULL << NSEC_JIFFIE_SC) + TICK_NSEC - 1) / TICK_NSEC);
	if (sec >= MAX_SEC_IN_JIFFIES) {
		sec = MAX_SEC_IN_JIFFIES;
		nsec = 0;
	}
	u64 s = static_cast<u64>(sec) * HZ << SEC_JIFFIE_SC;
	u64 f = ((static_cast<u64>(nsec) + TICK_NSEC - 1) * NSEC_CONVERSION) >> (NSEC_JIFFIE_SC - SEC_JIFFIE_SC);
	return (s + f) >> SEC_JIFFIE_SC;
}

unsigned long timespec64_to_jiffies(const timespec64 *value)
{
	return sec_nsec_to_jiffies(value->tv_sec, value->tv_nsec);
}

unsigned long timeval_to_jiffies(const timeval *value)
{
	return sec_nsec_to_jiffies(value->tv_sec, value->tv_usec * NSEC_PER_USEC);
}

// j * TICK_NSEC / (NSEC_PER_SEC / USER_HZ) = 2j/5, split so no j overflows.
static_assert(TICK_NSEC * 5 == 2 * (NSEC_PER_SEC / USER_HZ));
static u64 ticks_to_user(u64 j) { return j / 5 * 2 + j % 5 * 2 / 5; }

clock_t jiffies_to_clock_t(unsigned long j) { return static_cast<clock_t>(ticks_to_user(j)); }
u64 jiffies_64_to_clock_t(u64 j) { return ticks_to_user(j); }

unsigned long clock_t_to_jiffies(unsigned long x)
{
	static_assert(HZ * 2 == USER_HZ * 5);
	if (x >= 7378697629483820600UL)
		return ~0UL;
	return x / 2 * 5 + x % 2 * 5 / 2;
}

u64 nsec_to_clock_t(u64 n) { return n / (NSEC_PER_SEC / USER_HZ); }

timespec64 ns_to_timespec64(s64 nsec)
{
	if (!nsec)
		return {0, 0};
	s64 sec = nsec / NSEC_PER_SEC;
	s64 rem = nsec % NSEC_PER_SEC;
	if (rem < 0) {
		sec--;
		rem += NSEC_PER_SEC;
	}
	return {sec, static_cast<long>(rem)};
}

timeval ns_to_timeval(s64 nsec)
{
	timespec64 ts = ns_to_timespec64(nsec);
	return {static_cast<long>(ts.tv_sec), ts.tv_nsec / NSEC_PER_USEC};
}

// Whole seconds move one at a time: callers pass nanoseconds that are
// almost normalised, where this beats a division.
void set_normalized_timespec64(timespec64 *ts, time64_t sec, s64 nsec)
{
	u64 s = static_cast<u64>(sec); // wraps like the hardware, never undefined
	while (nsec >= NSEC_PER_SEC) {
		nsec -= NSEC_PER_SEC;
		++s;
	}
	while (nsec < 0) {
		nsec += NSEC_PER_SEC;
		--s;
	}
	ts->tv_sec = static_cast<time64_t>(s);
	ts->tv_nsec = static_cast<long>(nsec);
}

timespec64 timespec64_add_safe(timespec64 a, timespec64 b)
{
	timespec64 res;
	set_normalized_timespec64(&res, static_cast<time64_t>(static_cast<u64>(a.tv_sec) + static_cast<u64>(b.tv_sec)),
				  static_cast<s64>(a.tv_nsec) + b.tv_nsec);
	if (res.tv_sec < a.tv_sec || res.tv_sec < b.tv_sec) {
		res.tv_sec = TIME64_MAX;
		res.tv_nsec = 0;
	}
	return res;
}

timespec64 timespec_trunc(timespec64 t, unsigned int gran)
{
	if (gran == 1) {
	} else if (gran == NSEC_PER_SEC) {
		t.tv_nsec = 0;
	} else if (gran > 1 && gran < NSEC_PER_SEC) {
		t.tv_nsec -= t.tv_nsec % gran;
	} else {
		WARN(1, "illegal file time granularity: %u", gran);
	}
	return t;
}

// Gauss's formula with March as the first month, so the leap day falls at
// the end of the year.
time64_t mktime64(unsigned int year0, unsigned int mon0, unsigned int day, unsigned int hour, unsigned int min,
		  unsigned int sec)
{
	unsigned int mon = mon0, year = year0;
	if (0 >= static_cast<int>(mon -= 2)) {
		mon += 12;
		year -= 1;
	}
	s64 days = static_cast<s64>(year / 4 - year / 100 + year / 400 + 367 * mon / 12 + day) +
		   static_cast<s64>(year) * 365 - 719499;
	return ((days * 24 + hour) * 60 + min) * 60 + sec;
}
