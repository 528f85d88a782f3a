// Unit conversions and calendar conversion.
#include <korva/jiffies.h>
#include <korva/kernel.h>
#include <korva/ktest.h>
#include <korva/prandom.h>
#include <korva/time64.h>
#include <korva/timecounter.h>

KTEST(time_conv, msecs_usecs_to_jiffies)
{
	static const struct {
		unsigned int in;
		unsigned long ms, us;
	} cases[] = {
		{0, 0, 0},
		{1, 1, 1},
		{4, 1, 1},
		{5, 2, 1},
		{3999, 1000, 1},
		{4000, 1000, 1},
		{4001, 1001, 2},
		{0x7fffffffu, 536870912, 536871},
		{0x80000000u, MAX_JIFFY_OFFSET, 536871},
		{4294959296u, MAX_JIFFY_OFFSET, 1073740},
		{4294959297u, MAX_JIFFY_OFFSET, MAX_JIFFY_OFFSET},
		{0xffffffffu, MAX_JIFFY_OFFSET, MAX_JIFFY_OFFSET},
	};
	for (auto &c : cases) {
		KTEST_INFO("in=%u\n", c.in);
		KEXPECT_EQ(__msecs_to_jiffies(c.in), c.ms);
		KEXPECT_EQ(msecs_to_jiffies(c.in), c.ms);
		KEXPECT_EQ(__usecs_to_jiffies(c.in), c.us);
	}
	KEXPECT_EQ(MAX_JIFFY_OFFSET, 4611686018427387902UL);
}

KTEST(time_conv, jiffies_to_units)
{
	KEXPECT_EQ(jiffies_to_msecs(3), 12u);
	KEXPECT_EQ(jiffies_to_usecs(3), 12000u);
	// 32-bit results wrap.
	KEXPECT_EQ(jiffies_to_msecs(0x40000001UL), 4u);
	KEXPECT_EQ(nsecs_to_jiffies(3999999), 0UL);
	KEXPECT_EQ(nsecs_to_jiffies(4000000), 1UL);
	KEXPECT_EQ(nsecs_to_jiffies64(~0ULL), ~0ULL / 4000000);
	KEXPECT_EQ(jiffies64_to_nsecs(250), 1000000000ULL);

	timespec64 ts;
	jiffies_to_timespec64(251, &ts);
	KEXPECT_EQ(ts.tv_sec, 1);
	KEXPECT_EQ(ts.tv_nsec, 4000000);
	timeval tv;
	jiffies_to_timeval(499, &tv);
	KEXPECT_EQ(tv.tv_sec, 1);
	KEXPECT_EQ(tv.tv_usec, 996000);

	static const struct {
		unsigned long j;
		clock_t c;
	} clk[] = {{0, 0}, {2, 0}, {3, 1}, {5, 2}, {250, 100}, {~0UL, static_cast<clock_t>(~0UL / 5 * 2 + 0)}};
	for (auto &c : clk) {
		KTEST_INFO("j=%lu\n", c.j);
		KEXPECT_EQ(jiffies_to_clock_t(c.j), c.c);
		KEXPECT_EQ(jiffies_64_to_clock_t(c.j), static_cast<u64>(c.c));
	}
	KEXPECT_EQ(nsec_to_clock_t(19999999), 1ULL);
}

KTEST(time_conv, timespec_to_jiffies)
{
	static const struct {
		time64_t sec;
		long nsec;
		unsigned long j;
	} cases[] = {
		{0, 0, 0},
		{0, 1, 1},
		{0, 4000000, 1},
		{0, 4000001, 2},
		{1, 0, 250},
		{1, 999999999, 500},
		{2199023254, 0, 549755813500},
		{2199023255, 0, 549755813750},
		{2199023255, 999999999, 549755813750},
		{0x7fffffffffffffffLL, 0, 549755813750},
	};
	for (auto &c : cases) {
		KTEST_INFO("{%lld, %ld}\n", static_cast<long long>(c.sec), c.nsec);
		timespec64 ts = {c.sec, c.nsec};
		KEXPECT_EQ(timespec64_to_jiffies(&ts), c.j);
		if (c.nsec % 1000 == 0 || c.nsec == 1) {
			// A microsecond rounds up like the nanoseconds it holds.
			timeval tv = {c.sec, (c.nsec + 999) / 1000};
			KEXPECT_EQ(timeval_to_jiffies(&tv), c.j);
		}
	}
	// Round trip: a tick count survives conversion to a time and back.
	static const unsigned long round_trip[] = {0, 1, 249, 250, 123456789};
	for (unsigned long j : round_trip) {
		timespec64 ts;
		jiffies_to_timespec64(j, &ts);
		KEXPECT_EQ(timespec64_to_jiffies(&ts), j);
	}
}

KTEST(time_conv, clock_t_to_jiffies)
{
	static const struct {
		unsigned long x, j;
	} cases[] = {
		{0, 0},
		{1, 2},
		{2, 5},
		{3, 7},
		{7378697629483820599UL, 18446744073709551497UL},
		{7378697629483820600UL, ~0UL},
		{~0UL, ~0UL},
	};
	for (auto &c : cases) {
		KTEST_INFO("x=%lu\n", c.x);
		KEXPECT_EQ(clock_t_to_jiffies(c.x), c.j);
		if (c.x < 7378697629483820600UL)
			KEXPECT_EQ(clock_t_to_jiffies(c.x),
				   static_cast<unsigned long>(static_cast<unsigned __int128>(c.x) * 250 / 100));
	}
}

KTEST(time_conv, ns_to_timespec)
{
	static const struct {
		s64 ns;
		time64_t sec;
		long nsec;
	} cases[] = {
		{0, 0, 0},
		{1, 0, 1},
		{-1, -1, 999999999},
		{-1000000000, -1, 0},
		{-1000000001, -2, 999999999},
		{1999999999, 1, 999999999},
		{S64_MAX, 9223372036, 854775807},
		{S64_MIN, -9223372037, 145224192},
	};
	for (auto &c : cases) {
		KTEST_INFO("ns=%lld\n", static_cast<long long>(c.ns));
		timespec64 ts = ns_to_timespec64(c.ns);
		KEXPECT_EQ(ts.tv_sec, c.sec);
		KEXPECT_EQ(ts.tv_nsec, c.nsec);
		timeval tv = ns_to_timeval(c.ns);
		KEXPECT_EQ(tv.tv_sec, c.sec);
		KEXPECT_EQ(tv.tv_usec, c.nsec / 1000);
	}
}

KTEST(time_conv, normalise_add_trunc)
{
	static const struct {
		time64_t sec;
		s64 nsec;
		time64_t rsec;
		long rnsec;
	} norm[] = {
		{5, 0, 5, 0},
		{5, 2999999999LL, 7, 999999999},
		{5, -1, 4, 999999999},
		{0, -3000000000LL, -3, 0},
	};
	for (auto &c : norm) {
		timespec64 ts;
		set_normalized_timespec64(&ts, c.sec, c.nsec);
		KEXPECT_EQ(ts.tv_sec, c.rsec);
		KEXPECT_EQ(ts.tv_nsec, c.rnsec);
	}

	timespec64 r = timespec64_add_safe({1, 600000000}, {2, 500000000});
	KEXPECT_EQ(r.tv_sec, 4);
	KEXPECT_EQ(r.tv_nsec, 100000000);
	r = timespec64_add_safe({TIME64_MAX - 1, 600000000}, {1, 0});
	KEXPECT_EQ(r.tv_sec, TIME64_MAX);
	KEXPECT_EQ(r.tv_nsec, 600000000);
	// The carry from the nanoseconds overflows the seconds.
	r = timespec64_add_safe({TIME64_MAX, 600000000}, {0, 500000000});
	KEXPECT_EQ(r.tv_sec, TIME64_MAX);
	KEXPECT_EQ(r.tv_nsec, 0);
	r = timespec64_add_safe({TIME64_MAX, 0}, {TIME64_MAX, 0});
	KEXPECT_EQ(r.tv_sec, TIME64_MAX);
	KEXPECT_EQ(r.tv_nsec, 0);

	static const struct {
		unsigned int gran;
		long nsec;
	} trunc[] = {{1, 123456789}, {1000, 123456000}, {999999999, 0}, {1000000000, 0}, {3000000000u, 123456789}};
	for (auto &c : trunc) {
		KTEST_INFO("gran=%u\n", c.gran);
		KEXPECT_EQ(timespec_trunc({7, 123456789}, c.gran).tv_nsec, c.nsec);
	}

	static const struct {
		time64_t sec;
		long nsec;
		bool valid, settod;
	} valid[] = {
		{0, 0, true, true},
		{-1, 0, false, false},
		{0, -1, false, false},
		{0, 1000000000, false, false},
		{8277292035LL, 999999999, true, true},
		{8277292036LL, 0, true, false},
	};
	for (auto &c : valid) {
		timespec64 ts = {c.sec, c.nsec};
		KEXPECT_EQ(timespec64_valid(&ts), c.valid);
		KEXPECT_EQ(timespec64_valid_settod(&ts), c.settod);
	}
}

// Day number to civil date by era arithmetic: independent of the
// implementation's year-guessing loop.
static void civil_from_days(long z, long *y, int *m, int *d)
{
	z += 719468;
	long era = (z >= 0 ? z : z - 146096) / 146097;
	long doe = z - era * 146097;
	long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
	long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
	long mp = (5 * doy + 2) / 153;
	*d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
	*m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
	*y = yoe + era * 400 + (*m <= 2);
}

static void check_against_civil(time64_t t, int offset)
{
	tm r;
	time64_to_tm(t, offset, &r);
	s64 local = t + offset;
	long days = static_cast<long>(local / 86400 - (local % 86400 < 0));
	long secs = static_cast<long>(local - static_cast<s64>(days) * 86400);
	long y;
	int m, d;
	civil_from_days(days, &y, &m, &d);
	KTEST_INFO("t=%lld off=%d\n", static_cast<long long>(t), offset);
	KEXPECT_EQ(r.tm_year, y - 1900);
	KEXPECT_EQ(r.tm_mon, m - 1);
	KEXPECT_EQ(r.tm_mday, d);
	KEXPECT_EQ(r.tm_hour, static_cast<int>(secs / 3600));
	KEXPECT_EQ(r.tm_min, static_cast<int>(secs / 60 % 60));
	KEXPECT_EQ(r.tm_sec, static_cast<int>(secs % 60));
	KEXPECT_EQ(r.tm_wday, static_cast<int>(((days + 4) % 7 + 7) % 7));
	long jan1 = days;
	long yy;
	int mm, dd;
	civil_from_days(jan1 - 400, &yy, &mm, &dd); // keep the helper honest on far inputs
	(void)yy;
	// Day of year: distance from 1 January of the same year.
	long lo = days - 366, hi = days;
	while (lo < hi) {
		long mid = lo + (hi - lo) / 2;
		civil_from_days(mid, &yy, &mm, &dd);
		if (yy < y)
			lo = mid + 1;
		else
			hi = mid;
	}
	KEXPECT_EQ(r.tm_yday, static_cast<int>(days - lo));
	if (offset == 0 && y >= 1970 && y < 100000)
		KEXPECT_EQ(mktime64(static_cast<unsigned>(y), static_cast<unsigned>(m), static_cast<unsigned>(d),
				    static_cast<unsigned>(r.tm_hour), static_cast<unsigned>(r.tm_min),
				    static_cast<unsigned>(r.tm_sec)),
			   t);
}

KTEST(time_conv, calendar)
{
	KEXPECT_EQ(mktime64(1970, 1, 1, 0, 0, 0), 0);
	KEXPECT_EQ(mktime64(2000, 3, 1, 0, 0, 0), 951868800);
	KEXPECT_EQ(mktime64(2000, 2, 29, 23, 59, 59), 951868799);
	// Hour 24 is midnight of the next day.
	KEXPECT_EQ(mktime64(1999, 12, 31, 24, 0, 0), mktime64(2000, 1, 1, 0, 0, 0));
	KEXPECT_EQ(mktime64(2038, 1, 19, 3, 14, 8), 0x80000000LL);

	tm r;
	time64_to_tm(0, 0, &r);
	KEXPECT_EQ(r.tm_year, 70);
	KEXPECT_EQ(r.tm_mon, 0);
	KEXPECT_EQ(r.tm_mday, 1);
	KEXPECT_EQ(r.tm_wday, 4);
	KEXPECT_EQ(r.tm_yday, 0);
	time64_to_tm(-1, 0, &r);
	KEXPECT_EQ(r.tm_year, 69);
	KEXPECT_EQ(r.tm_mon, 11);
	KEXPECT_EQ(r.tm_mday, 31);
	KEXPECT_EQ(r.tm_hour, 23);
	KEXPECT_EQ(r.tm_sec, 59);
	KEXPECT_EQ(r.tm_wday, 3);
	KEXPECT_EQ(r.tm_yday, 364);

	static const struct {
		time64_t t;
		int offset;
	} fixed[] = {
		{0, 0},
		{-1, 0},
		{951782400, 0},		// 2000-02-29
		{4107542400LL, 0},	// 2100-03-01, not a leap year
		{-2203891200LL, 0},	// 1900-03-01
		{86399, 3600},		// offset carries into the next day
		{0, -1},		// and back into the previous one
		{253402300799LL, 0},	// 9999-12-31 23:59:59
		{-62135596800LL, 0},	// 0001-01-01
		{-62135596801LL, 0},	// year 0
		{-200000000000LL, 0},	// far before year 0
		{67767976233316800LL, 0},
		{1000000000000000LL, -86400},
	};
	for (auto &c : fixed)
		check_against_civil(c.t, c.offset);

	rnd_state rng = {11, 22, 33, 44};
	for (int i = 0; i < 2000; i++) {
		s64 t = static_cast<s64>(prandom_u32_state(&rng)) << 8 | (prandom_u32_state(&rng) & 0xff);
		if (i & 1)
			t = -t;
		int offset = static_cast<int>(prandom_u32_state(&rng) % 172801) - 86400;
		check_against_civil(t, i % 3 ? 0 : offset);
	}
}

static u64 fake_counter;
static u64 read_fake(const cyclecounter *) { return fake_counter; }

KTEST(time_conv, timecounter)
{
	// A 16-bit counter at 3 ns per cycle plus a third: mult/2^shift = 10/3.
	static const cyclecounter cc = {read_fake, 0xffff, 0xd5555555u, 30};
	timecounter tc;
	fake_counter = 0xfff0;
	timecounter_init(&tc, &cc, 1000);
	KEXPECT_EQ(tc.mask, (1ULL << 30) - 1);
	// The read wraps the counter; the fraction carries so many small reads
	// add up like one large one.
	u64 ns = 0;
	for (int i = 0; i < 30; i++) {
		fake_counter = (fake_counter + 1) & 0xffff;
		ns = timecounter_read(&tc);
	}
	KEXPECT_EQ(ns, 1000 + ((static_cast<u64>(30) * 0xd5555555u) >> 30));
	KEXPECT_EQ(tc.cycle_last, 0xeu);

	// A stamp just before the last read maps just before nsec; just after,
	// just after.
	u64 before = timecounter_cyc2time(&tc, 0xb);
	u64 after = timecounter_cyc2time(&tc, 0x11);
	KEXPECT_LT(before, tc.nsec);
	KEXPECT_GE(tc.nsec - before, 9u);
	KEXPECT_LE(tc.nsec - before, 10u);
	KEXPECT_GE(after - tc.nsec, 9u);
	KEXPECT_LE(after - tc.nsec, 10u);
	KEXPECT_EQ(timecounter_cyc2time(&tc, tc.cycle_last), tc.nsec);
}
