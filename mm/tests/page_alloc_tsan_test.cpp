// The buddy allocator with host threads as CPUs, on an emulated machine of
// two nodes and two zones: random allocations and frees of mixed orders and
// migrate types, then every free-list invariant, and freeing everything
// gives back the blocks the machine started with.
#include <asm/numa.h>
#include <korva/ktest.h>
#include <korva/mutex.h>
#include <korva/smp.h>
#include <korva/string.h>
#include "../../kernel/tests/lock_test_tasks.h"
#include "../host_memory.h"
#include "buddy_check.h"

namespace {
constexpr unsigned NCPUS = 4;
constexpr u64 G4 = 1ull << 32, M = 1ull << 20;

int two_node_source()
{
	numa_add_memblk(0, G4 - 16 * M, G4 + 8 * M);
	numa_add_memblk(1, G4 + 8 * M, G4 + 16 * M);
	node_set(0, numa_nodes_parsed);
	node_set(1, numa_nodes_parsed);
	numa_set_distance(0, 1, 21);
	numa_set_distance(1, 0, 21);
	return 0;
}

void boot_two_nodes(unsigned ncpus)
{
	host_cpus_online(ncpus);
	static const host_mem_range ram[] = {{G4 - 16 * M, G4 + 16 * M, 0}};
	host_mm_boot(ram, 1, two_node_source);
}

u32 next_rand(u64 *s)
{
	*s ^= *s << 13;
	*s ^= *s >> 7;
	*s ^= *s << 17;
	return static_cast<u32>(*s >> 16);
}

struct held {
	page *p;
	unsigned order;
	u64 tag;
};

constexpr gfp_t kinds[] = {
	GFP_KERNEL | __GFP_NOWARN,
	GFP_KERNEL | __GFP_MOVABLE | __GFP_NOWARN,
	GFP_KERNEL | __GFP_RECLAIMABLE | __GFP_NOWARN,
	GFP_ATOMIC | __GFP_NOWARN,
	GFP_KERNEL | __GFP_THISNODE | __GFP_NOWARN,
	GFP_KERNEL | GFP_DMA32 | __GFP_NOWARN,
	GFP_KERNEL | __GFP_ZERO | __GFP_COMP | __GFP_NOWARN,
};

// The page-list and zone locks sleep and know their owner: each CPU runs a
// task of its own while it works.
task_struct cpu_tasks[NCPUS];
struct [[nodiscard]] own_task : cpu_thread_task {
	explicit own_task(unsigned cpu) : cpu_thread_task(&cpu_tasks[cpu], "cpu") {}
};

struct cpu_result {
	int corrupt;
	unsigned long allocs, fails;
};
cpu_result results[NCPUS];

void churn(unsigned cpu, void *arg)
{
	own_task as(cpu);
	unsigned long ops = *static_cast<unsigned long *>(arg);
	u64 rnd = 0x9e3779b97f4a7c15ull * (cpu + 1);
	held hold[96] = {};
	cpu_result &r = results[cpu];
	for (unsigned long i = 0; i < ops; i++) {
		unsigned slot = next_rand(&rnd) % 96;
		held &h = hold[slot];
		if (h.p) {
			if (*static_cast<u64 *>(page_address(h.p)) != h.tag)
				r.corrupt++;
			__free_pages(h.p, h.order);
			h.p = nullptr;
			continue;
		}
		u32 x = next_rand(&rnd);
		unsigned order = (x & 3) ? 0 : (x >> 2) % 6;
		gfp_t gfp = kinds[(x >> 8) % (sizeof(kinds) / sizeof(kinds[0]))];
		int nid = static_cast<int>((x >> 16) & 1);
		page *p = alloc_pages_node(nid, gfp, order);
		if (!p) {
			r.fails++;
			continue;
		}
		r.allocs++;
		if (!(gfp & __GFP_ZERO) || *static_cast<u64 *>(page_address(p)) != 0)
			if (gfp & __GFP_ZERO)
				r.corrupt++;
		h = {p, order, (static_cast<u64>(cpu) << 48) | i};
		*static_cast<u64 *>(page_address(p)) = h.tag;
	}
	for (auto &h : hold)
		if (h.p) {
			if (*static_cast<u64 *>(page_address(h.p)) != h.tag)
				r.corrupt++;
			__free_pages(h.p, h.order);
		}
}
} // namespace

KTEST(page_alloc_host, random_churn_restores_the_free_lists)
{
	boot_two_nodes(NCPUS);
	KASSERT_TRUE(node_online(0) && node_online(1));
	KEXPECT_TRUE(populated_zone(&NODE_DATA(0)->node_zones[ZONE_DMA32]));
	KEXPECT_TRUE(populated_zone(&NODE_DATA(0)->node_zones[ZONE_NORMAL]));
	KEXPECT_TRUE(populated_zone(&NODE_DATA(1)->node_zones[ZONE_NORMAL]));
	buddy_snapshot before, after;
	KEXPECT_EQ(buddy_check_all(&before), 0);

	unsigned long ops = 20000;
	host_run_cpus(NCPUS, churn, &ops);
	unsigned long allocs = 0;
	for (auto &r : results) {
		KEXPECT_EQ(r.corrupt, 0);
		allocs += r.allocs;
	}
	KEXPECT_GT(allocs, 10000ul);
	drain_all_pages(nullptr);
	KEXPECT_EQ(buddy_check_all(&after), 0);
	KEXPECT_EQ(after.free_pages, before.free_pages);
	for (unsigned o = 0; o < MAX_ORDER; o++)
		KEXPECT_EQ(after.nr_free[o], before.nr_free[o]);
}

// Drains of other CPUs' lists run while those CPUs allocate and free.
static void churn_and_drain(unsigned cpu, void *arg)
{
	if (cpu == 0) {
		own_task as(cpu);
		for (int i = 0; i < 300; i++)
			drain_all_pages(i & 1 ? nullptr : &NODE_DATA(1)->node_zones[ZONE_NORMAL]);
		return;
	}
	churn(cpu, arg);
}

KTEST(page_alloc_host, remote_drains_race_with_owners)
{
	boot_two_nodes(NCPUS);
	buddy_snapshot before, after;
	KEXPECT_EQ(buddy_check_all(&before), 0);
	unsigned long ops = 5000;
	host_run_cpus(NCPUS, churn_and_drain, &ops);
	for (unsigned c = 1; c < NCPUS; c++)
		KEXPECT_EQ(results[c].corrupt, 0);
	drain_all_pages(nullptr);
	KEXPECT_EQ(buddy_check_all(&after), 0);
	KEXPECT_EQ(after.free_pages, before.free_pages);
}

// Every CPU runs the machine out of pages at once: all of them reach the
// out-of-memory step together, serialised by oom_lock, and every one of
// them ends with a failure instead of spinning; everything comes back.
static void exhaust(unsigned cpu, void *)
{
	own_task as(cpu);
	list_head mine;
	INIT_LIST_HEAD(&mine);
	cpu_result &r = results[cpu];
	r = {};
	while (page *p = alloc_page(GFP_KERNEL | __GFP_NOWARN)) {
		list_add(&p->lru, &mine);
		r.allocs++;
	}
	r.fails++;
	while (!list_empty(&mine)) {
		page *p = lru_to_page(mine.next);
		list_del(&p->lru);
		__free_page(p);
	}
}

KTEST(page_alloc_host, exhaustion_races_through_the_oom_step)
{
	boot_two_nodes(NCPUS);
	buddy_snapshot before, after;
	drain_all_pages(nullptr);
	KEXPECT_EQ(buddy_check_all(&before), 0);
	host_run_cpus(NCPUS, exhaust, nullptr);
	unsigned long allocs = 0;
	for (auto &r : results) {
		KEXPECT_EQ(r.fails, 1ul);
		allocs += r.allocs;
	}
	KEXPECT_GT(allocs, before.free_pages / 2);
	KEXPECT_TRUE(mutex_trylock(&oom_lock));
	mutex_unlock(&oom_lock);
	drain_all_pages(nullptr);
	KEXPECT_EQ(buddy_check_all(&after), 0);
	KEXPECT_EQ(after.free_pages, before.free_pages);
}
