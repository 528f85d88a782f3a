// Multiplier/shift pairs checked against exact rational arithmetic.
#include <korva/clocksource_calc.h>
#include <korva/kernel.h>
#include <korva/ktest.h>

KTEST(clocksource_calc, mult_shift_against_exact_ratio)
{
	static const struct {
		u32 from, to, maxsec;
	} cases[] = {
		{1193182, 1000000000, 600},	// PIT
		{3579545, 1000000000, 600},	// ACPI PM timer
		{100000000, 1000000000, 600},	// HPET at 10 ns
		{2000000000u, 1000000000, 600}, // 2 GHz TSC
		{3000000, 1000000, 600},	// kHz-scaled TSC: 3 GHz in kHz
		{250, 1000000000, 600},
		{1, 1000000000, 1},
		{0xffffffffu, 1000000000, 0xffffffffu},
	};
	for (auto &c : cases) {
		u32 mult, shift;
		clocks_calc_mult_shift(&mult, &shift, c.from, c.to, c.maxsec);
		KTEST_INFO("from=%u to=%u maxsec=%u -> mult=%u shift=%u\n", c.from, c.to, c.maxsec, mult, shift);
		KEXPECT_LE(shift, 32u);
		// mult is to/from * 2^shift rounded to nearest:
		// |mult * from - to * 2^shift| <= from / 2, exactly.
		unsigned __int128 lhs = static_cast<unsigned __int128>(mult) * c.from;
		unsigned __int128 rhs = static_cast<unsigned __int128>(c.to) << shift;
		unsigned __int128 diff = lhs > rhs ? lhs - rhs : rhs - lhs;
		KEXPECT_TRUE(2 * diff <= c.from);
		// maxsec seconds of cycles times mult must not overflow 64 bits
		// (unless even shift 0 cannot manage it).
		unsigned __int128 product = static_cast<unsigned __int128>(c.maxsec) * c.from * mult;
		if (shift > 0)
			KEXPECT_TRUE(product >> 64 == 0);
		// One more bit of shift would have overflowed: the shift is the
		// largest that fits.
		if (shift < 32 && shift > 0) {
			u64 bigger = ((static_cast<u64>(c.to) << (shift + 1)) + c.from / 2) / c.from;
			u32 sftacc = 32;
			for (u64 t = (static_cast<u64>(c.maxsec) * c.from) >> 32; t; t >>= 1)
				sftacc--;
			KEXPECT_NE(bigger >> sftacc, 0ULL);
		}
		// Converting one second is accurate to well under a part per million.
		if (shift > 8) {
			unsigned __int128 ns = (static_cast<unsigned __int128>(c.from) * mult) >> shift;
			u64 err = ns > c.to ? static_cast<u64>(ns) - c.to : c.to - static_cast<u64>(ns);
			KEXPECT_LE(err * 1000000, static_cast<u64>(c.to));
		}
	}
}

KTEST(clocksource_calc, max_nsecs)
{
	// The jiffies clocksource: mult 1,024,000,000, shift 8, 11 % adjustment.
	u64 max_cycles;
	u32 mult = 1024000000, maxadj = mult * 11ULL / 100;
	KEXPECT_EQ(maxadj, 112640000u);
	KEXPECT_EQ(clocks_calc_max_nsecs(mult, 8, maxadj, 0xffffffff, &max_cycles), 7645041785100000ULL);
	KEXPECT_EQ(max_cycles, 4294967295ULL);
	// A wide mask is limited by the 64-bit product instead.
	clocks_calc_max_nsecs(mult, 8, maxadj, ~0ULL, &max_cycles);
	KEXPECT_EQ(max_cycles, ~0ULL / (static_cast<u64>(mult) + maxadj));
}
