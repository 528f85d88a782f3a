#pragma once
// Fixed-point arithmetic of the 1-, 5- and 15-minute load averages.
#include <korva/types.h>

constexpr unsigned FSHIFT = 11;
constexpr unsigned long FIXED_1 = 1ul << FSHIFT;
constexpr unsigned long EXP_1 = 1884, EXP_5 = 2014, EXP_15 = 2037;
constexpr unsigned long LOAD_FREQ = 5 * 250 + 1;

// One sample: rounded up while rising, down while falling.
constexpr unsigned long calc_load(unsigned long load, unsigned long exp, unsigned long active)
{
	unsigned long newload = load * exp + active * (FIXED_1 - exp);
	if (active >= load)
		newload += FIXED_1 - 1;
	return newload / FIXED_1;
}

constexpr unsigned long fixed_power_int(unsigned long x, unsigned frac_bits, unsigned n)
{
	unsigned long result = 1ul << frac_bits;
	if (n) {
		for (;;) {
			if (n & 1) {
				result *= x;
				result += 1ul << (frac_bits - 1);
				result >>= frac_bits;
			}
			n >>= 1;
			if (!n)
				break;
			x *= x;
			x += 1ul << (frac_bits - 1);
			x >>= frac_bits;
		}
	}
	return result;
}

// n samples at once, for windows missed while the tick was stopped.
constexpr unsigned long calc_load_n(unsigned long load, unsigned long exp, unsigned long active, unsigned n)
{
	return calc_load(load, fixed_power_int(exp, FSHIFT, n), active);
}
