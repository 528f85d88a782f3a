#pragma once
// Busy-wait delays: microseconds, nanoseconds and raw loops, through one
// routine switched from a calibrated loop to the TSC or MWAITX timer.
#include <korva/types.h>

void __delay(unsigned long loops);
void __const_udelay(unsigned long xloops);
void __udelay(unsigned long usecs);
void __ndelay(unsigned long nsecs);
inline void udelay(unsigned long usecs) { __udelay(usecs); }
inline void ndelay(unsigned long nsecs) { __ndelay(nsecs); }
inline void mdelay(unsigned long msecs)
{
	while (msecs--)
		__udelay(1000);
}
void use_tsc_delay(void);
void use_mwaitx_delay(void);
int read_current_timer(unsigned long *timer_val);

// Loops for xloops units of 2^-32 s at lpj loops per jiffy: the integer
// quarter of HZ (62) stands for a quarter second, and one loop is added so
// no delay is ever none.
constexpr unsigned long delay_loops_for(unsigned long xloops, unsigned long lpj)
{
	u64 a = static_cast<u32>(xloops * 4);
	u64 b = static_cast<u32>(lpj * 62);
	return static_cast<unsigned long>((a * b) >> 32) + 1;
}
static_assert(delay_loops_for(10 * 4295, 4000000) == 9921);
static_assert(delay_loops_for(0, 4000000) == 1);
