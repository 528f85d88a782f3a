// The priority map against a brute-force search over random states: the
// answer is the lowest level below the task's that has an allowed CPU.
#include <korva/ktest.h>
#include "../sched/cpupri.h"

namespace {
u64 next_rand(u64 *s)
{
	*s ^= *s << 13;
	*s ^= *s >> 7;
	*s ^= *s << 17;
	return *s;
}

// Task priorities: real-time 0..99, fair 100..139, idle 140.
int random_prio(u64 *s)
{
	switch (next_rand(s) % 4) {
	case 0:
		return 140;
	case 1:
		return 100 + static_cast<int>(next_rand(s) % 40);
	default:
		return static_cast<int>(next_rand(s) % 100);
	}
}
} // namespace

KTEST(cpupri, levels)
{
	KEXPECT_EQ(convert_prio(-1), -1);
	KEXPECT_EQ(convert_prio(140), 0);
	KEXPECT_EQ(convert_prio(100), 1);
	KEXPECT_EQ(convert_prio(139), 1);
	KEXPECT_EQ(convert_prio(99), 2);
	KEXPECT_EQ(convert_prio(0), 101);
}

KTEST(cpupri, find_matches_brute_force)
{
	unsigned saved = nr_cpu_ids;
#ifdef KORVA_HOST
	nr_cpu_ids = 16;
#endif
	unsigned n = nr_cpu_ids < 64 ? nr_cpu_ids : 64;
	static cpupri cp;
	KASSERT_EQ(cpupri_init(&cp), 0);
	int level[64];
	for (unsigned c = 0; c < n; c++)
		level[c] = -1;
	u64 seed = 0x243f6a8885a308d3ull;
	static cpumask allowed, lowest;
	for (int step = 0; step < 3000; step++) {
		unsigned cpu = static_cast<unsigned>(next_rand(&seed) % n);
		int prio = next_rand(&seed) % 10 == 0 ? -1 : random_prio(&seed);
		cpupri_set(&cp, static_cast<int>(cpu), prio);
		level[cpu] = convert_prio(prio);
		KEXPECT_EQ(cp.cpu_to_pri[cpu], level[cpu]);
		// Counts and masks agree with the levels.
		for (int l = 0; l < CPUPRI_NR_PRIORITIES; l++) {
			int count = 0;
			for (unsigned c = 0; c < n; c++) {
				bool at = level[c] == l;
				count += at;
				KEXPECT_EQ(cpumask_test_cpu(c, &cp.pri_to_cpu[l].mask), at);
			}
			KEXPECT_EQ(atomic_read(&cp.pri_to_cpu[l].count), count);
		}
		cpumask_clear(&allowed);
		for (unsigned c = 0; c < n; c++)
			if (next_rand(&seed) % 3)
				cpumask_set_cpu(c, &allowed);
		int tprio = random_prio(&seed);
		int want_level = -1;
		for (int l = 0; l < convert_prio(tprio) && want_level < 0; l++)
			for (unsigned c = 0; c < n; c++)
				if (level[c] == l && cpumask_test_cpu(c, &allowed))
					want_level = l;
		int got = cpupri_find_mask(&cp, tprio, &allowed, &lowest);
		KEXPECT_EQ(got, want_level >= 0);
		if (got) {
			for (unsigned c = 0; c < n; c++)
				KEXPECT_EQ(cpumask_test_cpu(c, &lowest), level[c] == want_level && cpumask_test_cpu(c, &allowed));
		}
	}
	cpupri_cleanup(&cp);
	nr_cpu_ids = saved;
}
