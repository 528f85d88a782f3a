// The per-CPU node pools and spare IDA bitmaps with host threads as CPUs:
// each CPU preloads and allocates IDs under a shared lock without blocking
// (drawing on its own pool), while the IDA allocates with its spare
// bitmaps. Every ID is unique and found again, and tearing the CPUs down
// empties their pools.
#include "../../kernel/tests/lock_test_tasks.h"

#include <korva/idr.h>
#include <korva/ktest.h>
#include <korva/percpu.h>
#include <korva/slab.h>
#include <korva/smp.h>
#include "../../mm/host_memory.h"

namespace {

constexpr unsigned NCPU = 4;
constexpr unsigned PER_CPU = 1500;

struct world {
	task_struct tasks[NCPU];
	spinlock_t lock; // the IDR user's lock
	idr ids;
	ida numbers;
	int item[NCPU][PER_CPU];
	int got[NCPU][PER_CPU];
	int ida_got[NCPU][PER_CPU];
	int errors;
};

// Allocation only: a removal frees nodes through call_rcu, which the host
// runs at once and would wait there for a CPU spinning on the lock.
void run(unsigned int cpu, void *p)
{
	auto *w = static_cast<world *>(p);
	this_cpu_write(current_task, &w->tasks[cpu]);
	for (unsigned i = 0; i < PER_CPU; i++) {
		idr_preload(GFP_KERNEL);
		spin_lock(&w->lock);
		w->got[cpu][i] = idr_alloc(&w->ids, &w->item[cpu][i], 0, 0, GFP_NOWAIT);
		spin_unlock(&w->lock);
		idr_preload_end();
		w->ida_got[cpu][i] = ida_alloc(&w->numbers, GFP_KERNEL);
		if (w->got[cpu][i] < 0 || w->ida_got[cpu][i] < 0)
			__atomic_add_fetch(&w->errors, 1, __ATOMIC_RELAXED);
	}
}

bool unique(const int (*v)[PER_CPU])
{
	static bool seen[NCPU * PER_CPU];
	for (auto &s : seen)
		s = false;
	for (unsigned c = 0; c < NCPU; c++)
		for (unsigned i = 0; i < PER_CPU; i++) {
			int id = v[c][i];
			if (id < 0 || id >= static_cast<int>(NCPU * PER_CPU) || seen[id])
				return false;
			seen[id] = true;
		}
	return true;
}

// The node cache and the IDA bitmaps come from the slab allocator, which
// needs the host machine's memory.
void boot_cpus(unsigned ncpus)
{
	host_cpus_online(ncpus);
	static const host_mem_range ram[] = {{0x100000, 0x100000 + (64ul << 20), 0}};
	host_mm_boot(ram, 1, nullptr);
}

} // namespace

KTEST(radix_tree_tsan, per_cpu_pools_serve_their_own_cpu)
{
	static world w;
	for (auto &t : w.tasks)
		lock_test_task_init(&t, "idr", 120);
	spin_lock_init(&w.lock);
	idr_init(&w.ids);
	ida_init(&w.numbers);
	boot_cpus(NCPU);
	radix_tree_init();
	host_run_cpus(NCPU, run, &w);
	KEXPECT_EQ(w.errors, 0);
	KEXPECT_TRUE(unique(w.got));
	KEXPECT_TRUE(unique(w.ida_got));
	for (unsigned c = 0; c < NCPU; c++)
		for (unsigned i = 0; i < PER_CPU; i++)
			KEXPECT_EQ(idr_find(&w.ids, static_cast<unsigned long>(w.got[c][i])), &w.item[c][i]);
	// Every CPU's pool was filled by its own preloads and is emptied by
	// its own teardown.
	for (unsigned c = 0; c < NCPU; c++)
		KEXPECT_EQ(radix_tree_cpu_dead(c), 0);
	idr_destroy(&w.ids);
	ida_destroy(&w.numbers);
}
