// Choosing the multiplier and shift of a counter: the largest shift (best
// precision) whose multiplier still leaves room for maxsec seconds of
// cycles before the 64-bit product overflows.
#include <korva/clocksource_calc.h>

void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec)
{
	u64 tmp = (static_cast<u64>(maxsec) * from) >> 32;
	u32 sftacc = 32;
	while (tmp) {
		tmp >>= 1;
		sftacc--;
	}
	u32 sft;
	for (sft = 32; sft > 0; sft--) {
		tmp = static_cast<u64>(to) << sft;
		tmp += from / 2;
		tmp /= from;
		if ((tmp >> sftacc) == 0)
			break;
	}
	*mult = static_cast<u32>(tmp);
	*shift = sft;
}

u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64 *max_cyc)
{
	// The adjusted multiplier may grow by maxadj; keep the product in 64 bits.
	u64 max_cycles = ~0ULL / (static_cast<u64>(mult) + maxadj);
	if (max_cycles > mask)
		max_cycles = mask;
	u64 max_nsecs = (max_cycles * (mult - maxadj)) >> shift;
	if (max_cyc)
		*max_cyc = max_cycles;
	// Half of it, as a safety margin.
	return max_nsecs >> 1;
}
