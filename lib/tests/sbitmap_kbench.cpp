// Tag queue: one allocation and its free, no waiters.
#include <korva/kbench.h>
#include <korva/sbitmap.h>
#include <korva/smp.h>

namespace {
sbitmap_queue bench_sbq;
bool bench_sbq_ready;
} // namespace

KBENCH_GOAL(sbitmap_queue_get_clear, 350)
{
	if (!bench_sbq_ready) {
		if (sbitmap_queue_init_node(&bench_sbq, 256, -1, false, GFP_KERNEL, -1))
			return;
		bench_sbq_ready = true;
	}
	for (unsigned long k = 0; k < ops; k++) {
		int nr = __sbitmap_queue_get(&bench_sbq);
		if (nr >= 0)
			sbitmap_queue_clear(&bench_sbq, static_cast<unsigned>(nr), smp_processor_id());
	}
}
