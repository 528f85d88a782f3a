// Boot memory regions, the hand-over to the buddy allocator, watermarks,
// zonelists and NUMA discovery, on emulated machines booted afresh for each
// case (host only: the image's own memory is not rebuilt).
#include <korva/ktest.h>
#include <korva/memblock.h>

// Both region lists of the running system (or the host's machine) are
// sorted, disjoint, merged where they touch, and add up to their totals.
KTEST(boot_memory, live_region_lists_are_consistent)
{
	memblock_type *types[] = {&memblock.memory, &memblock.reserved};
	for (memblock_type *t : types) {
		KASSERT_TRUE(t->cnt >= 1 && t->cnt <= t->max);
		phys_addr_t total = 0;
		for (unsigned long i = 0; i < t->cnt; i++) {
			const memblock_region &r = t->regions[i];
			total += r.size;
			if (i == 0)
				continue;
			const memblock_region &prev = t->regions[i - 1];
			KEXPECT_LE(prev.base + prev.size, r.base);
			KEXPECT_FALSE(prev.base + prev.size == r.base && prev.nid == r.nid && prev.flags == r.flags);
		}
		KEXPECT_EQ(total, t->total_size);
	}
	KEXPECT_GT(memblock_phys_mem_size(), 0ull);
}

#ifdef KORVA_HOST
#include <asm/numa.h>
#include <korva/errno.h>
#include "../host_memory.h"
#include "buddy_check.h"
#include "../../lib/tests/log_capture.h"

namespace {
constexpr u64 M = 1ull << 20, G4 = 1ull << 32;

unsigned long region_count(memblock_type *t) { return t->regions[0].size ? t->cnt : 0; }

// A fresh, empty pair of region lists; the machine is rebooted after.
struct fresh_memblock {
	fresh_memblock()
	{
		memblock_reset_for_test();
		slab_is_available_flag = false;
	}
	~fresh_memblock() { host_mm_default_boot(); }
};
} // namespace

KTEST(boot_memory, add_fills_gaps_and_merges)
{
	fresh_memblock f;
	KEXPECT_EQ(memblock_add(0x2000, 0x2000), 0);
	KEXPECT_EQ(memblock_add(0x1000, 0x2000), 0);
	KEXPECT_EQ(region_count(&memblock.memory), 1ul);
	KEXPECT_EQ(memblock.memory.regions[0].base, 0x1000ull);
	KEXPECT_EQ(memblock.memory.regions[0].size, 0x3000ull);
	KEXPECT_EQ(memblock.memory.total_size, 0x3000ull);
	// Different nodes stay apart; a covering add keeps the existing nodes.
	KEXPECT_EQ(memblock_add_node(0x10000, 0x1000, 1), 0);
	KEXPECT_EQ(memblock_add_node(0x11000, 0x1000, 2), 0);
	KEXPECT_EQ(region_count(&memblock.memory), 3ul);
	KEXPECT_EQ(memblock_add(0x8000, 0x10000), 0);
	KEXPECT_EQ(memblock.memory.regions[2].nid, 1);
	KEXPECT_EQ(memblock.memory.total_size, 0x3000ull + 0x2000 + 0x8000 + 0x6000);
}

KTEST(boot_memory, remove_splits_and_empties)
{
	fresh_memblock f;
	memblock_add_node(0x100000, 0x100000, 3);
	memblock_mark_mirror(0x100000, 0x100000);
	KEXPECT_EQ(memblock_remove(0x140000, 0x10000), 0);
	KEXPECT_EQ(region_count(&memblock.memory), 2ul);
	for (unsigned i = 0; i < 2; i++) {
		KEXPECT_EQ(memblock.memory.regions[i].nid, 3);
		KEXPECT_EQ(static_cast<unsigned long>(memblock.memory.regions[i].flags), static_cast<unsigned long>(MEMBLOCK_MIRROR));
	}
	KEXPECT_EQ(memblock.memory.regions[1].base, 0x150000ull);
	KEXPECT_EQ(memblock_remove(0, ~0ull), 0);
	KEXPECT_EQ(memblock.memory.cnt, 1ul);
	KEXPECT_EQ(memblock.memory.regions[0].size, 0ull);
	KEXPECT_EQ(memblock.memory.regions[0].nid, static_cast<int>(MAX_NUMNODES));
}

KTEST(boot_memory, find_top_down_bottom_up_and_never_page_zero)
{
	fresh_memblock f;
	memblock_add(0, 0x200000);
	memblock_reserve(0, 0x100000);
	KEXPECT_EQ(memblock_find_in_range(0, 0, 0x3000, 4096), 0x200000ull - 0x3000);
	memblock_set_bottom_up(true);
	KEXPECT_EQ(memblock_find_in_range(0, 0, 0x3000, 4096), 0x100000ull);
	memblock_set_bottom_up(false);
	memblock_free(0, 0x100000);
	memblock_reserve(0x2000, 0x1fe000);
	// Only [0, 0x2000) is free: the first page is never handed out.
	KEXPECT_EQ(memblock_find_in_range(0, 0x2000, 0x1000, 4096), 0x1000ull);
	KEXPECT_EQ(memblock_find_in_range(0, 0x2000, 0x2000, 4096), 0ull);
}

KTEST(boot_memory, reservation_129_needs_resize)
{
	fresh_memblock f;
	memblock_add(M, 32 * M);
	for (u64 i = 0; i < INIT_MEMBLOCK_REGIONS; i++)
		KASSERT_TRUE(memblock_reserve(M + i * 0x2000, 0x1000) == 0);
	KEXPECT_EQ(memblock_reserve(M + 128 * 0x2000, 0x1000), -ENOMEM);
	KEXPECT_EQ(memblock.reserved.cnt, INIT_MEMBLOCK_REGIONS);
	memblock_allow_resize();
	KEXPECT_EQ(memblock_reserve(M + 128 * 0x2000, 0x1000), 0);
	KEXPECT_EQ(memblock.reserved.max, 2 * INIT_MEMBLOCK_REGIONS);
	// The doubled array lies in boot memory and is itself reserved.
	KEXPECT_TRUE(memblock_is_reserved(__pa(memblock.reserved.regions)));
	KEXPECT_EQ(memblock.reserved.cnt, INIT_MEMBLOCK_REGIONS + 2);
}

KTEST(boot_memory, free_and_memory_range_walks)
{
	fresh_memblock f;
	memblock_add(0x10000, 0x10000);
	memblock_add(0x40000, 0x10000);
	memblock_reserve(0x14000, 0x2000);
	memblock_reserve(0x3f000, 0x2000);
	static constexpr struct {
		u64 s, e;
	} want[] = {{0x10000, 0x14000}, {0x16000, 0x20000}, {0x41000, 0x50000}};
	u64 i;
	phys_addr_t s, e;
	unsigned n = 0;
	for_each_free_mem_range(i, NUMA_NO_NODE, MEMBLOCK_NONE, &s, &e, nullptr) {
		KASSERT_TRUE(n < 3);
		KEXPECT_EQ(s, want[n].s);
		KEXPECT_EQ(e, want[n].e);
		n++;
	}
	KEXPECT_EQ(n, 3u);
	n = 3;
	for (i = ~0ull, __next_mem_range_rev(&i, NUMA_NO_NODE, MEMBLOCK_NONE, &memblock.memory,
					     &memblock.reserved, &s, &e, nullptr);
	     i != ~0ull; __next_mem_range_rev(&i, NUMA_NO_NODE, MEMBLOCK_NONE, &memblock.memory,
					      &memblock.reserved, &s, &e, nullptr)) {
		KASSERT_TRUE(n > 0);
		n--;
		KEXPECT_EQ(s, want[n].s);
		KEXPECT_EQ(e, want[n].e);
	}
	KEXPECT_EQ(n, 0u);
	unsigned long sp, ep;
	KEXPECT_EQ(memblock_search_pfn_nid(0x45, &sp, &ep), static_cast<int>(MAX_NUMNODES));
	KEXPECT_EQ(sp, 0x40ul);
	KEXPECT_EQ(memblock_search_pfn_nid(0x30, &sp, &ep), -1);
}

// Returning a node's memory to the boot allocator stops at max_low_pfn.
KTEST(boot_memory, free_bootmem_with_active_regions_stops_at_max_low_pfn)
{
	fresh_memblock f;
	memblock_add(0x10000, 0x10000);
	memblock_add(0x40000, 0x10000);
	memblock_reserve(0x10000, 0x40000);
	free_bootmem_with_active_regions(MAX_NUMNODES, 0x48);
	KASSERT_EQ(memblock.reserved.cnt, 2ul);
	KEXPECT_EQ(memblock.reserved.regions[0].base, 0x20000ull);
	KEXPECT_EQ(memblock.reserved.regions[0].size, 0x20000ull);
	KEXPECT_EQ(memblock.reserved.regions[1].base, 0x48000ull);
	KEXPECT_EQ(memblock.reserved.regions[1].size, 0x8000ull);
}

static void keep_only_pfns_3_to_1030()
{
	memblock_reserve(0, 3 * PAGE_SIZE);
	memblock_reserve(1030 * PAGE_SIZE, 64 * M - 1030 * PAGE_SIZE);
}

KTEST(boot_memory, handover_in_aligned_blocks)
{
	static const host_mem_range ram[] = {{0, 64 * M, 0}};
	host_mm_boot(ram, 1, nullptr, keep_only_pfns_3_to_1030);
	// [3, 1030): order 0 at 3, 2 at 4, 3 at 8 ... 9 at 512, 2 at 1024, 1 at 1028.
	static constexpr unsigned long want[MAX_ORDER] = {1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 0};
	buddy_snapshot snap;
	KEXPECT_EQ(buddy_check_all(&snap), 0);
	for (unsigned o = 0; o < MAX_ORDER; o++)
		KEXPECT_EQ(snap.nr_free[o], want[o]);
	KEXPECT_EQ(snap.free_pages, 1027ul);
	KEXPECT_EQ(totalram_pages, 1027ul);
	zone *z = &NODE_DATA(0)->node_zones[ZONE_DMA32];
	KEXPECT_EQ(z->managed_pages, 1027ul);
	KEXPECT_TRUE(PageReserved(pfn_to_page(2)));
	KEXPECT_TRUE(PageReserved(pfn_to_page(1030)));
	KEXPECT_TRUE(PageBuddy(pfn_to_page(512)));
	KEXPECT_EQ(page_private(pfn_to_page(512)), 9ul);
	host_mm_default_boot();
}

KTEST(boot_memory, watermarks_from_min_free_kbytes)
{
	zone *z = &NODE_DATA(0)->node_zones[ZONE_DMA32];
	int saved_min = min_free_kbytes, saved_factor = watermark_scale_factor;
	static constexpr struct {
		unsigned long managed;
		int min_kb, factor;
		unsigned long min, low, high;
	} cases[] = {
		{4000000, 67584, 10, 16896, 21120, 25344},
		{1000000, 4096, 1000, 1024, 101024, 201024},
	};
	for (auto c : cases) {
		z->managed_pages = c.managed;
		min_free_kbytes = c.min_kb;
		watermark_scale_factor = c.factor;
		setup_per_zone_wmarks();
		KEXPECT_EQ(min_wmark_pages(z), c.min);
		KEXPECT_EQ(low_wmark_pages(z), c.low);
		KEXPECT_EQ(high_wmark_pages(z), c.high);
	}
	min_free_kbytes = saved_min;
	watermark_scale_factor = saved_factor;
	host_mm_default_boot();
}

namespace {
int nodes_around_source()
{
	numa_add_memblk(1, 0, 64 * M);
	numa_add_memblk(0, 64 * M, 128 * M);
	numa_add_memblk(1, 128 * M, 192 * M);
	node_set(0, numa_nodes_parsed);
	node_set(1, numa_nodes_parsed);
	return 0;
}
int short_coverage_source()
{
	numa_add_memblk(0, 0, 190 * M);
	node_set(0, numa_nodes_parsed);
	return 0;
}
int tiny_node_source()
{
	numa_add_memblk(0, 0, 189 * M);
	numa_add_memblk(1, 189 * M, 192 * M);
	node_set(0, numa_nodes_parsed);
	node_set(1, numa_nodes_parsed);
	return 0;
}
int two_nodes_far_source()
{
	numa_add_memblk(0, G4 - 16 * M, G4);
	numa_add_memblk(1, G4, G4 + 16 * M);
	numa_add_memblk(2, G4 + 16 * M, G4 + 32 * M);
	for (int n = 0; n < 3; n++)
		node_set(n, numa_nodes_parsed);
	numa_set_distance(0, 1, 30);
	numa_set_distance(0, 2, 20);
	numa_set_distance(1, 0, 30);
	numa_set_distance(2, 0, 20);
	numa_set_distance(1, 2, 20);
	numa_set_distance(2, 1, 20);
	return 0;
}
} // namespace

KTEST(boot_memory, numa_blocks_around_another_node_stay_apart)
{
	static const host_mem_range ram[] = {{M, 192 * M, 0}};
	host_mm_boot(ram, 1, nodes_around_source);
	KEXPECT_EQ(numa_meminfo.nr_blks, 3);
	KEXPECT_TRUE(node_online(0) && node_online(1));
	KEXPECT_EQ(early_pfn_to_nid((130 * M) >> PAGE_SHIFT), 1);
	KEXPECT_EQ(early_pfn_to_nid((70 * M) >> PAGE_SHIFT), 0);
	KEXPECT_EQ(buddy_check_all(nullptr), 0);
	host_mm_default_boot();
}

KTEST(boot_memory, numa_short_coverage_and_tiny_nodes)
{
	static const host_mem_range ram[] = {{M, 192 * M, 0}};
	// Blocks missing 2 MiB of RAM are not used: one fake node instead.
	host_mm_boot(ram, 1, short_coverage_source);
	KEXPECT_EQ(numa_meminfo.nr_blks, 1);
	KEXPECT_EQ(numa_meminfo.blk[0].end, 192 * M);
	KEXPECT_EQ(static_cast<int>(nodes_weight(node_states[N_ONLINE])), 1);
	// A node spanning 3 MiB gets no record and stays offline.
	host_mm_boot(ram, 1, tiny_node_source);
	KEXPECT_TRUE(node_online(0));
	KEXPECT_FALSE(node_online(1));
	host_mm_default_boot();
}

KTEST(boot_memory, distances_and_zonelist_order)
{
	static const host_mem_range ram[] = {{G4 - 16 * M, G4 + 32 * M, 0}};
	host_mm_boot(ram, 1, two_nodes_far_source);
	KEXPECT_EQ(__node_distance(0, 1), 30);
	KEXPECT_EQ(__node_distance(5, 5), 10);
	KEXPECT_EQ(__node_distance(5, 6), 20);
	numa_set_distance(0, 0, 20);
	numa_set_distance(0, 1, 300);
	KEXPECT_EQ(__node_distance(0, 0), 10);
	KEXPECT_EQ(__node_distance(0, 1), 30);
	// Node 0 falls back to the nearer node 2 before node 1; its own list
	// holds only its zone.
	zoneref *zr = NODE_DATA(0)->node_zonelists[ZONELIST_FALLBACK]._zonerefs;
	KEXPECT_EQ(zone_to_nid(zr[0].zone_), 0);
	KEXPECT_EQ(zr[0].zone_idx, ZONE_DMA32);
	KEXPECT_EQ(zone_to_nid(zr[1].zone_), 2);
	KEXPECT_EQ(zone_to_nid(zr[2].zone_), 1);
	KEXPECT_TRUE(zr[3].zone_ == nullptr);
	zr = NODE_DATA(0)->node_zonelists[ZONELIST_NOFALLBACK]._zonerefs;
	KEXPECT_TRUE(zr[1].zone_ == nullptr);
	// A node-bound request never leaves its node.
	page *p = alloc_pages_node(1, GFP_KERNEL | __GFP_THISNODE, 0);
	KASSERT_TRUE(p != nullptr);
	KEXPECT_EQ(page_to_nid(p), 1);
	__free_pages(p, 0);
	host_mm_default_boot();
}

KTEST(boot_memory, allocation_entry_points)
{
	// alloc_pages_exact keeps what was asked for and frees the tail.
	buddy_snapshot before, after;
	drain_all_pages(nullptr);
	KEXPECT_EQ(buddy_check_all(&before), 0);
	void *a = alloc_pages_exact(5 * 4096 + 1, GFP_KERNEL);
	KASSERT_TRUE(a != nullptr);
	drain_all_pages(nullptr);
	KEXPECT_EQ(buddy_check_all(&after), 0);
	KEXPECT_EQ(before.free_pages - after.free_pages, 6ul);
	free_pages_exact(a, 5 * 4096 + 1);
	// A compound block: tails point at the head.
	page *c = alloc_pages(GFP_KERNEL | __GFP_COMP | __GFP_ZERO, 3);
	KASSERT_TRUE(c != nullptr);
	KEXPECT_EQ(compound_order(c), 3u);
	KEXPECT_TRUE(compound_head(c + 7) == c);
	bool zero = true;
	for (unsigned long i = 0; i < 8 * PAGE_SIZE; i++)
		zero &= static_cast<u8 *>(page_address(c))[i] == 0;
	KEXPECT_TRUE(zero);
	__free_pages(c, 3);
	// Sixteen 2 KiB fragments per 32 KiB block; the seventeenth refills.
	page_frag_cache nc = {};
	void *frags[17];
	for (auto &f : frags)
		f = page_frag_alloc(&nc, 2048, GFP_KERNEL);
	KEXPECT_TRUE(compound_head(virt_to_page(frags[0])) == compound_head(virt_to_page(frags[15])));
	KEXPECT_TRUE(compound_head(virt_to_page(frags[16])) != compound_head(virt_to_page(frags[0])));
	for (auto f : frags)
		page_frag_free(f);
	__page_frag_cache_drain(virt_to_page(nc.va), nc.pagecnt_bias);
	free_pages(0, 3);
	drain_all_pages(nullptr);
	KEXPECT_EQ(buddy_check_all(&after), 0);
	KEXPECT_EQ(after.free_pages, before.free_pages);
}

KTEST(boot_memory, bad_pages_are_reported_and_kept_out)
{
	// An order-0 page with a mapping (checked when it leaves the per-CPU
	// list) and an order-1 block with PG_lru (checked at once).
	page *p = alloc_page(GFP_KERNEL);
	page *q = alloc_pages(GFP_KERNEL, 1);
	KASSERT_TRUE(p && q);
	unsigned long pfn_p = page_to_pfn(p), pfn_q = page_to_pfn(q);
	p->mapping = reinterpret_cast<void *>(0x1000);
	page_flag_set(q, PG_lru);
	static log_capture cap;
	cap.start();
	__free_page(p);
	__free_pages(q, 1);
	drain_all_pages(nullptr);
	cap.stop();
	// Each report names the page and the path that freed it.
	KEXPECT_EQ(cap.count("BUG: Bad page state in process "), 2u);
	KEXPECT_EQ(cap.count("Call Trace:"), 2u);
	KEXPECT_TRUE(cap.has("bad because of flags: "));
	KEXPECT_FALSE(PageBuddy(pfn_to_page(pfn_p)));
	KEXPECT_FALSE(PageBuddy(pfn_to_page(pfn_q)));
	KEXPECT_EQ(buddy_check_all(nullptr), 0);
	// Neither is handed out again.
	for (int i = 0; i < 64; i++) {
		page *r = alloc_page(GFP_KERNEL);
		KASSERT_TRUE(r != nullptr);
		KEXPECT_NE(page_to_pfn(r), pfn_p);
		KEXPECT_NE(page_to_pfn(r), pfn_q);
		KEXPECT_NE(page_to_pfn(r), pfn_q + 1);
	}
	host_mm_default_boot();
}
#endif
