#pragma once
// Declarations shared by the page allocator's files.
#include <korva/locallock.h>
#include <korva/memblock.h>
#include <korva/mmzone.h>
#include <korva/vmstat.h>
#include <korva/user_ptr.h>

// Deliberately unlocked reads of state that changes under a lock elsewhere
// (watermark tests, the high-atomic limit): exempt from the race detector.
#define __racy_read __attribute__((no_sanitize("thread")))

extern unsigned long totalram_pages;
extern unsigned long totalreserve_pages;
extern unsigned long max_low_pfn;
extern unsigned long max_pfn;
extern unsigned long nr_kernel_pages;
extern unsigned long nr_all_pages;
extern int min_free_kbytes;
extern int user_min_free_kbytes;
extern int watermark_scale_factor;
extern int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES];
extern int percpu_pagelist_fraction;
extern int node_reclaim_mode;
extern unsigned long vm_total_pages;
extern zone_type policy_zone;
extern int movable_zone;

// The per-CPU local lock of the page lists: nests for its owner and pins it
// to its CPU.
DECLARE_PER_CPU(local_irq_lock, pa_lock);
DECLARE_PER_CPU(per_cpu_pageset, boot_pageset);

// Buddy internals.
void __free_one_page(page *p, unsigned long pfn, zone *z, unsigned order, int migratetype);
void free_one_page(zone *z, page *p, unsigned long pfn, unsigned order, int migratetype);
void __free_pages_ok(page *p, unsigned order);
void free_unref_page(page *p);
void free_unref_page_list(list_head *list);
void free_pcppages_bulk(zone *z, list_head *list, bool zone_retry);
int isolate_pcp_pages(int count, per_cpu_pages *pcp, list_head *dst);
void drain_local_pages(zone *z);
void drain_all_pages(zone *z);
struct workqueue_struct;
extern workqueue_struct *mm_percpu_wq;
struct delayed_work;
DECLARE_PER_CPU(delayed_work, vmstat_work);
struct ctl_table;
int vmstat_refresh(ctl_table *table, int write, user_ptr<void> buffer, size_t *lenp, loff_t *ppos);
void drain_zone_pages(zone *z, per_cpu_pages *pcp);
void drain_pages_zone(unsigned cpu, zone *z);
void drain_pages(unsigned cpu);
int page_alloc_cpu_dead(unsigned cpu);
void prep_compound_page(page *p, unsigned order);
void free_compound_page(page *p);
void split_page(page *p, unsigned order);
void bad_page(page *p, const char *reason, unsigned long bad_flags);
void __free_pages_bootmem(page *p, unsigned long pfn, unsigned order);

page *__alloc_pages_nodemask(gfp_t gfp_mask, unsigned order, int preferred_nid, nodemask_t *nodemask);
inline page *__alloc_pages(gfp_t gfp, unsigned order, int nid) { return __alloc_pages_nodemask(gfp, order, nid, nullptr); }
page *alloc_pages_node(int nid, gfp_t gfp, unsigned order);
page *get_page_from_freelist(gfp_t gfp_mask, unsigned order, unsigned alloc_flags, const alloc_context *ac);
bool __zone_watermark_ok(zone *z, unsigned order, unsigned long mark, int classzone_idx,
			 unsigned alloc_flags, long free_pages);
bool zone_watermark_ok(zone *z, unsigned order, unsigned long mark, int classzone_idx, unsigned alloc_flags);
bool zone_watermark_ok_safe(zone *z, unsigned order, unsigned long mark, int classzone_idx);
int find_suitable_fallback(free_area *area, unsigned order, int migratetype, bool only_stealable, bool *can_steal);
bool can_steal_fallback(unsigned order, int start_mt);
int move_freepages_block(zone *z, page *p, int migratetype, int *num_movable);
bool unreserve_highatomic_pageblock(const alloc_context *ac, bool force);
bool gfp_pfmemalloc_allowed(gfp_t gfp);
unsigned gfp_to_alloc_flags(gfp_t gfp_mask);
void warn_alloc(gfp_t gfp_mask, nodemask_t *nodemask, const char *fmt, ...) __printf(3, 4);
struct ratelimit_state;
extern ratelimit_state nopage_rs, show_mem_rs;
void *alloc_pages_exact(size_t size, gfp_t gfp_mask);
void *alloc_pages_exact_nid(int nid, size_t size, gfp_t gfp_mask);
void free_pages_exact(void *virt, size_t size);

struct page_frag_cache {
	void *va;
	u16 offset;
	u16 size;
	unsigned pagecnt_bias;
	bool pfmemalloc;
};
void *page_frag_alloc(page_frag_cache *nc, unsigned fragsz, gfp_t gfp_mask);
void page_frag_free(void *addr);
void __page_frag_cache_drain(page *p, unsigned count);

// Zone and node set-up.
void free_area_init_nodes(unsigned long *max_zone_pfn);
void free_area_init_node(int nid, unsigned long *zones_size, unsigned long node_start_pfn,
			 unsigned long *zholes_size);
void get_pfn_range_for_nid(unsigned nid, unsigned long *start_pfn, unsigned long *end_pfn);
unsigned long absent_pages_in_range(unsigned long start_pfn, unsigned long end_pfn);
unsigned long __absent_pages_in_range(int nid, unsigned long start_pfn, unsigned long end_pfn);
unsigned long find_min_pfn_with_active_regions(void);
void memmap_init_zone(unsigned long size, int nid, unsigned long zone_idx, unsigned long start_pfn,
		      int context, void *altmap);
void reserve_bootmem_region(phys_addr_t start, phys_addr_t end);
int early_pfn_to_nid(unsigned long pfn);
int zone_batchsize(zone *z);
void pageset_init(per_cpu_pageset *p);
void pageset_set_high_and_batch(zone *z, per_cpu_pageset *p);
void setup_zone_pageset(zone *z);
void setup_per_cpu_pageset(void);
void zone_pcp_update(zone *z);
void page_alloc_init(void);
void page_alloc_init_late(void);
void setup_nr_node_ids(void);
void sparse_memory_present_with_active_regions(int nid);
void free_bootmem_with_active_regions(int nid, unsigned long max_low_pfn);
void mem_init_print_info(const char *str);
void set_zone_contiguous(zone *z);
void clear_zone_contiguous(zone *z);
void zero_resv_unavail(void);

// Zonelists and watermarks.
void build_all_zonelists(pglist_data *pgdat);
unsigned long nr_free_buffer_pages(void);
unsigned long nr_free_pagecache_pages(void);
void setup_per_zone_wmarks(void);
int init_per_zone_wmark_min(void);
void setup_per_zone_lowmem_reserve(void);
void calculate_totalreserve_pages(void);
void setup_min_unmapped_ratio(void);
void setup_min_slab_ratio(void);
long si_mem_available(void);
struct sysinfo;
void si_meminfo(sysinfo *val);
void si_meminfo_node(sysinfo *val, int nid);
void set_dma_reserve(unsigned long new_dma_reserve);
void free_area_init(unsigned long *zones_size);
unsigned long node_map_pfn_alignment(void);
void show_free_areas(unsigned filter, nodemask_t *nodemask);
void adjust_managed_page_count(page *p, long count);
unsigned long free_reserved_area(void *start, void *end, int poison, const char *s);
int numa_zonelist_order_handler(int write, const char *buffer, size_t length, char *out, size_t outlen);
int set_hashdist(char *str);

// Sections.
struct mem_section {
	unsigned long section_mem_map;
	unsigned long *pageblock_flags;
};
constexpr unsigned long SECTIONS_PER_ROOT = PAGE_SIZE / sizeof(mem_section);
constexpr unsigned long NR_SECTION_ROOTS = NR_MEM_SECTIONS / SECTIONS_PER_ROOT;
static_assert(SECTIONS_PER_ROOT == 256 && NR_SECTION_ROOTS == 2048);
extern mem_section **mem_section_roots;
extern int __highest_present_section_nr;
constexpr unsigned long SECTION_MARKED_PRESENT = 1ul << 0;
constexpr unsigned long SECTION_HAS_MEM_MAP = 1ul << 1;
constexpr unsigned long SECTION_IS_ONLINE = 1ul << 2;
constexpr unsigned long SECTION_MAP_MASK = ~7ul;
constexpr unsigned SECTION_NID_SHIFT = 3;
inline unsigned long pfn_to_section_nr(unsigned long pfn) { return pfn >> PFN_SECTION_SHIFT; }
inline unsigned long section_nr_to_pfn(unsigned long sec) { return sec << PFN_SECTION_SHIFT; }
inline mem_section *__nr_to_section(unsigned long nr)
{
	if (nr >= NR_MEM_SECTIONS || !mem_section_roots || !mem_section_roots[nr / SECTIONS_PER_ROOT])
		return nullptr;
	return &mem_section_roots[nr / SECTIONS_PER_ROOT][nr % SECTIONS_PER_ROOT];
}
inline mem_section *__pfn_to_section(unsigned long pfn) { return __nr_to_section(pfn_to_section_nr(pfn)); }
inline bool present_section(const mem_section *s) { return s && (s->section_mem_map & SECTION_MARKED_PRESENT); }
inline bool valid_section(const mem_section *s) { return s && (s->section_mem_map & SECTION_HAS_MEM_MAP); }
inline bool online_section(const mem_section *s) { return s && (s->section_mem_map & SECTION_IS_ONLINE); }
inline bool present_section_nr(unsigned long nr) { return present_section(__nr_to_section(nr)); }
bool pfn_valid(unsigned long pfn);

// The pageblock flags of a pfn whose section has a memory map (every page
// the allocator hands out): no range checks, for the order-0 free path.
inline unsigned long pfnblock_flags_fast(unsigned long pfn, unsigned long end_bitidx, unsigned long mask)
{
	unsigned long nr = pfn_to_section_nr(pfn);
	const unsigned long *bitmap = mem_section_roots[nr / SECTIONS_PER_ROOT][nr % SECTIONS_PER_ROOT].pageblock_flags;
	unsigned long bitidx = ((pfn & (PAGES_PER_SECTION - 1)) >> pageblock_order) * NR_PAGEBLOCK_BITS;
	unsigned long word = __atomic_load_n(&bitmap[bitidx / 64], __ATOMIC_RELAXED);
	bitidx = (bitidx & 63) + end_bitidx;
	return (word >> (63 - bitidx)) & mask;
}
inline int pfnblock_migratetype_fast(unsigned long pfn)
{
	return static_cast<int>(pfnblock_flags_fast(pfn, PB_migrate_end, MIGRATETYPE_MASK));
}

// One more event for a NUMA counter of the zone (zset: this CPU's pageset
// of it), by the holder of this CPU's page-list lock; the fold into the
// zone and global totals stays inline too, so that callers keep no
// registers across a call. The holder may be preempted by the periodic
// fold, which empties the differential by an exchange: the fold here takes
// the value by an exchange too, so neither counts it twice.
inline void inc_numa_state_fast(zone *z, per_cpu_pageset *zset, numa_stat_item item)
{
	u16 *diff = &zset->vm_numa_stat_diff[item];
#ifdef KORVA_HOST
	*diff = static_cast<u16>(*diff + 1);
	bool fold = *diff > 0xffff - 2;
#else
	// The add and the test on the word in place: two instructions.
	bool fold;
	asm("addw $1, %[d]\n\tcmpw %[max], %[d]" : [d] "+m"(*diff), "=@cca"(fold) : [max] "i"(0xffff - 2));
#endif
	if (unlikely(fold)) {
		u16 x = __atomic_exchange_n(diff, static_cast<u16>(0), __ATOMIC_RELAXED);
		atomic_long_add(x, &z->vm_numa_stat[item]);
		atomic_long_add(x, &vm_numa_stat[item]);
	}
}
void memory_present(int nid, unsigned long start, unsigned long end);
void sparse_init(void);
void mminit_validate_memmodel_limits(unsigned long *start_pfn, unsigned long *end_pfn);
unsigned long usemap_size(void);
unsigned long __section_nr(mem_section *ms);
unsigned long sparse_encode_mem_map(page *mem_map, unsigned long pnum);
page *sparse_decode_mem_map(unsigned long coded, unsigned long pnum);
void *sparse_buffer_alloc(unsigned long size);
void sparse_buffer_fini(void);
page *sparse_mem_map_populate(unsigned long pnum, int nid, void *altmap);
void online_mem_sections(unsigned long start_pfn, unsigned long end_pfn);
void offline_mem_sections(unsigned long start_pfn, unsigned long end_pfn);
// The architecture maps [start, end) of the memory map; 0 or -ENOMEM.
int vmemmap_populate(unsigned long start, unsigned long end, int node, void *altmap);

// NUMA node discovery and distances.
int __node_distance(int from, int to);
#define node_distance(a, b) __node_distance(a, b)

// A copy of len user bytes plus extra, allocated for caller: the copy or
// an error pointer.
void *memdup_user_caller(user_ptr<const void> src, size_t len, size_t extra, gfp_t gfp, unsigned long caller);

// Debug.
void __dump_page(page *p, const char *reason);
void dump_page(page *p, const char *reason);
extern int vm_committed_as_batch;
void mm_compute_batch(void);

// Interim neighbours: reclaim, compaction, out-of-memory.
unsigned long try_to_free_pages(zonelist *zl, int order, gfp_t gfp_mask, nodemask_t *nodemask);
unsigned long zone_reclaimable_pages(zone *z);
int node_reclaim(pglist_data *pgdat, gfp_t gfp_mask, unsigned order);
void wakeup_kswapd(zone *z, gfp_t gfp_flags, int order, int classzone_idx);
enum compact_priority : int {
	COMPACT_PRIO_SYNC_FULL,
	MIN_COMPACT_PRIORITY = COMPACT_PRIO_SYNC_FULL,
	COMPACT_PRIO_SYNC_LIGHT,
	MIN_COMPACT_COSTLY_PRIORITY = COMPACT_PRIO_SYNC_LIGHT,
	DEF_COMPACT_PRIORITY = COMPACT_PRIO_SYNC_LIGHT,
	COMPACT_PRIO_ASYNC,
	INIT_COMPACT_PRIORITY = COMPACT_PRIO_ASYNC
};
enum compact_result : int {
	COMPACT_NOT_SUITABLE_ZONE, COMPACT_SKIPPED, COMPACT_DEFERRED, COMPACT_INACTIVE = COMPACT_DEFERRED,
	COMPACT_NO_SUITABLE_PAGE,
	COMPACT_CONTINUE, COMPACT_COMPLETE, COMPACT_PARTIAL_SKIPPED, COMPACT_CONTENDED, COMPACT_SUCCESS,
};
compact_result try_to_compact_pages(gfp_t gfp_mask, unsigned order, unsigned alloc_flags,
				    const alloc_context *ac, compact_priority prio);
bool compaction_zonelist_suitable(alloc_context *ac, int order, int alloc_flags);
bool out_of_memory_interim(void);
struct mutex;
struct task_struct;
extern mutex oom_lock;
bool tsk_is_oom_victim(task_struct *t);
void mark_oom_victim(task_struct *t);
constexpr int BLK_RW_ASYNC = 0;
long congestion_wait(int sync, long timeout);
// Sleeps one tick, uninterruptibly: the slow path's back-off.
void alloc_backoff_tick(void);
bool node_dirty_ok(pglist_data *pgdat);
extern int vm_dirty_ratio;
// Cpusets: none is ever created, so the switch stays off and every node is
// allowed.
inline bool cpusets_enabled(void) { return false; }
inline bool __cpuset_node_allowed(int, gfp_t) { return true; }
inline unsigned read_mems_allowed_begin(void) { return 0; }
inline bool read_mems_allowed_retry(unsigned) { return false; }
inline bool cpuset_nodemask_valid_mems_allowed(nodemask_t *) { return true; }
void cpuset_print_current_mems_allowed(void);
// INTERIM (docs/interim.md): the memory-policy entry, with the default
// (local) policy until NUMA policies exist.
inline page *alloc_pages_current(gfp_t gfp, unsigned order) { return alloc_pages(gfp, order); }

// Host and test support: rebuild the allocator over a fresh layout.
void memblock_reset_for_test(void);
void page_alloc_reset_for_test(void);
