// Arithmetic helpers: reciprocal division, windowed min/max, gcd/lcm,
// square roots, rational approximation, iterative division, signatures.
#include <asm/io.h>
#include <korva/kernel.h>
#include <korva/ktest.h>
#include <korva/math.h>
#include <korva/math64.h>
#include <korva/prandom.h>
#include <korva/reciprocal_div.h>
#include <korva/win_minmax.h>

KTEST(arith, reciprocal_value)
{
	struct reciprocal_value r = reciprocal_value(1);
	KEXPECT_EQ(r.m, 1u);
	KEXPECT_EQ(r.sh1, 0);
	KEXPECT_EQ(r.sh2, 0);
	r = reciprocal_value(7);
	KEXPECT_EQ(r.m, 0x24924925u);
	KEXPECT_EQ(r.sh1, 1);
	KEXPECT_EQ(r.sh2, 2);
	KEXPECT_EQ(reciprocal_divide(0xffffffffu, r), 613566756u);

	rnd_state rng = {7, 77, 777, 7777};
	static const u32 divisors[] = {1, 2, 3, 7, 10, 641, 0x7fffffff, 0x80000000, 0x80000001, 0xffffffff};
	for (u32 d : divisors) {
		r = reciprocal_value(d);
		KTEST_INFO("d=%u\n", d);
		static const u32 fixed[] = {0, 1, d - 1, d, d + 1, 0xfffffffe, 0xffffffff};
		for (u32 a : fixed)
			KEXPECT_EQ(reciprocal_divide(a, r), a / d);
		for (int i = 0; i < 200; i++) {
			u32 a = prandom_u32_state(&rng);
			KEXPECT_EQ(reciprocal_divide(a, r), a / d);
		}
	}
}

KTEST(arith, reciprocal_value_adv)
{
	// With prec bits of dividend the multiply-shift must divide exactly.
	static const u32 divisors[] = {3, 5, 7, 10, 100, 641, 1000000};
	for (u32 d : divisors) {
		struct reciprocal_value_adv r = reciprocal_value_adv(d, 20);
		KTEST_INFO("d=%u\n", d);
		KEXPECT_EQ(r.exp, static_cast<u8>(32 - __builtin_clz(d - 1)));
		u64 m = r.m | (r.is_wide_m ? 1ULL << 32 : 0);
		for (u32 a = 0; a < (1u << 20); a += 997) {
			u64 q = r.is_wide_m ? (static_cast<unsigned __int128>(a) * m) >> (32 + r.sh)
					    : (static_cast<u64>(a) * m) >> (32 + r.sh);
			KEXPECT_EQ(q, static_cast<u64>(a / d));
		}
	}
}

KTEST(arith, running_max_window)
{
	minmax m;
	minmax_reset(&m, 0, 0);
	static const struct {
		u32 t, v, want;
	} steps[] = {{0, 10, 10}, {1, 5, 10}, {2, 7, 10}, {3, 6, 10}, {11, 1, 6}};
	for (const auto &s : steps)
		KEXPECT_EQ(minmax_running_max(&m, 10, s.t, s.v), s.want);

	minmax_reset(&m, 0, 100);
	static const struct {
		u32 t, v, want;
	} min_steps[] = {{0, 5, 5}, {3, 8, 5}, {6, 9, 5}, {11, 20, 8}, {30, 50, 50}};
	for (const auto &s : min_steps)
		KEXPECT_EQ(minmax_running_min(&m, 10, s.t, s.v), s.want);

	// Time stamps compare by difference, so a wrap is harmless.
	minmax_reset(&m, 0xfffffff0u, 10);
	KEXPECT_EQ(minmax_running_max(&m, 100, 0x10, 3), 10u);
}

KTEST(arith, gcd_lcm)
{
	static const struct {
		unsigned long a, b, gcd, lcm;
	} cases[] = {
		{12, 18, 6, 36}, {0, 5, 5, 0},	  {5, 0, 5, 0},	      {0, 0, 0, 0},
		{7, 1, 1, 7},	 {4, 6, 2, 12},	  {1024, 96, 32, 3072}, {17, 17, 17, 17},
		{1UL << 63, 1UL << 62, 1UL << 62, 1UL << 63}, {3 * 5 * 7 * 11, 2 * 5 * 11, 55, 2310},
	};
	for (const auto &c : cases) {
		KTEST_INFO("a=%lu b=%lu\n", c.a, c.b);
		KEXPECT_EQ(gcd(c.a, c.b), c.gcd);
		KEXPECT_EQ(lcm(c.a, c.b), c.lcm);
	}
	KEXPECT_EQ(lcm_not_zero(0, 9), 9ul);
	KEXPECT_EQ(lcm_not_zero(9, 0), 9ul);
	KEXPECT_EQ(lcm_not_zero(0, 0), 0ul);
	KEXPECT_EQ(lcm_not_zero(4, 6), 12ul);
}

KTEST(arith, int_sqrt)
{
	static const struct {
		unsigned long x, r;
	} cases[] = {{0, 0},   {1, 1},	 {2, 1},	  {3, 1},	   {4, 2},
		     {15, 3},  {16, 4},	 {17, 4},	  {1UL << 62, 1UL << 31},
		     {~0UL, 4294967295UL}, {4294967296UL * 4294967295UL, 4294967295UL}};
	for (const auto &c : cases)
		KEXPECT_EQ(int_sqrt(c.x), c.r);
	rnd_state rng = {1, 22, 333, 4444};
	for (int i = 0; i < 1000; i++) {
		unsigned long x = (static_cast<u64>(prandom_u32_state(&rng)) << 32) | prandom_u32_state(&rng);
		x >>= prandom_u32_state(&rng) % 64;
		unsigned __int128 r = int_sqrt(x);
		KEXPECT_TRUE(r * r <= x && (r + 1) * (r + 1) > x);
	}
}

KTEST(arith, rational_best_approximation)
{
	static const struct {
		unsigned long n, d, maxn, maxd, bn, bd;
	} cases[] = {
		{31415, 10000, 100, 100, 22, 7},
		{31415, 10000, 1000, 1000, 333, 106},
		{31415, 10000, 0, 100, 0, 1},
		{1, 3, 10, 10, 1, 3},
		{6, 4, 10, 10, 3, 2},
		{5, 0, 10, 10, 1, 0},
	};
	for (const auto &c : cases) {
		unsigned long bn = 99, bd = 99;
		rational_best_approximation(c.n, c.d, c.maxn, c.maxd, &bn, &bd);
		KTEST_INFO("%lu/%lu within %lu/%lu\n", c.n, c.d, c.maxn, c.maxd);
		KEXPECT_EQ(bn, c.bn);
		KEXPECT_EQ(bd, c.bd);
	}
}

KTEST(arith, iter_div_and_signature)
{
	u64 rem = 99;
	KEXPECT_EQ(iter_div_u64_rem(10, 3, &rem), 3u);
	KEXPECT_EQ(rem, 1ull);
	KEXPECT_EQ(iter_div_u64_rem(2, 3, &rem), 0u);
	KEXPECT_EQ(rem, 2ull);
	KEXPECT_EQ(iter_div_u64_rem(1000000007ULL, 1000000000u, &rem), 1u);
	KEXPECT_EQ(rem, 7ull);

	static const unsigned char mem[] = {'_', 'S', 'M', '_', 0};
	static const unsigned char sig[] = {'_', 'S', 'M', 'X'};
	KEXPECT_EQ(check_signature(mem, sig, 0), 1);
	KEXPECT_EQ(check_signature(mem, sig, 3), 1);
	KEXPECT_EQ(check_signature(mem, sig, 4), 0);
}
