// HPET arithmetic: the accepted counter periods, the frequency they give,
// the comparator-behind check, the tick length in counter ticks and the
// "hpet=" words.
#include <asm/hpet.h>
#include <korva/ktest.h>

KTEST(hpet, period_bounds_and_frequency)
{
	static const struct {
		u32 period;
		bool ok;
		u64 freq;
	} cases[] = {
		{99999, false, 0},
		{100000, true, 10000000000ULL},     // 10 GHz
		{10000000, true, 100000000ULL},     // QEMU's 10 ns
		{69841279, true, 14318179ULL},      // the classic 14.318 MHz block
		{100000000, true, 10000000ULL},     // 10 MHz
		{100000001, false, 0},
		{0, false, 0},
		{0xFFFFFFFF, false, 0},
	};
	for (auto &c : cases) {
		KTEST_INFO("period %u\n", c.period);
		KEXPECT_EQ(hpet_period_valid(c.period), c.ok);
		if (c.ok)
			KEXPECT_EQ(hpet_freq_from_period(c.period), c.freq);
	}
}

KTEST(hpet, channel_count_from_id)
{
	// QEMU's block: vendor 0x8086, legacy capable, last channel 2.
	KEXPECT_EQ(hpet_last_channel(0x8086a201), 2u);
	KEXPECT_TRUE((0x8086a201 & HPET_ID_LEGSUP) != 0);
	KEXPECT_EQ(hpet_last_channel(0x00000000), 0u);
	KEXPECT_EQ(hpet_last_channel(0x1f00), 31u);
}

KTEST(hpet, comparator_behind_the_counter_fails)
{
	static const struct {
		u32 cnt, now;
		int ret;
	} cases[] = {
		{1100, 1000, -62},          // 100 ticks ahead: too close
		{1127, 1000, -62},
		{1128, 1000, 0},
		{1000, 1000, -62},
		{900, 1000, -62},           // already passed
		{0x00000050, 0xFFFFFF00, 0}, // 0x150 ahead across the wrap
		{0x00000010, 0xFFFFFFF0, -62},
	};
	for (auto &c : cases) {
		KTEST_INFO("cnt %#x now %#x\n", c.cnt, c.now);
		KEXPECT_EQ(hpet_cmp_result(c.cnt, c.now), c.ret);
	}
}

KTEST(hpet, one_tick_in_counter_ticks)
{
	// 100 MHz with an exact 2^-32-scaled multiplier: 4 ms is 400,000
	// ticks; the truncated multiplier never overshoots.
	u32 shift = 32;
	u32 mult = static_cast<u32>((100000000ULL << shift) / 1000000000ULL);
	u32 d = hpet_tick_delta(mult, shift, 4000000);
	KEXPECT_LE(d, 400000u);
	KEXPECT_GE(d, 399999u);
}

KTEST(hpet, option_words)
{
	static const struct {
		const char *str;
		bool disable, force, verbose;
	} cases[] = {
		{"verbose,force", false, true, true},
		{"disabled", true, false, false},
		{"disable", true, false, false},
		{"force", false, true, false},
		{"foo,verbose", false, false, true},
		{"", false, false, false},
		{"disable,,force", true, true, false},
		{"nodisable", false, false, false},
	};
	for (auto &c : cases) {
		KTEST_INFO("hpet=%s\n", c.str);
		hpet_options o = {};
		hpet_parse_options(c.str, &o);
		KEXPECT_EQ(o.disable, c.disable);
		KEXPECT_EQ(o.force, c.force);
		KEXPECT_EQ(o.verbose, c.verbose);
	}
}
