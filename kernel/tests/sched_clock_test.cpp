// The unstable scheduler clock's filter between ticks, and which of two
// CPUs' clocks moves when one reads the other.
#include <korva/ktest.h>
#include "../sched/clock_math.h"

KTEST(sched_clock, filter_stays_within_the_tick)
{
	constexpr u64 G = 5000000000ull; // time of day (with offset) at the tick
	constexpr u64 R = 1000;		  // raw counter at the tick
	struct {
		u64 now, old_clock, want;
	} cases[] = {
		{R + 1000, G, G + 1000},		     // ordinary progress
		{R + 3999999, G, G + 3999999},		     // just inside the tick
		{R + 8000000, G, G + 4000000},		     // twice as fast, no tick: stops a tick ahead
		{R + 9000000, G + 4000000, G + 4000000},     // and stays there
		{R - 500, G + 700, G + 700},		     // the counter stepped back: no change
		{R + 100, G + 700, G + 700},		     // never behind the last reading
		{R + 100, G - 50, G + 100},		     // never behind the time of day
		{R + 100, G + 6000000, G + 6000000},	     // a reading beyond the tick holds
	};
	for (auto &c : cases)
		KEXPECT_EQ(sched_clock_filter(c.now, R, G, c.old_clock), c.want);
	// Compared across the wrap of the 64-bit value.
	KEXPECT_EQ(sched_clock_filter(R + 10, R, ~0ull - 20, ~0ull - 5), ~0ull - 5);
	KEXPECT_EQ(sched_clock_filter(R + 30, R, ~0ull - 20, ~0ull - 25), 9ull);
	// After the next tick it resumes from the new time of day.
	KEXPECT_EQ(sched_clock_filter(R + 8000100, R + 8000000, G + 4000050, G + 4000000), G + 4000150);
}

KTEST(sched_clock, the_clock_behind_moves_up)
{
	KEXPECT_TRUE(sched_clock_remote_behind(2000, 1000));
	KEXPECT_FALSE(sched_clock_remote_behind(1000, 2000));
	KEXPECT_FALSE(sched_clock_remote_behind(1000, 1000));
	KEXPECT_FALSE(sched_clock_remote_behind(~0ull - 10, 5)); // ahead across the wrap
}
