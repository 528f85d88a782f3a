// The deadline heap against a brute-force search over random states: slot 0
// always holds the latest of the CPUs' earliest deadlines, every CPU's slot
// index points back at it, and the find answer matches a scan.
#include <korva/ktest.h>
#include "../sched/cpudeadline.h"

namespace {
bool before(u64 a, u64 b) { return static_cast<s64>(a - b) < 0; }

struct model {
	bool in[64];
	u64 dl[64];
};

u64 next_rand(u64 *s)
{
	*s ^= *s << 13;
	*s ^= *s >> 7;
	*s ^= *s << 17;
	return *s;
}

void check_heap(cpudl *cp, model *m, unsigned n)
{
	int count = 0;
	int latest = -1;
	for (unsigned c = 0; c < n; c++) {
		if (!m->in[c]) {
			KEXPECT_EQ(cp->elements[c].idx, -1);
			continue;
		}
		count++;
		int idx = cp->elements[c].idx;
		KASSERT_GE(idx, 0);
		KASSERT_LT(idx, cp->size);
		KEXPECT_EQ(cp->elements[idx].cpu, static_cast<int>(c));
		KEXPECT_EQ(cp->elements[idx].dl, m->dl[c]);
		if (latest < 0 || before(m->dl[latest], m->dl[c]))
			latest = static_cast<int>(c);
		KEXPECT_EQ(cpumask_test_cpu(c, &cp->free_cpus), false);
	}
	KEXPECT_EQ(cp->size, count);
	// Max-heap order on every edge.
	for (int i = 1; i < cp->size; i++)
		KEXPECT_FALSE(before(cp->elements[(i - 1) / 2].dl, cp->elements[i].dl));
	if (latest >= 0)
		KEXPECT_EQ(cp->elements[0].dl, m->dl[latest]);
}
} // namespace

KTEST(cpudeadline, heap_matches_brute_force)
{
	unsigned saved = nr_cpu_ids;
#ifdef KORVA_HOST
	nr_cpu_ids = 16;
#endif
	unsigned n = nr_cpu_ids < 64 ? nr_cpu_ids : 64;
	cpudl cp;
	KASSERT_EQ(cpudl_init(&cp), 0);
	static model m;
	for (unsigned c = 0; c < n; c++) {
		m.in[c] = false;
		cpudl_set_freecpu(&cp, static_cast<int>(c));
	}
	u64 seed = 0x9e3779b97f4a7c15ull;
	static cpumask allowed, later;
	for (int step = 0; step < 4000; step++) {
		unsigned cpu = static_cast<unsigned>(next_rand(&seed) % n);
		// Deadlines near the wrap point exercise the wrap-around order.
		u64 dl = (~0ull - 500000) + next_rand(&seed) % 1000000;
		if (next_rand(&seed) % 3 == 0) {
			cpudl_clear(&cp, static_cast<int>(cpu));
			m.in[cpu] = false;
			KEXPECT_TRUE(cpumask_test_cpu(cpu, &cp.free_cpus));
		} else {
			cpudl_set(&cp, static_cast<int>(cpu), dl);
			m.in[cpu] = true;
			m.dl[cpu] = dl;
		}
		check_heap(&cp, &m, n);

		// find: free allowed CPUs win; else the heap top if it is allowed
		// and later than the task's deadline.
		cpumask_clear(&allowed);
		for (unsigned c = 0; c < n; c++)
			if (next_rand(&seed) & 1)
				cpumask_set_cpu(c, &allowed);
		u64 tdl = (~0ull - 500000) + next_rand(&seed) % 1000000;
		bool any_free = false;
		int top = -1;
		for (unsigned c = 0; c < n; c++) {
			if (!m.in[c] && cpumask_test_cpu(c, &allowed))
				any_free = true;
			if (m.in[c] && (top < 0 || before(m.dl[top], m.dl[c])))
				top = static_cast<int>(c);
		}
		int want = any_free || (top >= 0 && cpumask_test_cpu(static_cast<unsigned>(top), &allowed) &&
					before(tdl, m.dl[top]));
		int got = cpudl_find_mask(&cp, &allowed, tdl, &later);
		KEXPECT_EQ(got, want);
		if (got && any_free) {
			for (unsigned c = 0; c < n; c++)
				KEXPECT_EQ(cpumask_test_cpu(c, &later), !m.in[c] && cpumask_test_cpu(c, &allowed));
		}
	}
	// A CPU leaving that was never in the heap changes nothing.
	int size = cp.size;
	for (unsigned c = 0; c < n; c++) {
		if (!m.in[c]) {
			cpudl_clear(&cp, static_cast<int>(c));
			KEXPECT_EQ(cp.size, size);
			break;
		}
	}
	cpudl_cleanup(&cp);
	nr_cpu_ids = saved;
}
