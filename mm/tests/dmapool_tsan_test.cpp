// One DMA pool shared by host threads as CPUs: blocks are handed out and
// given back under the pool's lock while new buffers are made outside it;
// no block is ever handed to two owners at once.
#include <korva/device.h>
#include <korva/dmapool.h>
#include <korva/ktest.h>
#include <korva/cpumask.h>
#include <korva/smp.h>
#include <korva/string.h>
#include "../../kernel/tests/lock_test_tasks.h"
#include "../host_memory.h"

namespace {
constexpr unsigned NCPUS = 4;
device pool_dev;
dma_pool *shared_pool;
int corrupt[NCPUS];
task_struct tasks[NCPUS];

void churn_blocks(unsigned cpu, void *)
{
	// The pool's lock sleeps: each CPU runs a task of its own.
	this_cpu_write(current_task, &tasks[cpu]);
	struct {
		u64 *v;
		dma_addr_t h;
	} held[48] = {};
	u64 rnd = 0x2545f4914f6cdd1dull * (cpu + 1);
	for (int i = 0; i < 20000; i++) {
		rnd ^= rnd << 13;
		rnd ^= rnd >> 7;
		rnd ^= rnd << 17;
		auto &h = held[rnd % 48];
		if (h.v) {
			if (*h.v != (static_cast<u64>(cpu) << 32 | (reinterpret_cast<unsigned long>(h.v) & 0xffffffff)))
				corrupt[cpu]++;
			dma_pool_free(shared_pool, h.v, h.h);
			h.v = nullptr;
			continue;
		}
		h.v = static_cast<u64 *>(dma_pool_alloc(shared_pool, GFP_KERNEL, &h.h));
		if (h.v)
			*h.v = static_cast<u64>(cpu) << 32 | (reinterpret_cast<unsigned long>(h.v) & 0xffffffff);
	}
	for (auto &h : held)
		if (h.v)
			dma_pool_free(shared_pool, h.v, h.h);
}
} // namespace

KTEST(dmapool_host, shared_pool_under_contention)
{
	host_percpu_setup(NCPUS);
	nr_cpu_ids = NCPUS;
	for (unsigned c = 0; c < NCPUS; c++) {
		cpumask_set_cpu(c, &__cpu_possible_mask);
		cpumask_set_cpu(c, &__cpu_online_mask);
		cpumask_set_cpu(c, &__cpu_present_mask);
	}
	host_mm_default_boot();
	for (auto &t : tasks)
		lock_test_task_init(&t, "dmapool", 120);
	device_initialize_msi(&pool_dev, "dmatsan", 0);
	shared_pool = dma_pool_create("tsan", &pool_dev, 96, 0, 256);
	KASSERT_TRUE(shared_pool != nullptr);
	host_run_cpus(NCPUS, churn_blocks, nullptr);
	for (int c : corrupt)
		KEXPECT_EQ(c, 0);
	char text[128];
	show_pools(&pool_dev, text, sizeof(text));
	KEXPECT_TRUE(strstr(text, "tsan                0 ") != nullptr);
	dma_pool_destroy(shared_pool);
}
