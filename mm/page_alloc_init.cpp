// Zone and node set-up: zone ranges, the movable zone, spanned, present and
// managed pages, the memory map's records, per-CPU page list sizes, and the
// boot reports of the layout.
#include <korva/cpuhotplug.h>
#include <korva/bug.h>
#include <korva/cpumask.h>
#include <korva/init.h>
#include <korva/kernel.h>
#include <korva/kstrtox.h>
#include <korva/mutex.h>
#include <korva/printk.h>
#include <korva/percpu_alloc.h>
#include <korva/string.h>
#include "internal.h"

const char *const zone_names[MAX_NR_ZONES] = {"DMA32", "Normal", "Movable", "Device"};

unsigned long nr_kernel_pages;
unsigned long nr_all_pages;
int percpu_pagelist_fraction;
int movable_zone;
unsigned long highest_memmap_pfn;

DEFINE_PER_CPU(per_cpu_pageset, boot_pageset);
DEFINE_PER_CPU(per_cpu_nodestat, boot_nodestats);

namespace {
constexpr unsigned long MAX_ORDER_NR_PAGES = 1ul << (MAX_ORDER - 1);
unsigned long clamp_val(unsigned long v, unsigned long lo, unsigned long hi)
{
	return v < lo ? lo : v > hi ? hi : v;
}
unsigned long arch_zone_lowest_possible_pfn[MAX_NR_ZONES];
unsigned long arch_zone_highest_possible_pfn[MAX_NR_ZONES];
unsigned long zone_movable_pfn[MAX_NUMNODES];
unsigned long required_kernelcore, required_kernelcore_percent;
unsigned long required_movablecore, required_movablecore_percent;
bool mirrored_kernelcore;
unsigned long dma_reserve;
bool reset_managed_pages_done;

struct mminit_pfnnid_cache {
	unsigned long last_start;
	unsigned long last_end;
	int last_nid;
};
mminit_pfnnid_cache early_pfnnid_cache;
raw_spinlock_t early_pfn_lock;

// The per-CPU page lists and node statistics made so far, so that a test
// that sets a new machine up gives the old ones back.
constexpr unsigned PCP_ZONE_SLOTS = MAX_NUMNODES * MAX_NR_ZONES;
per_cpu_pageset *zone_pagesets[PCP_ZONE_SLOTS];
per_cpu_nodestat *node_stat_slots[MAX_NUMNODES];
unsigned pcp_zone_slots_used;
unsigned pcp_node_slots_used;

unsigned long zone_spanned_pages_in_node(int nid, unsigned long zone_type, unsigned long node_start_pfn,
					 unsigned long node_end_pfn, unsigned long *zone_start_pfn,
					 unsigned long *zone_end_pfn);
} // namespace

// The node of a pfn from the boot memory regions, -1 when no region holds
// it; the last range found is kept in cache.
static int __early_pfn_to_nid(unsigned long pfn, mminit_pfnnid_cache *c)
{
	if (c->last_start <= pfn && pfn < c->last_end)
		return c->last_nid;
	unsigned long start_pfn, end_pfn;
	int nid = memblock_search_pfn_nid(pfn, &start_pfn, &end_pfn);
	if (nid != -1) {
		c->last_start = start_pfn;
		c->last_end = end_pfn;
		c->last_nid = nid;
	}
	return nid;
}

int early_pfn_to_nid(unsigned long pfn)
{
	raw_spin_guard g(&early_pfn_lock);
	int nid = __early_pfn_to_nid(pfn, &early_pfnnid_cache);
	if (nid < 0)
		nid = static_cast<int>(first_node(node_states[N_ONLINE]));
	return nid;
}

void get_pfn_range_for_nid(unsigned nid, unsigned long *start_pfn, unsigned long *end_pfn)
{
	unsigned long this_start_pfn, this_end_pfn;
	*start_pfn = ~0ul;
	*end_pfn = 0;
	int i;
	for_each_mem_pfn_range(i, static_cast<int>(nid), &this_start_pfn, &this_end_pfn, nullptr) {
		*start_pfn = kstd::min(*start_pfn, this_start_pfn);
		*end_pfn = kstd::max(*end_pfn, this_end_pfn);
	}
	if (*start_pfn == ~0ul)
		*start_pfn = 0;
}

unsigned long __absent_pages_in_range(int nid, unsigned long range_start_pfn, unsigned long range_end_pfn)
{
	unsigned long nr_absent = range_end_pfn - range_start_pfn;
	unsigned long start_pfn, end_pfn;
	int i;
	for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, nullptr) {
		start_pfn = clamp_val(start_pfn, range_start_pfn, range_end_pfn);
		end_pfn = clamp_val(end_pfn, range_start_pfn, range_end_pfn);
		nr_absent -= end_pfn - start_pfn;
	}
	return nr_absent;
}

unsigned long absent_pages_in_range(unsigned long start_pfn, unsigned long end_pfn)
{
	return __absent_pages_in_range(MAX_NUMNODES, start_pfn, end_pfn);
}

unsigned long find_min_pfn_with_active_regions(void)
{
	unsigned long min_pfn = ~0ul, start_pfn;
	int i;
	for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, nullptr, nullptr)
		min_pfn = kstd::min(min_pfn, start_pfn);
	return min_pfn == ~0ul ? 0 : min_pfn;
}

static unsigned long find_min_pfn_for_node(int nid)
{
	unsigned long min_pfn = ~0ul, start_pfn;
	int i;
	for_each_mem_pfn_range(i, nid, &start_pfn, nullptr, nullptr)
		min_pfn = kstd::min(min_pfn, start_pfn);
	if (min_pfn == ~0ul) {
		pr_warn("Could not find start_pfn for node %d\n", nid);
		return 0;
	}
	return min_pfn;
}

static void find_zone_movable_pfns_for_nodes(void)
{
	unsigned long usable_startpfn, totalpages = 0;
	unsigned long kernelcore_node, kernelcore_remaining;
	nodemask_t saved_node_state = node_states[N_MEMORY];
	int usable_nodes, nid, i;
	unsigned long start_pfn, end_pfn;
	for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &nid) {
		unsigned long pages = end_pfn - start_pfn;
		totalpages += pages;
		if (pages)
			node_set_state(nid, N_MEMORY);
	}
	usable_nodes = static_cast<int>(nodes_weight(node_states[N_MEMORY]));

	movable_zone = -1;
	for (int zi = MAX_NR_ZONES - 1; zi >= 0; zi--) {
		if (zi == ZONE_MOVABLE)
			continue;
		if (arch_zone_highest_possible_pfn[zi] > arch_zone_lowest_possible_pfn[zi]) {
			movable_zone = zi;
			break;
		}
	}
	if (mirrored_kernelcore) {
		bool mem_below_4gb_not_mirrored = false;
		for_each_memblock_region(memory, r) {
			if (r->flags & MEMBLOCK_MIRROR)
				continue;
			unsigned long s = (r->base + PAGE_SIZE - 1) >> PAGE_SHIFT;
			if (s < 0x100000) {
				mem_below_4gb_not_mirrored = true;
				continue;
			}
			zone_movable_pfn[r->nid] = zone_movable_pfn[r->nid] ? kstd::min(s, zone_movable_pfn[r->nid]) : s;
		}
		if (mem_below_4gb_not_mirrored)
			pr_warn("This configuration results in unmirrored kernel memory.");
		goto out2;
	}
	if (required_kernelcore_percent)
		required_kernelcore = (totalpages * 100 * required_kernelcore_percent) / 10000UL;
	if (required_movablecore_percent)
		required_movablecore = (totalpages * 100 * required_movablecore_percent) / 10000UL;
	if (required_movablecore) {
		required_movablecore = ALIGN_UP(required_movablecore, MAX_ORDER_NR_PAGES);
		required_movablecore = kstd::min(totalpages, required_movablecore);
		unsigned long corepages = totalpages - required_movablecore;
		required_kernelcore = kstd::max(required_kernelcore, corepages);
	}
	if (!required_kernelcore || required_kernelcore >= totalpages)
		goto out;
	usable_startpfn = arch_zone_lowest_possible_pfn[movable_zone];
restart:
	kernelcore_node = required_kernelcore / static_cast<unsigned long>(usable_nodes);
	for_each_node_state(nid, N_MEMORY) {
		if (required_kernelcore < kernelcore_node)
			kernelcore_node = required_kernelcore / static_cast<unsigned long>(usable_nodes);
		kernelcore_remaining = kernelcore_node;
		for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, nullptr) {
			start_pfn = kstd::max(start_pfn, zone_movable_pfn[nid]);
			if (start_pfn >= end_pfn)
				continue;
			if (start_pfn < usable_startpfn) {
				unsigned long kernel_pages = kstd::min(end_pfn, usable_startpfn) - start_pfn;
				kernelcore_remaining -= kstd::min(kernel_pages, kernelcore_remaining);
				required_kernelcore -= kstd::min(kernel_pages, required_kernelcore);
				if (end_pfn <= usable_startpfn) {
					zone_movable_pfn[nid] = end_pfn;
					continue;
				}
				start_pfn = usable_startpfn;
			}
			unsigned long size_pages = kstd::min(end_pfn - start_pfn, kernelcore_remaining);
			zone_movable_pfn[nid] = start_pfn + size_pages;
			required_kernelcore -= kstd::min(required_kernelcore, size_pages);
			kernelcore_remaining -= size_pages;
			if (!kernelcore_remaining)
				break;
		}
	}
	usable_nodes--;
	if (usable_nodes && required_kernelcore > static_cast<unsigned long>(usable_nodes))
		goto restart;
out2:
	for (nid = 0; nid < static_cast<int>(MAX_NUMNODES); nid++)
		zone_movable_pfn[nid] = ALIGN_UP(zone_movable_pfn[nid], MAX_ORDER_NR_PAGES);
out:
	node_states[N_MEMORY] = saved_node_state;
}

namespace {
void adjust_zone_range_for_zone_movable(int nid, unsigned long zone_type, unsigned long node_start_pfn,
					unsigned long node_end_pfn, unsigned long *zone_start_pfn,
					unsigned long *zone_end_pfn)
{
	if (!zone_movable_pfn[nid])
		return;
	if (zone_type == ZONE_MOVABLE) {
		*zone_start_pfn = zone_movable_pfn[nid];
		*zone_end_pfn = kstd::min(node_end_pfn, arch_zone_highest_possible_pfn[movable_zone]);
	} else if (!mirrored_kernelcore && *zone_start_pfn < zone_movable_pfn[nid] &&
		   *zone_end_pfn > zone_movable_pfn[nid]) {
		*zone_end_pfn = zone_movable_pfn[nid];
	} else if (*zone_start_pfn >= zone_movable_pfn[nid]) {
		*zone_start_pfn = *zone_end_pfn;
	}
	(void)node_start_pfn;
}

unsigned long zone_spanned_pages_in_node(int nid, unsigned long zone_type, unsigned long node_start_pfn,
					 unsigned long node_end_pfn, unsigned long *zone_start_pfn,
					 unsigned long *zone_end_pfn)
{
	if (!node_start_pfn && !node_end_pfn)
		return 0;
	*zone_start_pfn = clamp_val(node_start_pfn, arch_zone_lowest_possible_pfn[zone_type],
					  arch_zone_highest_possible_pfn[zone_type]);
	*zone_end_pfn = clamp_val(node_end_pfn, arch_zone_lowest_possible_pfn[zone_type],
					arch_zone_highest_possible_pfn[zone_type]);
	adjust_zone_range_for_zone_movable(nid, zone_type, node_start_pfn, node_end_pfn, zone_start_pfn,
					   zone_end_pfn);
	if (*zone_end_pfn < node_start_pfn || *zone_start_pfn > node_end_pfn)
		return 0;
	*zone_end_pfn = kstd::min(*zone_end_pfn, node_end_pfn);
	*zone_start_pfn = kstd::max(*zone_start_pfn, node_start_pfn);
	return *zone_end_pfn - *zone_start_pfn;
}

unsigned long zone_absent_pages_in_node(int nid, unsigned long zone_type, unsigned long node_start_pfn,
					unsigned long node_end_pfn)
{
	if (!node_start_pfn && !node_end_pfn)
		return 0;
	unsigned long zone_start_pfn = clamp_val(node_start_pfn, arch_zone_lowest_possible_pfn[zone_type],
						       arch_zone_highest_possible_pfn[zone_type]);
	unsigned long zone_end_pfn = clamp_val(node_end_pfn, arch_zone_lowest_possible_pfn[zone_type],
						     arch_zone_highest_possible_pfn[zone_type]);
	adjust_zone_range_for_zone_movable(nid, zone_type, node_start_pfn, node_end_pfn, &zone_start_pfn,
					   &zone_end_pfn);
	unsigned long nr_absent = __absent_pages_in_range(nid, zone_start_pfn, zone_end_pfn);
	if (mirrored_kernelcore && zone_movable_pfn[nid]) {
		for_each_memblock_region(memory, r) {
			unsigned long start_pfn = clamp_val(r->base >> PAGE_SHIFT, zone_start_pfn, zone_end_pfn);
			unsigned long end_pfn = clamp_val((r->base + r->size) >> PAGE_SHIFT, zone_start_pfn,
								zone_end_pfn);
			if (zone_type == ZONE_MOVABLE && (r->flags & MEMBLOCK_MIRROR))
				nr_absent += end_pfn - start_pfn;
			if (zone_type == ZONE_NORMAL && !(r->flags & MEMBLOCK_MIRROR))
				nr_absent += end_pfn - start_pfn;
		}
	}
	return nr_absent;
}

void calculate_node_totalpages(pglist_data *pgdat, unsigned long node_start_pfn, unsigned long node_end_pfn)
{
	unsigned long realtotalpages = 0, totalpages = 0;
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		zone *z = pgdat->node_zones + i;
		unsigned long zone_start_pfn = 0, zone_end_pfn = 0;
		unsigned long size = zone_spanned_pages_in_node(pgdat->node_id, i, node_start_pfn, node_end_pfn,
								&zone_start_pfn, &zone_end_pfn);
		unsigned long real_size = size - zone_absent_pages_in_node(pgdat->node_id, i, node_start_pfn,
									     node_end_pfn);
		z->zone_start_pfn = size ? zone_start_pfn : 0;
		z->spanned_pages = size;
		z->present_pages = real_size;
		totalpages += size;
		realtotalpages += real_size;
	}
	pgdat->node_spanned_pages = totalpages;
	pgdat->node_present_pages = realtotalpages;
	pr_debug("On node %d totalpages: %lu\n", pgdat->node_id, realtotalpages);
}

unsigned long calc_memmap_size(unsigned long spanned_pages, unsigned long present_pages)
{
	unsigned long pages = spanned_pages;
	if (spanned_pages > present_pages + (present_pages >> 4))
		pages = present_pages;
	return ALIGN_UP(pages * sizeof(page), PAGE_SIZE) >> PAGE_SHIFT;
}

void pgdat_init_internals(pglist_data *pgdat)
{
	spin_lock_init(&pgdat->node_size_lock);
	init_waitqueue_head(&pgdat->kswapd_wait);
	init_waitqueue_head(&pgdat->pfmemalloc_wait);
	init_waitqueue_head(&pgdat->kcompactd_wait);
	spin_lock_init(&pgdat->lru_lock);
	lruvec_init(&pgdat->lruvec_);
	pgdat->lruvec_.pgdat = pgdat;
}

void zone_init_internals(zone *z, int idx, int nid, unsigned long remaining_pages)
{
	z->managed_pages = remaining_pages;
	z->node = nid;
	z->name = zone_names[idx];
	z->zone_pgdat = NODE_DATA(nid);
	spin_lock_init(&z->lock);
	z->span_seqlock = 0;
	z->pageset = &boot_pageset;
}

void init_currently_empty_zone(zone *z, unsigned long zone_start_pfn, unsigned long size)
{
	pglist_data *pgdat = z->zone_pgdat;
	int zi = zone_idx(z) + 1;
	if (zi > pgdat->nr_zones)
		pgdat->nr_zones = zi;
	z->zone_start_pfn = zone_start_pfn;
	for (auto &area : z->free_area) {
		for (auto &l : area.free_list)
			INIT_LIST_HEAD(&l);
		area.nr_free = 0;
	}
	z->initialized = 1;
	(void)size;
}

void __init_single_page(page *p, unsigned long pfn, unsigned long zi, int nid)
{
	(void)pfn;
	memset(p, 0, sizeof(*p));
	set_page_links(p, static_cast<int>(zi), nid);
	init_page_count(p);
	page_mapcount_reset(p);
	INIT_LIST_HEAD(&p->lru);
}

void free_area_init_core(pglist_data *pgdat)
{
	int nid = pgdat->node_id;
	pgdat_init_internals(pgdat);
	pgdat->per_cpu_nodestats = &boot_nodestats;
	for (int j = 0; j < MAX_NR_ZONES; j++) {
		zone *z = pgdat->node_zones + j;
		unsigned long size = z->spanned_pages;
		unsigned long freesize = z->present_pages;
		unsigned long memmap_pages = calc_memmap_size(size, freesize);
		if (freesize >= memmap_pages) {
			freesize -= memmap_pages;
			if (memmap_pages)
				pr_debug("  %s zone: %lu pages used for memmap\n", zone_names[j], memmap_pages);
		} else {
			pr_warn("  %s zone: %lu pages exceeds freesize %lu\n", zone_names[j], memmap_pages,
				freesize);
		}
		if (j == 0 && freesize > dma_reserve) {
			freesize -= dma_reserve;
			pr_debug("  %s zone: %lu pages reserved\n", zone_names[0], dma_reserve);
		}
		nr_kernel_pages += freesize;
		nr_all_pages += freesize;
		zone_init_internals(z, j, nid, freesize);
		if (z->present_pages)
			pr_debug("  %s zone: %lu pages, LIFO batch:%u\n", zone_names[j], z->present_pages,
				 static_cast<unsigned>(zone_batchsize(z)));
		if (!size)
			continue;
		init_currently_empty_zone(z, z->zone_start_pfn, size);
		memmap_init_zone(size, nid, static_cast<unsigned long>(j), z->zone_start_pfn, 0, nullptr);
	}
}
} // namespace

void memmap_init_zone(unsigned long size, int nid, unsigned long zi, unsigned long start_pfn,
		      int context, void *altmap)
{
	(void)altmap;
	unsigned long end_pfn = start_pfn + size;
	if (highest_memmap_pfn < end_pfn - 1)
		highest_memmap_pfn = end_pfn - 1;
	// The zone's own lookup cache: consecutive pfns hit the same region.
	mminit_pfnnid_cache nid_cache = {};
	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn++) {
		if (context == 0) {
			if (!pfn_valid(pfn)) {
				// Skip to the next section: the whole section has no map.
				pfn = ALIGN_UP(pfn + 1, PAGES_PER_SECTION) - 1;
				continue;
			}
			int pnid = __early_pfn_to_nid(pfn, &nid_cache);
			if (pnid >= 0 && pnid != nid)
				continue;
		}
		page *p = pfn_to_page(pfn);
		__init_single_page(p, pfn, zi, nid);
		if (context == 1)
			SetPageReserved(p);
		// Every pageblock starts movable: the boot allocations are
		// reserved and never reach the free lists as movable pages
		// by mistake.
		if (!(pfn & (pageblock_nr_pages - 1)))
			set_pageblock_migratetype(p, MIGRATE_MOVABLE);
	}
}

void zero_resv_unavail(void)
{
	unsigned long pgcnt = 0, pfn, start, end, next = 0;
	u64 i;
	phys_addr_t s, e;
	auto zero_range = [&](unsigned long spfn, unsigned long epfn) {
		for (pfn = spfn; pfn < epfn; pfn++) {
			if (!pfn_valid(ALIGN_DOWN(pfn, pageblock_nr_pages))) {
				pfn = ALIGN_DOWN(pfn, pageblock_nr_pages) + pageblock_nr_pages - 1;
				continue;
			}
			memset(pfn_to_page(pfn), 0, sizeof(page));
			pgcnt++;
		}
	};
	for_each_mem_range(i, NUMA_NO_NODE, MEMBLOCK_NONE, &s, &e, nullptr) {
		start = s >> PAGE_SHIFT;
		end = (e + PAGE_SIZE - 1) >> PAGE_SHIFT;
		if (next < start)
			zero_range(next, start);
		next = end;
	}
	zero_range(next, ALIGN_UP(max_pfn, PAGES_PER_SECTION));
	if (pgcnt)
		pr_info("Zeroed struct page in unavailable ranges: %lld pages", static_cast<long long>(pgcnt));
}

void free_area_init_node(int nid, unsigned long *zones_size, unsigned long node_start_pfn,
			 unsigned long *zholes_size)
{
	(void)zones_size;
	(void)zholes_size;
	pglist_data *pgdat = NODE_DATA(nid);
	unsigned long start_pfn = 0, end_pfn = 0;
	WARN_ON(pgdat->nr_zones || pgdat->kswapd_classzone_idx);
	pgdat->node_id = nid;
	pgdat->node_start_pfn = node_start_pfn;
	pgdat->per_cpu_nodestats = nullptr;
	get_pfn_range_for_nid(static_cast<unsigned>(nid), &start_pfn, &end_pfn);
	unsigned long long s = static_cast<unsigned long long>(start_pfn) << PAGE_SHIFT;
	unsigned long long e = end_pfn ? (static_cast<unsigned long long>(end_pfn) << PAGE_SHIFT) - 1 : 0;
	pr_info("Initmem setup node %d [mem %#018Lx-%#018Lx]\n", nid, s, e);
	calculate_node_totalpages(pgdat, start_pfn, end_pfn);
	free_area_init_core(pgdat);
}

// Single-node form of the set-up, for machines without memory nodes.
void free_area_init(unsigned long *zones_size)
{
	zero_resv_unavail();
	free_area_init_node(0, zones_size, 0, nullptr);
}

void set_dma_reserve(unsigned long new_dma_reserve) { dma_reserve = new_dma_reserve; }

// The coarsest alignment (in pages, a power of two) at which the memory
// ranges of different nodes still fall into different blocks.
unsigned long node_map_pfn_alignment(void)
{
	unsigned long accl_mask = 0, last_end = 0, start, end;
	int last_nid = -1, i, nid;
	for_each_mem_pfn_range(i, MAX_NUMNODES, &start, &end, &nid) {
		if (!start || last_nid < 0 || last_nid == nid) {
			last_nid = nid;
			last_end = end;
			continue;
		}
		// Start fine enough to pin the range's start, then coarsen one
		// bit at a time while the previous node still ends below the
		// next coarser block.
		unsigned long mask = ~((1ul << __builtin_ctzl(start)) - 1);
		while (mask && last_end <= (start & (mask << 1)))
			mask <<= 1;
		accl_mask |= mask;
		last_nid = nid;
		last_end = end;
	}
	return ~accl_mask + 1;
}

void setup_nr_node_ids(void)
{
	int highest = 0;
	for (int n = 0; n < static_cast<int>(MAX_NUMNODES); n++)
		if (node_state(n, N_POSSIBLE))
			highest = n;
	nr_node_ids = highest + 1;
}

void free_area_init_nodes(unsigned long *max_zone_pfn)
{
	unsigned long start_pfn, end_pfn;
	int i, nid;
	memset(arch_zone_lowest_possible_pfn, 0, sizeof(arch_zone_lowest_possible_pfn));
	memset(arch_zone_highest_possible_pfn, 0, sizeof(arch_zone_highest_possible_pfn));
	start_pfn = find_min_pfn_with_active_regions();
	for (i = 0; i < MAX_NR_ZONES; i++) {
		if (i == ZONE_MOVABLE)
			continue;
		end_pfn = kstd::max(max_zone_pfn[i], start_pfn);
		arch_zone_lowest_possible_pfn[i] = start_pfn;
		arch_zone_highest_possible_pfn[i] = end_pfn;
		start_pfn = end_pfn;
	}
	memset(zone_movable_pfn, 0, sizeof(zone_movable_pfn));
	find_zone_movable_pfns_for_nodes();

	pr_info("Zone ranges:\n");
	for (i = 0; i < MAX_NR_ZONES; i++) {
		if (i == ZONE_MOVABLE)
			continue;
		pr_info("  %-8s ", zone_names[i]);
		if (arch_zone_lowest_possible_pfn[i] == arch_zone_highest_possible_pfn[i])
			pr_cont("empty\n");
		else
			pr_cont("[mem %#018Lx-%#018Lx]\n",
				static_cast<unsigned long long>(arch_zone_lowest_possible_pfn[i]) << PAGE_SHIFT,
				(static_cast<unsigned long long>(arch_zone_highest_possible_pfn[i]) << PAGE_SHIFT) - 1);
	}
	pr_info("Movable zone start for each node\n");
	for (i = 0; i < static_cast<int>(MAX_NUMNODES); i++)
		if (zone_movable_pfn[i])
			pr_info("  Node %d: %#018Lx\n", i,
				static_cast<unsigned long long>(zone_movable_pfn[i]) << PAGE_SHIFT);
	pr_info("Early memory node ranges\n");
	for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &nid)
		pr_info("  node %3d: [mem %#018Lx-%#018Lx]\n", nid,
			static_cast<unsigned long long>(start_pfn) << PAGE_SHIFT,
			(static_cast<unsigned long long>(end_pfn) << PAGE_SHIFT) - 1);

	setup_nr_node_ids();
	zero_resv_unavail();
	for_each_online_node(nid) {
		pglist_data *pgdat = NODE_DATA(nid);
		free_area_init_node(nid, nullptr, find_min_pfn_for_node(nid), nullptr);
		if (pgdat->node_present_pages)
			node_set_state(nid, N_MEMORY);
		if (pgdat->node_zones[ZONE_DMA32].present_pages || pgdat->node_zones[ZONE_NORMAL].present_pages)
			node_set_state(nid, N_NORMAL_MEMORY);
	}
}

void reserve_bootmem_region(phys_addr_t start, phys_addr_t end)
{
	unsigned long start_pfn = start >> PAGE_SHIFT;
	unsigned long end_pfn = (end + PAGE_SIZE - 1) >> PAGE_SHIFT;
	for (; start_pfn < end_pfn; start_pfn++) {
		if (!pfn_valid(start_pfn))
			continue;
		page *p = pfn_to_page(start_pfn);
		INIT_LIST_HEAD(&p->lru);
		SetPageReserved(p);
	}
}

void __free_pages_bootmem(page *p, unsigned long pfn, unsigned order)
{
	(void)pfn;
	unsigned nr_pages = 1u << order;
	for (unsigned i = 0; i < nr_pages; i++) {
		__ClearPageReserved(p + i);
		set_page_count(p + i, 0);
	}
	page_zone(p)->managed_pages += nr_pages;
	set_page_count(p, 1);
	__free_pages(p, order);
}

int zone_batchsize(zone *z)
{
	int batch = static_cast<int>(z->managed_pages / 1024);
	if (static_cast<long>(batch) * PAGE_SIZE > 1024 * 1024)
		batch = (1024 * 1024) / PAGE_SIZE;
	batch /= 4;
	if (batch < 1)
		batch = 1;
	batch = static_cast<int>(rounddown_pow_of_two(static_cast<unsigned long>(batch + batch / 2))) - 1;
	return batch;
}

static void pageset_update(per_cpu_pages *pcp, unsigned long high, unsigned long batch)
{
	WRITE_ONCE(pcp->batch, 1);
	smp_wmb();
	WRITE_ONCE(pcp->high, static_cast<int>(high));
	smp_wmb();
	WRITE_ONCE(pcp->batch, static_cast<int>(batch));
}

void pageset_init(per_cpu_pageset *p)
{
	memset(p, 0, sizeof(*p));
	for (auto &l : p->pcp.lists)
		INIT_LIST_HEAD(&l);
}

void pageset_set_high_and_batch(zone *z, per_cpu_pageset *p)
{
	if (percpu_pagelist_fraction) {
		unsigned long high = z->managed_pages / static_cast<unsigned long>(percpu_pagelist_fraction);
		unsigned long batch = kstd::max(1ul, high / 4);
		if (high / 4 > PAGE_SHIFT * 8)
			batch = PAGE_SHIFT * 8;
		pageset_update(&p->pcp, high, batch);
	} else {
		int batch = zone_batchsize(z);
		pageset_update(&p->pcp, 6ul * static_cast<unsigned long>(batch),
			       static_cast<unsigned long>(kstd::max(1, batch)));
	}
}

void setup_zone_pageset(zone *z)
{
	if (pcp_zone_slots_used >= PCP_ZONE_SLOTS)
		return;
	auto *slot = alloc_percpu<per_cpu_pageset>();
	if (!slot)
		return; // the zone keeps the boot lists
	zone_pagesets[pcp_zone_slots_used++] = slot;
	unsigned cpu;
	for_each_possible_cpu(cpu) {
		per_cpu_pageset *p = per_cpu_ptr(slot, cpu);
		pageset_init(p);
		pageset_set_high_and_batch(z, p);
	}
	z->pageset = slot;
}

void setup_per_cpu_pageset(void)
{
	for_each_populated_zone(z)
		setup_zone_pageset(z);
	for_each_online_pgdat(pgdat) {
		if (pcp_node_slots_used >= MAX_NUMNODES)
			continue;
		auto *slot = alloc_percpu<per_cpu_nodestat>();
		if (!slot)
			continue;
		node_stat_slots[pcp_node_slots_used++] = slot;
		unsigned cpu;
		for_each_possible_cpu(cpu)
			memset(per_cpu_ptr(slot, cpu), 0, sizeof(per_cpu_nodestat));
		pgdat->per_cpu_nodestats = slot;
	}
	refresh_zone_stat_thresholds();
}

// Orders changes of the per-CPU lists' high and batch marks.
DEFINE_MUTEX(pcp_batch_high_lock);

void zone_pcp_update(zone *z)
{
	if (z->pageset == &boot_pageset)
		return;
	mutex_guard g(&pcp_batch_high_lock);
	unsigned cpu;
	for_each_possible_cpu(cpu)
		pageset_set_high_and_batch(z, per_cpu_ptr(z->pageset, cpu));
}

void set_zone_contiguous(zone *z)
{
	unsigned long block_start_pfn = z->zone_start_pfn;
	unsigned long block_end_pfn = ALIGN_UP(block_start_pfn + 1, pageblock_nr_pages);
	for (; block_start_pfn < zone_end_pfn(z);
	     block_start_pfn = block_end_pfn, block_end_pfn += pageblock_nr_pages) {
		block_end_pfn = kstd::min(block_end_pfn, zone_end_pfn(z));
		if (!__pageblock_pfn_to_page(block_start_pfn, block_end_pfn, z))
			return;
	}
	z->contiguous = true;
}

void clear_zone_contiguous(zone *z) { z->contiguous = false; }

void page_alloc_init(void)
{
	int ret = cpuhp_setup_state_nocalls(CPUHP_PAGE_ALLOC_DEAD, "mm/page_alloc:dead", nullptr,
					    page_alloc_cpu_dead);
	WARN_ON(ret < 0);
}

void page_alloc_init_late(void)
{
	memblock_discard();
	for_each_populated_zone(z)
		set_zone_contiguous(z);
}

void sparse_memory_present_with_active_regions(int nid)
{
	unsigned long start_pfn, end_pfn;
	int i, this_nid;
	for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, &this_nid)
		memory_present(this_nid, start_pfn, end_pfn);
}

void free_bootmem_with_active_regions(int nid, unsigned long max_low_pfn)
{
	unsigned long start_pfn, end_pfn;
	int i, this_nid;
	for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, &this_nid) {
		start_pfn = kstd::min(start_pfn, max_low_pfn);
		end_pfn = kstd::min(end_pfn, max_low_pfn);
		if (start_pfn < end_pfn)
			__memblock_free_early(static_cast<phys_addr_t>(start_pfn) << PAGE_SHIFT, (end_pfn - start_pfn) << PAGE_SHIFT);
	}
}

void reset_node_managed_pages(pglist_data *pgdat)
{
	for (zone *z = pgdat->node_zones; z < pgdat->node_zones + MAX_NR_ZONES; z++)
		z->managed_pages = 0;
}

void reset_all_zones_managed_pages(void)
{
	if (reset_managed_pages_done)
		return;
	for_each_online_pgdat(pgdat)
		reset_node_managed_pages(pgdat);
	reset_managed_pages_done = true;
}

static int __init cmdline_parse_core(char *p, unsigned long *core, unsigned long *percent)
{
	if (!p)
		return -22;
	char *endptr;
	unsigned long long coremem = simple_strtoull(p, &endptr, 0);
	if (*endptr == '%') {
		WARN_ON(coremem > 100);
		*percent = coremem;
	} else {
		coremem = memparse(p, &p);
		*core = coremem >> PAGE_SHIFT;
		*percent = 0;
	}
	return 0;
}

static int __init cmdline_parse_kernelcore(char *p)
{
	if (p && !strcmp(p, "mirror")) {
		mirrored_kernelcore = true;
		return 0;
	}
	return cmdline_parse_core(p, &required_kernelcore, &required_kernelcore_percent);
}
early_param("kernelcore", cmdline_parse_kernelcore);

static int __init cmdline_parse_movablecore(char *p)
{
	return cmdline_parse_core(p, &required_movablecore, &required_movablecore_percent);
}
early_param("movablecore", cmdline_parse_movablecore);

void page_alloc_reset_for_test(void)
{
	memset(arch_zone_lowest_possible_pfn, 0, sizeof(arch_zone_lowest_possible_pfn));
	memset(arch_zone_highest_possible_pfn, 0, sizeof(arch_zone_highest_possible_pfn));
	memset(zone_movable_pfn, 0, sizeof(zone_movable_pfn));
	required_kernelcore = required_kernelcore_percent = 0;
	required_movablecore = required_movablecore_percent = 0;
	mirrored_kernelcore = false;
	reset_managed_pages_done = false;
	early_pfnnid_cache = {};
	for (unsigned i = 0; i < pcp_zone_slots_used; i++)
		free_percpu(zone_pagesets[i]);
	for (unsigned i = 0; i < pcp_node_slots_used; i++)
		free_percpu(node_stat_slots[i]);
	pcp_zone_slots_used = pcp_node_slots_used = 0;
	nr_kernel_pages = nr_all_pages = 0;
	highest_memmap_pfn = 0;
	policy_zone = ZONE_DMA32;
	totalram_pages = 0;
	mem_section_roots = nullptr;
	__highest_present_section_nr = 0;
	for (auto &s : vm_zone_stat)
		atomic_long_set(&s, 0);
	for (auto &s : vm_numa_stat)
		atomic_long_set(&s, 0);
	for (auto &s : vm_node_stat)
		atomic_long_set(&s, 0);
	for (auto &s : node_states)
		nodes_clear(s);
	for (auto &p : node_data)
		p = nullptr;
}
