// HPET arithmetic: the accepted counter periods, the frequency they give,
// the comparator-behind check, the tick length in counter ticks and the
// "hpet=" words.
#include <asm/hpet.h>
#include <korva/bitops.h>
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

KTEST(hpet, msi_channels_taken_for_per_cpu_devices)
{
	// Channels offered in order; the last one and, with legacy routing,
	// channels 0 and 1 are never offered; a channel whose interrupt cannot
	// be allocated is passed over without counting.
	static const struct {
		u32 id;           // capabilities: last channel and legacy bit
		u32 no_fsb;       // channels without MSI delivery
		u32 alloc_fails;  // channels whose interrupt allocation fails
		unsigned int cpus;
		u32 taken;        // bit n: channel n became a per-CPU device
	} cases[] = {
		{0x8700, 0, 0, 4, 0x3c},          // 8 channels, 4 CPUs: 2 to 5
		{0x8700, 0, 0, 8, 0x7c},          // 8 CPUs: 2 to 6, never 7
		{0x0700, 0, 0, 4, 0x0f},          // no legacy routing: from 0
		{0x8700, 0x08, 0x10, 4, 0x64},    // 3 not capable, 4 fails
		{0x8700, 0x7c, 0, 4, 0},          // none capable
		{0x8100, 0, 0, 4, 0},             // 2 channels, both legacy
		{0x0100, 0, 0, 4, 0x01},          // 2 channels: only 0
		{0x0000, 0, 0, 4, 0},             // a lone channel is the last
		{0x1f00, 0, 0, 64, 0x7fffffff},   // 32 channels: all but 31
	};
	for (auto &c : cases) {
		KTEST_INFO("id %#x no_fsb %#x fails %#x cpus %u\n", c.id, c.no_fsb, c.alloc_fails, c.cpus);
		u32 taken = 0;
		unsigned int n = hpet_msi_walk(
			hpet_msi_first_channel(c.id), hpet_last_channel(c.id) + 1, c.cpus,
			[&](unsigned int i) { return (c.no_fsb & (1u << i)) ? 0u : HPET_TN_FSB_CAP; },
			[&](unsigned int i) {
				if (c.alloc_fails & (1u << i))
					return false;
				taken |= 1u << i;
				return true;
			});
		KEXPECT_EQ(taken, c.taken);
		KEXPECT_EQ(n, hweight32(c.taken));
	}
}

KTEST(hpet, reserved_channels_and_their_lines)
{
	// Channels 0 and 1 stand for the PIT and RTC pins whatever their
	// route field says; the others report their route.
	const u32 cfg[4] = {5u << HPET_TN_ROUTE_SHIFT, 6u << HPET_TN_ROUTE_SHIFT, 23u << HPET_TN_ROUTE_SHIFT | 0x8030,
			    HPET_TN_ROUTE | HPET_TN_FSB};
	hpet_data hd = {};
	hpet_reserve_legacy(&hd, 4, [&](unsigned int i) { return cfg[i]; });
	KEXPECT_EQ(hd.hd_nirqs, 4);
	KEXPECT_EQ(hd.hd_state, 0x3u);
	KEXPECT_EQ(hd.hd_irq[0], 2u);
	KEXPECT_EQ(hd.hd_irq[1], 8u);
	KEXPECT_EQ(hd.hd_irq[2], 23u);
	KEXPECT_EQ(hd.hd_irq[3], 31u);
}
