#pragma once
// Fixed-point conversion between counter frequencies: ns = (cycles * mult) >> shift.
#include <korva/types.h>

void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec);
u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64 *max_cyc);
