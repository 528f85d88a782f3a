// Clocksources, timekeeping and the clock discipline, driven by synthetic
// counters: conversion factors against exact arithmetic, selection and the
// watchdog's skew limit, steering, leap seconds and refused settings.
#include <korva/clocksource.h>
#include <korva/errno.h>
#include <korva/jiffies.h>
#include <korva/ktest.h>
#include <korva/timekeeper_internal.h>
#include <korva/timekeeping.h>
#include <korva/timex.h>

KTEST(clocksource, jiffies_derived_fields)
{
	clocksource cs = clocksource_jiffies;
	__clocksource_update_freq_scale(&cs, 1, 0);
	KEXPECT_EQ(cs.maxadj, 112640000u);
	KEXPECT_EQ(cs.max_cycles, 4294967295ULL);
	KEXPECT_EQ(cs.max_idle_ns, 7645041785100000ULL);
}

// The multiplier must turn one second of cycles into one second of
// nanoseconds to within rounding, and the largest allowed delta must not
// overflow the 64-bit product even with the full NTP adjustment.
KTEST(clocksource, mult_shift_against_exact_ratio)
{
	static const struct {
		u32 scale, freq;
		u64 mask;
	} cases[] = {
		{1, 1193182, CLOCKSOURCE_MASK(32)},   {1, 3579545, CLOCKSOURCE_MASK(24)},
		{1, 100000000, CLOCKSOURCE_MASK(64)}, {1000, 2400000, CLOCKSOURCE_MASK(64)},
		{1000, 3999999, CLOCKSOURCE_MASK(64)}, {1, 32768, CLOCKSOURCE_MASK(32)},
	};
	for (const auto &c : cases) {
		clocksource cs = {};
		cs.name = "t";
		cs.mask = c.mask;
		__clocksource_update_freq_scale(&cs, c.scale, c.freq);
		KTEST_INFO("freq %u x %u\n", c.freq, c.scale);
		u64 hz = static_cast<u64>(c.freq) * c.scale;
		// ns for one second of cycles, exactly: hz * mult / 2^shift.
		unsigned __int128 ns = (static_cast<unsigned __int128>(hz) * cs.mult) >> cs.shift;
		s64 err = static_cast<s64>(ns) - NSEC_PER_SEC;
		KEXPECT_LE(err < 0 ? -err : err, 2000);
		KEXPECT_LE(static_cast<unsigned __int128>(cs.max_cycles) * (static_cast<u64>(cs.mult) + cs.maxadj),
			   static_cast<unsigned __int128>(~0ULL));
		KEXPECT_LE(cs.max_cycles, cs.mask);
		KEXPECT_EQ(cs.maxadj, static_cast<u32>(static_cast<u64>(cs.mult) * 11 / 100));
	}
}

KTEST(clocksource, sysfs_name_copy)
{
	char dst[32];
	KEXPECT_EQ(sysfs_get_uname("tsc\n", dst, 4), 4);
	KEXPECT_STREQ(dst, "tsc");
	KEXPECT_EQ(sysfs_get_uname("\n", dst, 1), 1);
	KEXPECT_STREQ(dst, "");
	KEXPECT_EQ(sysfs_get_uname("x", dst, 0), -EINVAL);
	KEXPECT_EQ(sysfs_get_uname("0123456789012345678901234567890123", dst, 32), -EINVAL);
}

KTEST(ntp, default_tick_length)
{
	ntp_clear();
	KEXPECT_EQ(ntp_tick_length(), 4000000ULL << 32);
	KEXPECT_EQ(tick_nsec, 4000000UL);
}

#ifdef KORVA_HOST
// The rest replaces the system's clocksource with synthetic counters; it
// runs on the host only.

static u64 fake_cycles[3];
static u64 fake_read0(clocksource *) { return fake_cycles[0]; }
static u64 fake_read1(clocksource *) { return fake_cycles[1]; }
static u64 fake_read2(clocksource *) { return fake_cycles[2]; }

// A 1 MHz counter: one cycle per microsecond.
static clocksource fake_a = {.read = fake_read0, .mask = CLOCKSOURCE_MASK(64), .name = "fake-a", .rating = 300,
			     .flags = CS_CONTINUOUS};
static clocksource fake_b = {.read = fake_read1, .mask = CLOCKSOURCE_MASK(64), .name = "fake-b", .rating = 300,
			     .flags = CS_CONTINUOUS};
static clocksource fake_wd = {.read = fake_read2, .mask = CLOCKSOURCE_MASK(64), .name = "fake-wd", .rating = 100,
			      .flags = CS_CONTINUOUS};

static bool booted;
static void boot_once(void)
{
	if (booted)
		return;
	booted = true;
	timekeeping_init();
	init_jiffies_clocksource();
	clocksource_done_booting();
	clocksource_register_hz(&fake_a, 1000000);
	clocksource_register_hz(&fake_b, 1000000);
	clocksource_register_hz(&fake_wd, 1000000);
}

// Advances the counter in whole ticks, accumulating after each one.
static void run_ticks(unsigned long n, u64 cycles_per_tick = 4000)
{
	for (unsigned long i = 0; i < n; i++) {
		fake_cycles[0] += cycles_per_tick;
		update_wall_time();
	}
}

KTEST(clocksource, equal_rating_keeps_first_and_override)
{
	boot_once();
	KEXPECT_STREQ(clocksource_current()->name, "fake-a");
	KEXPECT_STREQ(clocksource_watchdog_current()->name, "fake-a");
	KEXPECT_EQ(current_clocksource_store("fake-b\n", 7), 7);
	KEXPECT_STREQ(clocksource_current()->name, "fake-b");
	// A lone newline empties the override: back to the best one.
	KEXPECT_EQ(current_clocksource_store("\n", 1), 1);
	KEXPECT_STREQ(clocksource_current()->name, "fake-a");
	KEXPECT_EQ(unbind_clocksource_store("nosuch", 6), -ENODEV);
}

KTEST(clocksource, watchdog_skew_limit)
{
	boot_once();
	static const struct {
		s64 skew_ns;
		bool unstable;
	} cases[] = {{62500000, false}, {-62500000, false}, {62500001, true}};
	for (const auto &c : cases) {
		static u64 cyc;
		clocksource cs = {};
		cs.read = [](clocksource *) { return cyc; };
		cs.mask = CLOCKSOURCE_MASK(64);
		cs.name = "wd-test";
		cs.rating = 50;
		cs.flags = CS_CONTINUOUS | CS_MUST_VERIFY;
		cyc = 1000;
		clocksource_register_khz(&cs, 1000000); // 1 GHz: cycles are ns
		const clocksource *wd = clocksource_watchdog_current();
		KASSERT_TRUE(wd != nullptr);
		// Watchdog fake-a at 1 MHz. First pass only takes readings.
		clocksource_watchdog_pass();
		KEXPECT_TRUE(cs.flags & CS_WATCHDOG);
		fake_cycles[0] += 500000; // 0.5 s on the watchdog
		cyc += 500000000 + c.skew_ns;
		clocksource_watchdog_pass();
		KTEST_INFO("skew %lld\n", static_cast<long long>(c.skew_ns));
		KEXPECT_EQ((cs.flags & CS_UNSTABLE) != 0, c.unstable);
		if (!c.unstable)
			KEXPECT_TRUE(cs.flags & CS_VALID_FOR_HRES);
		clocksource_watchdog_kthread_pass();
		if (c.unstable)
			KEXPECT_EQ(cs.rating, 0);
		KEXPECT_EQ(clocksource_unregister(&cs), 0);
		update_wall_time();
	}
}

KTEST(timekeeping, no_time_goes_backwards)
{
	boot_once();
	ktime_t last = ktime_get();
	timespec64 lr;
	ktime_get_real_ts64(&lr);
	for (int i = 0; i < 2000; i++) {
		fake_cycles[0] += static_cast<u64>(i % 7) * 1100;
		if (i % 3 == 0)
			update_wall_time();
		ktime_t now = ktime_get();
		KASSERT_GE(now, last);
		timespec64 r;
		ktime_get_real_ts64(&r);
		KASSERT_GE(timespec64_compare(&r, &lr), 0);
		KASSERT_GE(static_cast<s64>(ktime_get_mono_fast_ns()), last);
		last = now;
		lr = r;
	}
	// A counter reading below the last accumulation reads as no time
	// passing.
	u64 saved = fake_cycles[0];
	fake_cycles[0] = timekeeper_live()->tkr_mono.cycle_last;
	ktime_t before = ktime_get();
	fake_cycles[0] -= 10;
	KEXPECT_EQ(ktime_get(), before);
	fake_cycles[0] = saved;
}

KTEST(timekeeping, steering_follows_ntp_frequency)
{
	boot_once();
	timex tx = {};
	tx.modes = TXM_FREQUENCY;
	tx.freq = 100L << 16; // +100 ppm
	KEXPECT_GE(do_adjtimex(&tx), 0);
	run_ticks(250 * 5); // settle
	ktime_t t0 = ktime_get();
	run_ticks(250 * 20); // 20 s of counter time
	s64 elapsed = ktime_get() - t0;
	s64 expect = 20LL * NSEC_PER_SEC + 20LL * 100000; // 100 ppm faster
	s64 err = elapsed - expect;
	KEXPECT_LE(err < 0 ? -err : err, 50000);
	tx.modes = TXM_FREQUENCY;
	tx.freq = 0;
	KEXPECT_GE(do_adjtimex(&tx), 0);
	run_ticks(250);
}

KTEST(timekeeping, refused_settings_leave_clock)
{
	boot_once();
	static const timespec64 bad[] = {
		{-1, 0}, {0, NSEC_PER_SEC}, {0, -1}, {8277292036LL, 0}, {1, 0} /* before boot */};
	timespec64 good = {1500000000, 0};
	KEXPECT_EQ(do_settimeofday64(&good), 0);
	for (const auto &ts : bad) {
		timespec64 before;
		ktime_get_real_ts64(&before);
		KTEST_INFO("%lld.%ld\n", static_cast<long long>(ts.tv_sec), ts.tv_nsec);
		// Time since boot is > 1 s here, so 1 s lies before boot.
		run_ticks(300);
		ktime_get_real_ts64(&before);
		KEXPECT_EQ(do_settimeofday64(&ts), -EINVAL);
		timespec64 after;
		ktime_get_real_ts64(&after);
		KEXPECT_EQ(after.tv_sec, before.tv_sec);
	}
	timespec64 last = {8277292035LL, 0};
	KEXPECT_EQ(do_settimeofday64(&last), 0);
	KEXPECT_EQ(do_settimeofday64(&good), 0);

	static const struct {
		unsigned int modes;
		long tick, freq, usec;
		int err;
	} adj[] = {
		{TXM_ADJTIME, 0, 0, 0, -EINVAL},
		{TXM_TICK, 8999, 0, 0, -EINVAL},
		{TXM_TICK, 11001, 0, 0, -EINVAL},
		{TXM_FREQUENCY, 0, 140737488356L, 0, -EINVAL},
		{TXM_FREQUENCY, 0, -140737488356L, 0, -EINVAL},
		{TXM_SETOFFSET, 0, 0, 1000000, -EINVAL},
		{TXM_SETOFFSET | TXM_NANO, 0, 0, -1, -EINVAL},
		{TXM_TICK, 9000, 0, 0, 0},
		{TXM_TICK, 10000, 0, 0, 0},
	};
	for (const auto &a : adj) {
		timex tx = {};
		tx.modes = a.modes;
		tx.tick = a.tick;
		tx.freq = a.freq;
		tx.time.tv_usec = a.usec;
		KTEST_INFO("modes %#x\n", a.modes);
		int r = do_adjtimex(&tx);
		if (a.err)
			KEXPECT_EQ(r, a.err);
		else
			KEXPECT_GE(r, 0);
	}
	extern bool host_capable;
	host_capable = false;
	timex tx = {};
	tx.modes = TXM_MAXERROR;
	KEXPECT_EQ(do_adjtimex(&tx), -EPERM);
	tx.modes = TXM_ADJTIME_READONLY;
	KEXPECT_GE(do_adjtimex(&tx), 0);
	host_capable = true;
}

static void leap_run(int status, int expect_leap)
{
	// 23:59:30 UTC on 2016-12-31.
	timespec64 ts = {1483228770LL, 0};
	KASSERT_EQ(do_settimeofday64(&ts), 0);
	timex tx = {};
	tx.modes = TXM_STATUS | TXM_MAXERROR;
	tx.status = TXS_PLL | status;
	tx.maxerror = 0;
	KASSERT_GE(do_adjtimex(&tx), 0);
	s32 tai0 = timekeeper_live()->tai_offset;
	ktime_t mono0 = ktime_get();
	time64_t real0 = ktime_get_real_seconds();
	run_ticks(250 * 40);
	ktime_t mono1 = ktime_get();
	time64_t real1 = ktime_get_real_seconds();
	// Monotonic time is untouched; real time lost or gained the second.
	KEXPECT_EQ((mono1 - mono0) / NSEC_PER_SEC, 40);
	KEXPECT_EQ(real1 - real0, 40 + expect_leap);
	KEXPECT_EQ(timekeeper_live()->tai_offset, tai0 - expect_leap);
	// Done, waiting for the daemon to clear its request.
	tx = {};
	KEXPECT_EQ(do_adjtimex(&tx), CLK_STATE_WAIT);
	tx.modes = TXM_STATUS;
	tx.status = TXS_PLL;
	do_adjtimex(&tx);
	run_ticks(250);
	tx = {};
	KEXPECT_EQ(do_adjtimex(&tx), CLK_STATE_OK);
	tx.modes = TXM_STATUS;
	tx.status = 0;
	do_adjtimex(&tx);
}

KTEST(timekeeping, leap_second_inserted_and_deleted)
{
	boot_once();
	leap_run(TXS_INS, -1);
	leap_run(TXS_DEL, 1);
}

KTEST(ntp, adjtimex_limits)
{
	boot_once();
	timex tx = {};
	tx.modes = TXM_STATUS;
	tx.status = TXS_PLL;
	do_adjtimex(&tx);
	tx = {};
	tx.modes = TXM_TIMECONST;
	tx.constant = 10;
	do_adjtimex(&tx);
	KEXPECT_EQ(tx.constant, 10);
	tx = {};
	tx.modes = TXM_TAI;
	tx.constant = 100001;
	s32 tai = timekeeper_live()->tai_offset;
	KEXPECT_GE(do_adjtimex(&tx), 0);
	KEXPECT_EQ(timekeeper_live()->tai_offset, tai);
	tx = {};
	tx.modes = TXM_STATUS;
	tx.status = 0;
	do_adjtimex(&tx);
	run_ticks(250);
}
#endif
