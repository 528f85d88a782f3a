// Tag queue with host threads as CPUs: concurrent allocations never hand
// out one tag twice, and every tag comes back.
#include <korva/ktest.h>
#include <korva/sbitmap.h>
#include <korva/smp.h>

namespace {
constexpr unsigned NCPU = 4;
constexpr unsigned DEPTH = 48;
sbitmap_queue sbq;
int owner[DEPTH];
long got[NCPU];

void worker(unsigned int cpu, void *)
{
	int held[8];
	for (int round = 0; round < 20000; round++) {
		int n = 0;
		for (; n < 1 + round % 8; n++) {
			int nr = round % 3 ? __sbitmap_queue_get(&sbq) : __sbitmap_queue_get_shallow(&sbq, 16);
			if (nr < 0)
				break;
			// Each tag is exclusive between its get and its clear.
			KEXPECT_EQ(__atomic_exchange_n(&owner[nr], static_cast<int>(cpu) + 1, __ATOMIC_RELAXED), 0);
			held[n] = nr;
			got[cpu]++;
		}
		while (n--) {
			__atomic_store_n(&owner[held[n]], 0, __ATOMIC_RELAXED);
			sbitmap_queue_clear(&sbq, static_cast<unsigned>(held[n]), cpu);
		}
	}
}
} // namespace

KTEST(sbitmap_tsan, tags_exclusive_under_contention)
{
	host_percpu_setup(NCPU);
	KASSERT_EQ(sbitmap_queue_init_node(&sbq, DEPTH, -1, false, GFP_KERNEL, -1), 0);
	sbitmap_queue_min_shallow_depth(&sbq, 16);
	host_run_cpus(NCPU, worker, nullptr);
	for (unsigned cpu = 0; cpu < NCPU; cpu++)
		KEXPECT_GT(got[cpu], 0);
	KEXPECT_FALSE(sbitmap_any_bit_set(&sbq.sb));
	KEXPECT_EQ(sbitmap_weight(&sbq.sb), 0u);
	sbitmap_queue_free(&sbq);
}
