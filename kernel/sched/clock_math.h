#pragma once
// The unstable scheduler clock's filter: the raw counter's progress since
// the last tick, added to that tick's time of day, kept within the tick
// (never behind the time of day or the previous reading, never more than
// one tick ahead of the time of day), and the pairing of two CPUs' clocks.
#include <korva/jiffies.h>
#include <korva/types.h>

inline u64 sched_clock_wrap_min(u64 x, u64 y) { return static_cast<s64>(x - y) < 0 ? x : y; }
inline u64 sched_clock_wrap_max(u64 x, u64 y) { return static_cast<s64>(x - y) > 0 ? x : y; }

// now: the raw counter; tick_raw and gtod: the counter and the time of
// day (with its offset) at the last tick; old_clock: the last reading.
inline u64 sched_clock_filter(u64 now, u64 tick_raw, u64 gtod, u64 old_clock)
{
	s64 delta = static_cast<s64>(now - tick_raw);
	if (delta < 0)
		delta = 0;
	u64 clock = gtod + static_cast<u64>(delta);
	u64 min_clock = sched_clock_wrap_max(gtod, old_clock);
	u64 max_clock = sched_clock_wrap_max(old_clock, gtod + TICK_NSEC);
	clock = sched_clock_wrap_max(clock, min_clock);
	return sched_clock_wrap_min(clock, max_clock);
}

// Reading another CPU's clock: the one behind is moved up to the one
// ahead, and that value is the reading. Returns which to move.
inline bool sched_clock_remote_behind(u64 this_clock, u64 remote_clock)
{
	return static_cast<s64>(remote_clock - this_clock) < 0;
}
