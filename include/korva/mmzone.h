#pragma once
// Zones, nodes, free lists, per-CPU page lists, migrate types, pageblock
// flags and zonelists: the records through which the page allocator sees
// physical memory.
#include <korva/atomic.h>
#include <korva/bitops.h>
#include <korva/gfp.h>
#include <korva/list.h>
#include <korva/mm_types.h>
#include <korva/nodemask.h>
#include <korva/percpu.h>
#include <korva/spinlock.h>
#include <korva/wait.h>

// Page flags.
enum pageflags : unsigned {
	PG_locked = 0,
	PG_error = 1,
	PG_referenced = 2,
	PG_uptodate = 3,
	PG_dirty = 4,
	PG_lru = 5,
	PG_active = 6,
	PG_waiters = 7,
	PG_slab = 8,
	PG_owner_priv_1 = 9,
	PG_arch_1 = 10,
	PG_reserved = 11,
	PG_private = 12,
	PG_private_2 = 13,
	PG_writeback = 14,
	PG_head = 15,
	PG_mappedtodisk = 16,
	PG_reclaim = 17,
	PG_swapbacked = 18,
	PG_unevictable = 19,
	PG_mlocked = 20,
	PG_uncached = 21,
	PG_hwpoison = 22,
	__NR_PAGEFLAGS = 23,
	PG_checked = PG_owner_priv_1,
	PG_swapcache = PG_owner_priv_1,
	PG_pinned = PG_owner_priv_1,
	PG_foreign = PG_owner_priv_1,
	PG_savepinned = PG_dirty,
	PG_slob_free = PG_private,
	PG_fscache = PG_private_2,
	PG_double_map = PG_private_2,
	PG_isolated = PG_reclaim,
};

constexpr unsigned long PAGE_FLAGS_CHECK_AT_FREE =
	1ul << PG_lru | 1ul << PG_locked | 1ul << PG_private | 1ul << PG_private_2 |
	1ul << PG_writeback | 1ul << PG_reserved | 1ul << PG_slab | 1ul << PG_active |
	1ul << PG_unevictable | 1ul << PG_mlocked;
constexpr unsigned long PAGE_FLAGS_CHECK_AT_PREP = (1ul << PG_hwpoison) - 1;
static_assert(PAGE_FLAGS_CHECK_AT_FREE == 0x187961 && PAGE_FLAGS_CHECK_AT_PREP == 0x3fffff);

// The flags word: page flags low, zone index in bits 52-53, node in 54-63.
constexpr unsigned ZONES_PGSHIFT = 52;
constexpr unsigned NODES_PGSHIFT = 54;
constexpr unsigned NODES_SHIFT = 10;

inline bool page_flag_test(const page *p, unsigned bit) { return (__atomic_load_n(&p->flags, __ATOMIC_RELAXED) >> bit) & 1; }
inline void __page_flag_set(page *p, unsigned bit) { p->flags |= 1ul << bit; }
inline void __page_flag_clear(page *p, unsigned bit) { p->flags &= ~(1ul << bit); }
inline void page_flag_set(page *p, unsigned bit) { __atomic_fetch_or(&p->flags, 1ul << bit, __ATOMIC_SEQ_CST); }
inline void page_flag_clear(page *p, unsigned bit) { __atomic_fetch_and(&p->flags, ~(1ul << bit), __ATOMIC_SEQ_CST); }
// The owner of a page changes its flags while the buddy allocator may read
// the (fixed) zone and node bits of the same word: single-copy stores.
inline void page_flags_clear_owned(page *p, unsigned long mask)
{
	__atomic_store_n(&p->flags, __atomic_load_n(&p->flags, __ATOMIC_RELAXED) & ~mask, __ATOMIC_RELAXED);
}
inline void page_flags_set_owned(page *p, unsigned long mask)
{
	__atomic_store_n(&p->flags, __atomic_load_n(&p->flags, __ATOMIC_RELAXED) | mask, __ATOMIC_RELAXED);
}
inline bool PageReserved(const page *p) { return page_flag_test(p, PG_reserved); }
inline void SetPageReserved(page *p) { __page_flag_set(p, PG_reserved); }
inline void __ClearPageReserved(page *p) { __page_flag_clear(p, PG_reserved); }
inline bool PageHead(const page *p) { return page_flag_test(p, PG_head); }
inline bool PageCompound(const page *p) { return PageHead(p) || PageTail(p); }
inline bool PageLRU(const page *p) { return page_flag_test(p, PG_lru); }
inline bool PageSlab(const page *p) { return page_flag_test(p, PG_slab); }
inline bool PageHWPoison(const page *p) { return page_flag_test(p, PG_hwpoison); }

// Typed pages: top four bits set and one type bit cleared.
constexpr unsigned PAGE_TYPE_BASE = 0xf0000000;
constexpr unsigned PG_buddy = 0x00000080;
constexpr unsigned PG_kmemcg = 0x00000200;
inline bool PageBuddy(const page *p)
{
	return (READ_ONCE(p->page_type) & (PAGE_TYPE_BASE | PG_buddy)) == PAGE_TYPE_BASE;
}
inline void __SetPageBuddy(page *p) { p->page_type &= ~PG_buddy; }
inline void __ClearPageBuddy(page *p) { p->page_type |= PG_buddy; }
inline bool PageKmemcg(const page *p)
{
	return (p->page_type & (PAGE_TYPE_BASE | PG_kmemcg)) == PAGE_TYPE_BASE;
}

// Compound destructors.
enum compound_dtor_id : u8 { NULL_COMPOUND_DTOR, COMPOUND_PAGE_DTOR, HUGETLB_PAGE_DTOR, NR_COMPOUND_DTORS };
constexpr unsigned long TAIL_MAPPING = 0xdead000000000400ul;
inline unsigned compound_order(const page *p)
{
	return PageHead(p) ? p[1].compound_order : 0;
}

// Migrate types.
enum migratetype : int {
	MIGRATE_UNMOVABLE,
	MIGRATE_MOVABLE,
	MIGRATE_RECLAIMABLE,
	MIGRATE_PCPTYPES,
	MIGRATE_HIGHATOMIC = MIGRATE_PCPTYPES,
	MIGRATE_ISOLATE,
	MIGRATE_TYPES,
};
extern const char *const migratetype_names[MIGRATE_TYPES];

constexpr unsigned MAX_ORDER = 11;
constexpr unsigned pageblock_order = 9;
constexpr unsigned long pageblock_nr_pages = 1ul << pageblock_order;

enum pageblock_bits : unsigned {
	PB_migrate,
	PB_migrate_end = PB_migrate + 3 - 1,
	PB_migrate_skip,
	NR_PAGEBLOCK_BITS,
};
constexpr unsigned long MIGRATETYPE_MASK = 7;

// Memory sections.
constexpr unsigned SECTION_SIZE_BITS = 27;
constexpr unsigned PFN_SECTION_SHIFT = SECTION_SIZE_BITS - PAGE_SHIFT;
constexpr unsigned long PAGES_PER_SECTION = 1ul << PFN_SECTION_SHIFT;
constexpr unsigned long PAGE_SECTION_MASK = ~(PAGES_PER_SECTION - 1);
constexpr unsigned SECTIONS_SHIFT = 46 - SECTION_SIZE_BITS;
constexpr unsigned long NR_MEM_SECTIONS = 1ul << SECTIONS_SHIFT;

struct free_area {
	list_head free_list[MIGRATE_TYPES];
	unsigned long nr_free;
};

struct per_cpu_pages {
	int count;
	int high;
	int batch;
	list_head lists[MIGRATE_PCPTYPES];
};

// Counter enumerations.
enum zone_stat_item : int {
	NR_FREE_PAGES,
	NR_ZONE_LRU_BASE,
	NR_ZONE_INACTIVE_ANON = NR_ZONE_LRU_BASE,
	NR_ZONE_ACTIVE_ANON,
	NR_ZONE_INACTIVE_FILE,
	NR_ZONE_ACTIVE_FILE,
	NR_ZONE_UNEVICTABLE,
	NR_ZONE_WRITE_PENDING,
	NR_MLOCK,
	NR_PAGETABLE,
	NR_KERNEL_STACK_KB,
	NR_BOUNCE,
	NR_FREE_CMA_PAGES,
	NR_VM_ZONE_STAT_ITEMS,
};
enum numa_stat_item : int {
	NUMA_HIT,
	NUMA_MISS,
	NUMA_FOREIGN,
	NUMA_INTERLEAVE_HIT,
	NUMA_LOCAL,
	NUMA_OTHER,
	NR_VM_NUMA_STAT_ITEMS,
};
enum node_stat_item : int {
	NR_LRU_BASE,
	NR_INACTIVE_ANON = NR_LRU_BASE,
	NR_ACTIVE_ANON,
	NR_INACTIVE_FILE,
	NR_ACTIVE_FILE,
	NR_UNEVICTABLE,
	NR_SLAB_RECLAIMABLE,
	NR_SLAB_UNRECLAIMABLE,
	NR_ISOLATED_ANON,
	NR_ISOLATED_FILE,
	WORKINGSET_REFAULT,
	WORKINGSET_ACTIVATE,
	WORKINGSET_NODERECLAIM,
	NR_ANON_MAPPED,
	NR_FILE_MAPPED,
	NR_FILE_PAGES,
	NR_FILE_DIRTY,
	NR_WRITEBACK,
	NR_WRITEBACK_TEMP,
	NR_SHMEM,
	NR_SHMEM_THPS,
	NR_SHMEM_PMDMAPPED,
	NR_ANON_THPS,
	NR_UNSTABLE_NFS,
	NR_VMSCAN_WRITE,
	NR_VMSCAN_IMMEDIATE,
	NR_DIRTIED,
	NR_WRITTEN,
	NR_INDIRECTLY_RECLAIMABLE_BYTES,
	NR_VM_NODE_STAT_ITEMS,
};

struct per_cpu_pageset {
	per_cpu_pages pcp;
	s8 expire;
	u16 vm_numa_stat_diff[NR_VM_NUMA_STAT_ITEMS];
	s8 stat_threshold;
	s8 vm_stat_diff[NR_VM_ZONE_STAT_ITEMS];
};

struct per_cpu_nodestat {
	s8 stat_threshold;
	s8 vm_node_stat_diff[NR_VM_NODE_STAT_ITEMS];
};

enum zone_type : int {
	ZONE_DMA32,
	ZONE_NORMAL,
	ZONE_MOVABLE,
	ZONE_DEVICE,
	__MAX_NR_ZONES,
};
constexpr int MAX_NR_ZONES = __MAX_NR_ZONES;
extern const char *const zone_names[MAX_NR_ZONES];

enum zone_watermarks : int { WMARK_MIN, WMARK_LOW, WMARK_HIGH, NR_WMARK };

struct pglist_data;

struct alignas(64) zone {
	unsigned long watermark[NR_WMARK];
	unsigned long nr_reserved_highatomic;
	long lowmem_reserve[MAX_NR_ZONES];
	int node;
	pglist_data *zone_pgdat;
	per_cpu_pageset *pageset; // per-CPU pointer
	unsigned long zone_start_pfn;
	unsigned long managed_pages;
	unsigned long spanned_pages;
	unsigned long present_pages;
	const char *name;
	unsigned long nr_isolate_pageblock;
	unsigned span_seqlock;
	int initialized;
	alignas(64) struct free_area free_area[MAX_ORDER];
	unsigned long flags;
	// Sleeps and inherits priority: never taken with interrupts off or
	// from a hard interrupt.
	spinlock_t lock;
	alignas(64) unsigned long percpu_drift_mark;
	unsigned long compact_cached_free_pfn;
	unsigned long compact_cached_migrate_pfn[2];
	unsigned compact_considered;
	unsigned compact_defer_shift;
	int compact_order_failed;
	bool compact_blockskip_flush;
	bool contiguous;
	alignas(64) atomic_long_t vm_stat[NR_VM_ZONE_STAT_ITEMS];
	atomic_long_t vm_numa_stat[NR_VM_NUMA_STAT_ITEMS];
};

inline unsigned long zone_end_pfn(const zone *z) { return z->zone_start_pfn + z->spanned_pages; }
inline bool zone_spans_pfn(const zone *z, unsigned long pfn)
{
	return z->zone_start_pfn <= pfn && pfn < zone_end_pfn(z);
}
inline bool populated_zone(const zone *z) { return z->present_pages != 0; }
inline bool managed_zone(const zone *z) { return z->managed_pages != 0; }
inline unsigned long min_wmark_pages(const zone *z) { return z->watermark[WMARK_MIN]; }
inline unsigned long low_wmark_pages(const zone *z) { return z->watermark[WMARK_LOW]; }
inline unsigned long high_wmark_pages(const zone *z) { return z->watermark[WMARK_HIGH]; }

struct zoneref {
	zone *zone_;
	int zone_idx;
};
constexpr unsigned MAX_ZONES_PER_ZONELIST = MAX_NUMNODES * MAX_NR_ZONES;
struct zonelist {
	zoneref _zonerefs[MAX_ZONES_PER_ZONELIST + 1];
};
enum { ZONELIST_FALLBACK, ZONELIST_NOFALLBACK, MAX_ZONELISTS };

struct lruvec {
	list_head lists[5];
	unsigned long recent_rotated[2];
	unsigned long recent_scanned[2];
	atomic_long_t inactive_age;
	unsigned long refaults;
	pglist_data *pgdat;
};

struct pglist_data {
	zone node_zones[MAX_NR_ZONES];
	zonelist node_zonelists[MAX_ZONELISTS];
	int nr_zones;
	spinlock_t node_size_lock;
	unsigned long node_start_pfn;
	unsigned long node_present_pages;
	unsigned long node_spanned_pages;
	int node_id;
	// Where the reclaim thread and the tasks throttled for reserves wait
	// (reclaim), and the compaction thread.
	wait_queue_head kswapd_wait;
	wait_queue_head pfmemalloc_wait;
	int kswapd_order;
	int kswapd_classzone_idx;
	int kswapd_failures;
	int kcompactd_max_order;
	int kcompactd_classzone_idx;
	wait_queue_head kcompactd_wait;
	unsigned long totalreserve_pages;
	unsigned long min_unmapped_pages;
	unsigned long min_slab_pages;
	alignas(64) spinlock_t lru_lock;
	lruvec lruvec_;
	unsigned long flags;
	alignas(64) per_cpu_nodestat *per_cpu_nodestats; // per-CPU pointer
	atomic_long_t vm_stat[NR_VM_NODE_STAT_ITEMS];
};
using pg_data_t = pglist_data;

extern pglist_data *node_data[MAX_NUMNODES];
#define NODE_DATA(nid) (node_data[(nid)])

inline unsigned long pgdat_end_pfn(const pglist_data *p) { return p->node_start_pfn + p->node_spanned_pages; }
inline int zone_idx(const zone *z) { return static_cast<int>(z - z->zone_pgdat->node_zones); }
inline int zone_to_nid(const zone *z) { return z->node; }

inline int page_zonenum(const page *p) { return (p->flags >> ZONES_PGSHIFT) & 3; }
inline int page_to_nid(const page *p) { return static_cast<int>(p->flags >> NODES_PGSHIFT); }
inline unsigned long page_zone_id(const page *p) { return __atomic_load_n(&p->flags, __ATOMIC_RELAXED) >> ZONES_PGSHIFT; }
inline zone *page_zone(const page *p) { return &NODE_DATA(page_to_nid(p))->node_zones[page_zonenum(p)]; }
inline pglist_data *page_pgdat(const page *p) { return NODE_DATA(page_to_nid(p)); }
inline void set_page_links(page *p, int zone_idx, int nid)
{
	p->flags = (p->flags & ((1ul << ZONES_PGSHIFT) - 1)) |
		   static_cast<unsigned long>(zone_idx) << ZONES_PGSHIFT |
		   static_cast<unsigned long>(nid) << NODES_PGSHIFT;
}

// Node states.
enum node_states : int {
	N_POSSIBLE,
	N_ONLINE,
	N_NORMAL_MEMORY,
	N_HIGH_MEMORY = N_NORMAL_MEMORY,
	N_MEMORY,
	N_CPU,
	NR_NODE_STATES,
};
extern nodemask_t node_states[NR_NODE_STATES];
extern int nr_node_ids;
extern int nr_online_nodes;
inline bool node_state(int node, enum node_states s) { return test_bit(node, node_states[s].bits); }
void node_set_state(int node, enum node_states s);
void node_clear_state(int node, enum node_states s);
inline bool node_online(int nid) { return node_state(nid, N_ONLINE); }
void node_set_online(int nid);
void node_set_offline(int nid);
#define for_each_node_state(n, s)                                                                \
	for ((n) = static_cast<int>(first_node(node_states[s])); (n) < static_cast<int>(MAX_NUMNODES); \
	     (n) = static_cast<int>(next_node((n), node_states[s])))
#define for_each_online_node(n) for_each_node_state(n, N_ONLINE)
#define for_each_node(n) for_each_node_state(n, N_POSSIBLE)
int numa_node_id(void);

// Walks.
pglist_data *first_online_pgdat(void);
pglist_data *next_online_pgdat(pglist_data *pgdat);
zone *next_zone(zone *z);
#define for_each_online_pgdat(pgdat)                                                             \
	for (pglist_data *pgdat = first_online_pgdat(); pgdat; pgdat = next_online_pgdat(pgdat))
zone *first_zone(void);
#define for_each_zone(z) for (zone *z = first_zone(); z; z = next_zone(z))
#define for_each_populated_zone(z)                                                               \
	for (zone *z = first_zone(); z; z = next_zone(z))                                        \
		if (!populated_zone(z)) {                                                        \
		} else

zoneref *__next_zones_zonelist(zoneref *z, int highest_zoneidx, const nodemask_t *nodes);
inline zoneref *next_zones_zonelist(zoneref *z, int highest_zoneidx, const nodemask_t *nodes)
{
	if (!nodes && z->zone_idx <= highest_zoneidx)
		return z;
	return __next_zones_zonelist(z, highest_zoneidx, nodes);
}
inline zoneref *first_zones_zonelist(zonelist *zl, int highest_zoneidx, const nodemask_t *nodes)
{
	return next_zones_zonelist(zl->_zonerefs, highest_zoneidx, nodes);
}
#define for_each_zone_zonelist_nodemask(zn, zr_, zlist, highidx, nodemask)                       \
	for (zr_ = first_zones_zonelist(zlist, highidx, nodemask), zn = zr_->zone_; zn;           \
	     zr_ = next_zones_zonelist(++zr_, highidx, nodemask), zn = zr_->zone_)
inline zonelist *node_zonelist(int nid, gfp_t flags)
{
	return &NODE_DATA(nid)->node_zonelists[(flags & __GFP_THISNODE) ? ZONELIST_NOFALLBACK
									: ZONELIST_FALLBACK];
}
void lruvec_init(lruvec *l);

// Pageblock flags.
unsigned long get_pfnblock_flags_mask(const page *p, unsigned long pfn, unsigned long end_bitidx,
				      unsigned long mask);
void set_pfnblock_flags_mask(page *p, unsigned long flags, unsigned long pfn,
			     unsigned long end_bitidx, unsigned long mask);
inline int get_pfnblock_migratetype(const page *p, unsigned long pfn)
{
	return static_cast<int>(get_pfnblock_flags_mask(p, pfn, PB_migrate_end, MIGRATETYPE_MASK));
}
inline int get_pageblock_migratetype(const page *p)
{
	return get_pfnblock_migratetype(p, page_to_pfn(p));
}
void set_pageblock_migratetype(page *p, int migratetype);
page *__pageblock_pfn_to_page(unsigned long start_pfn, unsigned long end_pfn, zone *z);

// The allocation context.
struct alloc_context {
	zonelist *zonelist_;
	nodemask_t *nodemask;
	zoneref *preferred_zoneref;
	int migratetype;
	int high_zoneidx;
	bool spread_dirty_pages;
};

// Allocation flags used inside the allocator.
constexpr unsigned ALLOCF_WMARK_MIN = WMARK_MIN;
constexpr unsigned ALLOCF_WMARK_LOW = WMARK_LOW;
constexpr unsigned ALLOCF_WMARK_HIGH = WMARK_HIGH;
constexpr unsigned ALLOCF_WMARK_MASK = 0x03;
constexpr unsigned ALLOCF_NO_WMARKS = 0x04;
constexpr unsigned ALLOCF_OOM_RESERVE = 0x08;
constexpr unsigned ALLOCF_ATOMIC_RESERVE = 0x10;
constexpr unsigned ALLOCF_HIGH_PRIORITY = 0x20;
constexpr unsigned ALLOCF_CPUSET = 0x40;
static_assert(ALLOCF_HIGH_PRIORITY == __GFP_HIGH);

// Orders.
constexpr int get_order(unsigned long size)
{
	return fls64((size - 1) >> PAGE_SHIFT);
}

// The memory summary: free areas, then RAM, reserved and poisoned pages.
void show_mem(unsigned int filter, nodemask_t *nodemask);
