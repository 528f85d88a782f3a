#pragma once
// A free-running device counter turned into nanoseconds, for clocks of
// devices (network cards, sound) that are not the system clocksource.
#include <korva/types.h>

struct cyclecounter {
	u64 (*read)(const cyclecounter *cc);
	u64 mask;
	u32 mult;
	u32 shift;
};

struct timecounter {
	const cyclecounter *cc;
	u64 cycle_last;
	u64 nsec;
	u64 mask; // the fraction bits of frac
	u64 frac; // nanoseconds below one, in units of 2^-shift
};

inline u64 cyclecounter_cyc2ns(const cyclecounter *cc, u64 cycles, u64 mask, u64 *frac)
{
	u64 ns = cycles * cc->mult + *frac;
	*frac = ns & mask;
	return ns >> cc->shift;
}

void timecounter_init(timecounter *tc, const cyclecounter *cc, u64 start_tstamp);
// Must run more often than the counter wraps.
u64 timecounter_read(timecounter *tc);
u64 timecounter_cyc2time(const timecounter *tc, u64 cycle_tstamp);
