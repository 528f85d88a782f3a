// The walk of the real-time push chain over the overloaded CPUs: it visits
// them in order, ends after a pass during which no pull request came in,
// and a request made while it runs is followed by a full pass. The request
// that starts the chain also counts, so a chain makes two passes unless
// more requests come in during the second.
#include <korva/ktest.h>
#include "../sched/rt_push_chain.h"

namespace {
struct chain {
	cpumask mask;
	int rto_cpu = -1;
	int rto_loop = 0;
	atomic_t loop_next = ATOMIC_INIT(0);
};

// A pull request: bump the count, start the chain if none runs. Returns
// the first CPU the chain visits, or -1.
int request(chain *c)
{
	atomic_inc(&c->loop_next);
	return c->rto_cpu < 0 ? rto_chain_next_cpu(&c->mask, &c->rto_cpu, &c->rto_loop, &c->loop_next) : -2;
}

// Runs a started chain to its end, making one more request before the
// step numbered request_at; returns the number of CPUs visited, the ones
// in visited[].
// A request made while the chain runs must not start a second one.
int run(chain *c, int first, int request_at, int *visited, int max, bool *second_start)
{
	int n = 0;
	for (int cpu = first; cpu >= 0 && n < max;) {
		visited[n++] = cpu;
		if (n == request_at && request(c) != -2)
			*second_start = true;
		cpu = rto_chain_next_cpu(&c->mask, &c->rto_cpu, &c->rto_loop, &c->loop_next);
	}
	return n;
}
} // namespace

KTEST(rt_push_chain, visits_overloaded_cpus_and_stops)
{
	unsigned saved = nr_cpu_ids;
#ifdef KORVA_HOST
	nr_cpu_ids = 16;
#endif
	if (nr_cpu_ids < 8) {
		nr_cpu_ids = saved;
		return;
	}
	static const int mask_cpus[] = {1, 4, 7};
	struct {
		int request_at; // step after which a request comes in; 0 for none
		int extra_passes;
	} cases[] = {{0, 0}, {1, 0}, {3, 0}, {4, 1}, {6, 1}};
	int base = -1;
	for (auto &tc : cases) {
		static chain c;
		c = chain{};
		cpumask_clear(&c.mask);
		for (int cpu : mask_cpus)
			cpumask_set_cpu(static_cast<unsigned>(cpu), &c.mask);
		int first = request(&c);
		KEXPECT_EQ(first, 1);
		int visited[64];
		bool second_start = false;
		int n = run(&c, first, tc.request_at, visited, 64, &second_start);
		KEXPECT_FALSE(second_start);
		// Each pass visits the mask in order.
		for (int i = 0; i < n; i++)
			KEXPECT_EQ(visited[i], mask_cpus[i % 3]);
		KEXPECT_EQ(n % 3, 0);
		if (base < 0)
			base = n;
		KEXPECT_EQ(n, base + 3 * tc.extra_passes);
		// Every overloaded CPU is visited after the request.
		if (tc.request_at)
			KEXPECT_GE(n - tc.request_at, 3);
		// Ended: idle, and the next request starts afresh.
		KEXPECT_EQ(c.rto_cpu, -1);
		KEXPECT_EQ(c.rto_loop, atomic_read(&c.loop_next));
	}
	// Nothing overloaded: a request finds nobody to visit.
	static chain empty;
	empty = chain{};
	cpumask_clear(&empty.mask);
	KEXPECT_EQ(request(&empty), -1);
	KEXPECT_EQ(empty.rto_cpu, -1);
	// One chain start at a time.
	atomic_t start = ATOMIC_INIT(0);
	KEXPECT_TRUE(rto_chain_start_trylock(&start));
	KEXPECT_FALSE(rto_chain_start_trylock(&start));
	rto_chain_start_unlock(&start);
	KEXPECT_TRUE(rto_chain_start_trylock(&start));
	nr_cpu_ids = saved;
}
