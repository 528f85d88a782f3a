// The allocator's slow path: the failure report, the reserve rules, and
// (on an emulated machine) the dirty-page spreading step and the fragment
// cache when memory runs out.
#include <korva/ktest.h>
#include <korva/preempt.h>
#include <korva/ratelimit.h>
#include <korva/sched.h>
#include "../../lib/tests/log_capture.h"
#include <korva/memblock.h>
#include <korva/sysinfo.h>
#include "../internal.h"

namespace {
log_capture cap;

void reset_report_limits()
{
	ratelimit_state_init(&nopage_rs, 5 * HZ, 10);
	ratelimit_state_init(&show_mem_rs, HZ, 1);
}
} // namespace

// Each failure is reported with the task's node set and its stack; the
// costly memory report at most once a second, and never from an interrupt.
KTEST(page_alloc_slow, failure_report_limits_the_memory_report)
{
	reset_report_limits();
	cap.start();
	warn_alloc(GFP_KERNEL, nullptr, "slowtest failure %d", 1);
	warn_alloc(GFP_KERNEL, nullptr, "slowtest failure %d", 2);
	cap.stop();
	KEXPECT_TRUE(cap.has("slowtest failure 1, mode:0x6000c0(GFP_KERNEL), nodemask=(null)"));
	KEXPECT_TRUE(cap.has("slowtest failure 2"));
	KEXPECT_EQ(cap.count("cpuset=/ mems_allowed=0"), 2ul);
	KEXPECT_EQ(cap.count("total pagecache pages"), 1ul);

	reset_report_limits();
	cap.start();
	unsigned long flags;
	local_irq_save(flags);
	__preempt_count_add(HARDIRQ_OFFSET);
	warn_alloc(GFP_ATOMIC, nullptr, "slowtest failure %d", 3);
	__preempt_count_sub(HARDIRQ_OFFSET);
	local_irq_restore(flags);
	cap.stop();
	KEXPECT_TRUE(cap.has("slowtest failure 3"));
	KEXPECT_EQ(cap.count("total pagecache pages"), 0ul);

	// __GFP_NOWARN: nothing at all.
	reset_report_limits();
	cap.start();
	warn_alloc(GFP_KERNEL | __GFP_NOWARN, nullptr, "slowtest failure %d", 4);
	cap.stop();
	KEXPECT_FALSE(cap.has("slowtest failure 4"));
	reset_report_limits();
}

KTEST(page_alloc_slow, reserve_rules)
{
	task_struct *t = current;
	unsigned saved = t->flags;
	KEXPECT_FALSE(gfp_pfmemalloc_allowed(GFP_KERNEL));
	KEXPECT_TRUE(gfp_pfmemalloc_allowed(GFP_KERNEL | __GFP_MEMALLOC));
	KEXPECT_FALSE(gfp_pfmemalloc_allowed(GFP_KERNEL | __GFP_MEMALLOC | __GFP_NOMEMALLOC));

	// A reclaiming task's soft interrupt may use the reserves; a plain
	// interrupt on its stack may not.
	t->flags |= PF_MEMALLOC;
	KEXPECT_TRUE(gfp_pfmemalloc_allowed(GFP_ATOMIC));
	__preempt_count_add(SOFTIRQ_OFFSET);
	KEXPECT_FALSE(gfp_pfmemalloc_allowed(GFP_ATOMIC));
	t->flags |= PF_IN_SOFTIRQ;
	KEXPECT_TRUE(gfp_pfmemalloc_allowed(GFP_ATOMIC));
	KEXPECT_FALSE(gfp_pfmemalloc_allowed(GFP_ATOMIC | __GFP_NOMEMALLOC));
	__preempt_count_sub(SOFTIRQ_OFFSET);
	t->flags = saved;

	// An out-of-memory victim gets the reserve meant for it, outside
	// interrupts only.
	mark_oom_victim(t);
	KEXPECT_TRUE(gfp_pfmemalloc_allowed(GFP_KERNEL));
	KEXPECT_FALSE(gfp_pfmemalloc_allowed(GFP_KERNEL | __GFP_NOMEMALLOC));
	__preempt_count_add(SOFTIRQ_OFFSET);
	KEXPECT_FALSE(gfp_pfmemalloc_allowed(GFP_ATOMIC));
	__preempt_count_sub(SOFTIRQ_OFFSET);
	mark_oom_victim(nullptr);
	KEXPECT_FALSE(gfp_pfmemalloc_allowed(GFP_KERNEL));
}

KTEST(page_alloc_slow, memory_figures)
{
	sysinfo all = {}, node = {};
	si_meminfo(&all);
	KEXPECT_EQ(all.totalram, totalram_pages);
	KEXPECT_EQ(all.mem_unit, 4096u);
	KEXPECT_LE(all.freeram, all.totalram);
	KEXPECT_EQ(all.totalhigh, 0ul);
	unsigned long total = 0;
	int nid;
	for_each_online_node(nid) {
		si_meminfo_node(&node, nid);
		total += node.totalram;
		KEXPECT_LE(node.freeram, node.totalram);
	}
	KEXPECT_EQ(total, totalram_pages);
}

#ifdef KORVA_HOST
#include <asm/numa.h>
#include "../host_memory.h"
#include "buddy_check.h"

namespace {
constexpr u64 M = 1ull << 20, G4 = 1ull << 32;

int two_near_nodes()
{
	numa_add_memblk(0, G4 - 16 * M, G4 + 8 * M);
	numa_add_memblk(1, G4 + 8 * M, G4 + 16 * M);
	node_set(0, numa_nodes_parsed);
	node_set(1, numa_nodes_parsed);
	numa_set_distance(0, 1, 21);
	numa_set_distance(1, 0, 21);
	return 0;
}

// Every page of the machine, held on a list through the pages themselves.
struct held_pages {
	list_head all;
	held_pages()
	{
		INIT_LIST_HEAD(&all);
		while (page *p = alloc_page(GFP_ATOMIC | __GFP_MEMALLOC | __GFP_NOWARN))
			list_add(&p->lru, &all);
	}
	~held_pages()
	{
		while (!list_empty(&all)) {
			page *p = lru_to_page(all.next);
			list_del(&p->lru);
			__free_page(p);
		}
	}
	// One held page whose buddy stays held, so that freeing it cannot
	// merge into anything larger.
	page *take_single()
	{
		page *p = lru_to_page(all.next);
		list_del(&p->lru);
		return p;
	}
};
} // namespace

// Pages about to be dirtied skip a node over its dirty share, for the
// first step of the walk as for the rest of it.
KTEST(page_alloc_slow, dirtied_pages_skip_a_node_over_its_limit)
{
	static const host_mem_range ram[] = {{G4 - 16 * M, G4 + 16 * M, 0}};
	host_mm_boot(ram, 1, two_near_nodes);
	pglist_data *n0 = NODE_DATA(0);
	page *p = alloc_pages_node(0, GFP_KERNEL | __GFP_WRITE, 0);
	KASSERT_TRUE(p != nullptr);
	KEXPECT_EQ(page_to_nid(p), 0);
	__free_page(p);

	__mod_node_page_state(n0, NR_FILE_DIRTY, 1l << 20);
	KEXPECT_FALSE(node_dirty_ok(n0));
	for (unsigned order = 0; order <= 2; order += 2) {
		p = alloc_pages_node(0, GFP_KERNEL | __GFP_WRITE, order);
		KASSERT_TRUE(p != nullptr);
		KEXPECT_EQ(page_to_nid(p), 1);
		__free_pages(p, order);
	}
	// Without __GFP_WRITE the node is used as before.
	p = alloc_pages_node(0, GFP_KERNEL, 0);
	KASSERT_TRUE(p != nullptr);
	KEXPECT_EQ(page_to_nid(p), 0);
	__free_page(p);
	__mod_node_page_state(n0, NR_FILE_DIRTY, -(1l << 20));
	host_mm_default_boot();
}

// With no block of eight pages left the cache falls back to one page; a
// fragment larger than that page is refused rather than carved from the
// memory in front of it, and smaller ones are still served from the page.
KTEST(page_alloc_slow, fragment_larger_than_the_fallback_page_is_refused)
{
	host_mm_default_boot();
	page_frag_cache nc = {};
	{
		held_pages held;
		KASSERT_FALSE(list_empty(&held.all));
		__free_page(held.take_single());
		void *f = page_frag_alloc(&nc, 8192, GFP_ATOMIC | __GFP_MEMALLOC);
		KEXPECT_TRUE(f == nullptr);
		KASSERT_TRUE(nc.va != nullptr);
		KEXPECT_EQ(nc.size, 4096u);
		void *a = page_frag_alloc(&nc, 1024, GFP_ATOMIC | __GFP_MEMALLOC);
		KASSERT_TRUE(a != nullptr);
		KEXPECT_TRUE(a >= nc.va && static_cast<char *>(a) + 1024 <= static_cast<char *>(nc.va) + 4096);
		// Larger than the page again, with a fragment still out.
		KEXPECT_TRUE(page_frag_alloc(&nc, 4097, GFP_ATOMIC | __GFP_MEMALLOC) == nullptr);
		page_frag_free(a);
		__page_frag_cache_drain(virt_to_page(nc.va), nc.pagecnt_bias);
	}
	drain_all_pages(nullptr);
	KEXPECT_EQ(buddy_check_all(nullptr), 0);
	host_mm_default_boot();
}
#endif

#ifdef KORVA_HOST
KTEST(page_alloc_slow, node_map_alignment_separates_the_nodes)
{
	static const host_mem_range ram[] = {{G4 - 16 * M, G4 + 16 * M, 0}};
	host_mm_boot(ram, 1, two_near_nodes);
	// Node 1 starts 8 MiB above 4 GiB, right where node 0 ends.
	KEXPECT_EQ(node_map_pfn_alignment(), 2048ul);
	host_mm_default_boot();
}

// Bucket counts of large hashes, from memory or as asked, within limits.
KTEST(page_alloc_slow, large_hash_sizing)
{
	unsigned long saved_kernel = nr_kernel_pages, saved_all = nr_all_pages;
	unsigned shift = 0;
	// 64 GiB of kernel pages, one 8-byte bucket per 16 KiB: 4,194,304
	// buckets, a table of 32 MiB.
	nr_kernel_pages = nr_all_pages = 16777216;
	KEXPECT_EQ(large_hash_entries(8, 0, 14, 0, &shift, 0, 0), 4194304ul);
	// Four times that memory: one step sparser (scale 15), not four times
	// the buckets.
	nr_kernel_pages = nr_all_pages = 4 * 16777216ul;
	KEXPECT_EQ(large_hash_entries(8, 0, 14, 0, &shift, 0, 0), 8388608ul);
	// ... unless an upper limit is given, which then caps it.
	KEXPECT_EQ(large_hash_entries(8, 0, 14, 0, &shift, 0, 1u << 20), 1ul << 20);
	// Given counts round up to a power of two and are clamped.
	KEXPECT_EQ(large_hash_entries(8, 1000, 14, 0, &shift, 0, 0), 1024ul);
	KEXPECT_EQ(large_hash_entries(8, 1000, 14, 0, &shift, 4096, 0), 4096ul);
	KEXPECT_EQ(large_hash_entries(8, 1000, 14, 0, &shift, 0, 512), 512ul);
	// A small machine: never below a page of buckets, never above 1/16
	// of memory, and the small form's minimum shift.
	nr_kernel_pages = nr_all_pages = 256;
	KEXPECT_EQ(large_hash_entries(64, 0, 20, 0, &shift, 0, 0), 64ul);
	shift = 7;
	KEXPECT_EQ(large_hash_entries(64, 0, 20, HASH_EARLY | HASH_SMALL, &shift, 0, 0), 128ul);
	KEXPECT_EQ(large_hash_entries(64, 1ul << 20, 20, 0, &shift, 0, 0), 1024ul);
	nr_kernel_pages = saved_kernel;
	nr_all_pages = saved_all;
}
#endif
