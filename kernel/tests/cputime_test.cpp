// Scaling sampled user and system time to the exact run time: the answers
// of one record never go down and add up to the run time.
#include <korva/kernel_stat.h>
#include <korva/ktest.h>

using u128 = unsigned __int128;

// a * b / d exactly, by long division (no 128-bit divide in the kernel).
static u128 exact_mul_div(u64 a, u64 b, u64 d)
{
	u128 n = static_cast<u128>(a) * b, q = 0, r = 0;
	for (int i = 127; i >= 0; i--) {
		r = (r << 1) | ((n >> i) & 1);
		if (r >= d) {
			r -= d;
			q |= static_cast<u128>(1) << i;
		}
	}
	return q;
}

KTEST(cputime, adjust_sequences)
{
	// Each row is one call on the same record: sampled utime, stime, exact
	// run time, then the expected answer.
	struct step {
		u64 utime, stime, rtime;
		u64 ut, st;
	};
	struct {
		const char *what;
		step steps[4];
		int n;
	} seqs[] = {
		{"no system samples: all user", {{100, 0, 300, 300, 0}, {100, 0, 500, 500, 0}}, 2},
		{"no user samples: all system", {{0, 50, 300, 0, 300}, {0, 60, 400, 0, 400}}, 2},
		{"scaled 1:3", {{1, 3, 400, 100, 300}}, 1},
		{"run time not grown: the answer stands",
		 {{1, 3, 400, 100, 300}, {9, 3, 400, 100, 300}, {9, 3, 300, 100, 300}},
		 3},
		// First all user; then system samples appear: the user time already
		// reported stays and only the growth goes to system.
		{"user already reported stays", {{100, 0, 300, 300, 0}, {100, 300, 400, 300, 100}}, 2},
		// First all system; then mostly user: the system time stays.
		{"system already reported stays", {{0, 50, 300, 0, 300}, {300, 1, 400, 100, 300}}, 2},
		// Scaling would lower the system time: it keeps the old value.
		{"system never decreases", {{1, 1, 200, 100, 100}, {19, 1, 1000, 900, 100}}, 2},
	};
	for (auto &seq : seqs) {
		prev_cputime prev;
		prev_cputime_init(&prev);
		for (int i = 0; i < seq.n; i++) {
			const step &s = seq.steps[i];
			struct task_cputime curr = {s.utime, s.stime, s.rtime};
			u64 ut = ~0ull, st = ~0ull;
			cputime_adjust(&curr, &prev, &ut, &st);
			if (ut != s.ut || st != s.st)
				ktest_printf("%s, call %d: got %llu/%llu\n", seq.what, i, static_cast<unsigned long long>(ut),
					     static_cast<unsigned long long>(st));
			KEXPECT_EQ(ut, s.ut);
			KEXPECT_EQ(st, s.st);
		}
	}
}

KTEST(cputime, adjust_is_monotonic_on_random_growth)
{
	prev_cputime prev;
	prev_cputime_init(&prev);
	u64 x = 88172645463325252ull, ut_last = 0, st_last = 0;
	u64 utime = 0, stime = 0, rtime = 0;
	for (int i = 0; i < 2000; i++) {
		x ^= x << 13;
		x ^= x >> 7;
		x ^= x << 17;
		utime += (x & 3) ? (x >> 8) % 4000000 : 0;
		stime += (x & 4) ? (x >> 24) % 4000000 : 0;
		rtime += (x >> 40) % 8000000;
		struct task_cputime curr = {utime, stime, rtime};
		u64 ut, st;
		cputime_adjust(&curr, &prev, &ut, &st);
		KASSERT_GE(ut, ut_last);
		KASSERT_GE(st, st_last);
		if (rtime > ut_last + st_last)
			KASSERT_EQ(ut + st, rtime);
		ut_last = ut;
		st_last = st;
	}
}

KTEST(cputime, scale_stime_large_operands)
{
	struct {
		u64 stime, rtime, total;
	} cases[] = {
		{3, 400, 4},
		{1, 1, 1},
		{1ull << 40, 1ull << 60, 1ull << 61},
		{1000000000ull * 3600 * 24 * 365, 1000000000ull * 3600 * 24 * 366, 1000000000ull * 3600 * 24 * 400},
		{123456789012345ull, 987654321098765ull, 223456789012345ull},
		{5, ~0ull, 7},
		{4294967295ull, 4294967295ull, 4294967296ull},
	};
	for (auto &c : cases) {
		u64 got = scale_stime(c.stime, c.rtime, c.total);
		u128 exact = exact_mul_div(c.stime, c.rtime, c.total);
		// Precision is given up in low bits only.
		u128 diff = got > exact ? got - exact : exact - got;
		KEXPECT_LE(static_cast<u64>(diff), static_cast<u64>(exact >> 10) + 1);
	}
	KEXPECT_EQ(scale_stime(300, 400, 400), 300ull);
	KEXPECT_EQ(scale_stime(1, 400, 301), 1ull);
}
