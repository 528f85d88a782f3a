#pragma once
// Memory counters: per-CPU differentials folded into zone, node and global
// totals when they pass a per-CPU threshold, and per-CPU event counts.
#include <korva/mmzone.h>

enum vm_event_item : int {
	PGPGIN, PGPGOUT, PSWPIN, PSWPOUT,
	PGALLOC_DMA32, PGALLOC_NORMAL, PGALLOC_MOVABLE,
	ALLOCSTALL_DMA32, ALLOCSTALL_NORMAL, ALLOCSTALL_MOVABLE,
	PGSCAN_SKIP_DMA32, PGSCAN_SKIP_NORMAL, PGSCAN_SKIP_MOVABLE,
	PGFREE, PGACTIVATE, PGDEACTIVATE, PGLAZYFREE, PGFAULT, PGMAJFAULT, PGLAZYFREED, PGREFILL,
	PGSTEAL_KSWAPD, PGSTEAL_DIRECT, PGSCAN_KSWAPD, PGSCAN_DIRECT, PGSCAN_DIRECT_THROTTLE,
	PGSCAN_ZONE_RECLAIM_FAILED, PGINODESTEAL, SLABS_SCANNED, KSWAPD_INODESTEAL,
	KSWAPD_LOW_WMARK_HIT_QUICKLY, KSWAPD_HIGH_WMARK_HIT_QUICKLY, PAGEOUTRUN, PGROTATED,
	DROP_PAGECACHE, DROP_SLAB, OOM_KILL, PGMIGRATE_SUCCESS, PGMIGRATE_FAIL,
	COMPACTMIGRATE_SCANNED, COMPACTFREE_SCANNED, COMPACTISOLATED, COMPACTSTALL, COMPACTFAIL,
	COMPACTSUCCESS, KCOMPACTD_WAKE, KCOMPACTD_MIGRATE_SCANNED, KCOMPACTD_FREE_SCANNED,
	HTLB_BUDDY_PGALLOC, HTLB_BUDDY_PGALLOC_FAIL, UNEVICTABLE_PGCULLED, UNEVICTABLE_PGSCANNED,
	UNEVICTABLE_PGRESCUED, UNEVICTABLE_PGMLOCKED, UNEVICTABLE_PGMUNLOCKED,
	UNEVICTABLE_PGCLEARED, UNEVICTABLE_PGSTRANDED, SWAP_RA, SWAP_RA_HIT,
	NR_VM_EVENT_ITEMS,
};
static_assert(NR_VM_EVENT_ITEMS == 59);
enum writeback_stat_item : int { NR_DIRTY_THRESHOLD, NR_DIRTY_BG_THRESHOLD, NR_VM_WRITEBACK_STAT_ITEMS };
extern const char *const vmstat_text[];
constexpr int NR_VMSTAT_TEXT = int(NR_VM_ZONE_STAT_ITEMS) + int(NR_VM_NUMA_STAT_ITEMS) +
			       int(NR_VM_NODE_STAT_ITEMS) + int(NR_VM_WRITEBACK_STAT_ITEMS) +
			       int(NR_VM_EVENT_ITEMS);
static_assert(NR_VMSTAT_TEXT == 107);

struct vm_event_state {
	unsigned long event[NR_VM_EVENT_ITEMS];
};
DECLARE_PER_CPU(vm_event_state, vm_event_states);

extern atomic_long_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
extern atomic_long_t vm_numa_stat[NR_VM_NUMA_STAT_ITEMS];
extern atomic_long_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];
// On unless the numa_stat setting switches the NUMA counters off.
struct static_key_true;
extern static_key_true vm_numa_stat_key;

inline void __count_vm_events(vm_event_item item, long delta) { this_cpu_add(vm_event_states.event[item], delta); }
inline void count_vm_events(vm_event_item item, long delta) { __count_vm_events(item, delta); }
inline void __count_vm_event(vm_event_item item) { __count_vm_events(item, 1); }
inline void count_vm_event(vm_event_item item) { __count_vm_events(item, 1); }
void all_vm_events(unsigned long *ret);
void sum_vm_events(unsigned long *ret);
void vm_events_fold_cpu(int cpu);

void __mod_zone_page_state(zone *z, zone_stat_item item, long delta);
void mod_zone_page_state(zone *z, zone_stat_item item, long delta);
void __inc_zone_state(zone *z, zone_stat_item item);
void __dec_zone_state(zone *z, zone_stat_item item);
void __inc_zone_page_state(page *p, zone_stat_item item);
void __dec_zone_page_state(page *p, zone_stat_item item);
void inc_zone_page_state(page *p, zone_stat_item item);
void dec_zone_page_state(page *p, zone_stat_item item);
void __mod_node_page_state(pglist_data *pgdat, node_stat_item item, long delta);
void mod_node_page_state(pglist_data *pgdat, node_stat_item item, long delta);
void __inc_node_state(pglist_data *pgdat, node_stat_item item);
void __dec_node_state(pglist_data *pgdat, node_stat_item item);
void inc_node_state(pglist_data *pgdat, node_stat_item item);
void __inc_node_page_state(page *p, node_stat_item item);
void __dec_node_page_state(page *p, node_stat_item item);
void inc_node_page_state(page *p, node_stat_item item);
void dec_node_page_state(page *p, node_stat_item item);
void __inc_numa_state(zone *z, numa_stat_item item);

inline unsigned long clamp_nonneg(long x) { return x < 0 ? 0 : static_cast<unsigned long>(x); }
// Totals are read as single relaxed loads: they change only by atomic adds.
inline long stat_read(const atomic_long_t *v) { return __atomic_load_n(&v->counter, __ATOMIC_RELAXED); }
inline unsigned long global_zone_page_state(zone_stat_item item) { return clamp_nonneg(stat_read(&vm_zone_stat[item])); }
inline unsigned long global_node_page_state(node_stat_item item) { return clamp_nonneg(stat_read(&vm_node_stat[item])); }
inline unsigned long global_numa_state(numa_stat_item item) { return static_cast<unsigned long>(stat_read(&vm_numa_stat[item])); }
inline unsigned long zone_page_state(zone *z, zone_stat_item item) { return clamp_nonneg(stat_read(&z->vm_stat[item])); }
inline unsigned long node_page_state(pglist_data *p, node_stat_item item) { return clamp_nonneg(stat_read(&p->vm_stat[item])); }
unsigned long zone_page_state_snapshot(zone *z, zone_stat_item item);
unsigned long zone_numa_state_snapshot(zone *z, numa_stat_item item);
unsigned long sum_zone_node_page_state(int node, zone_stat_item item);
unsigned long sum_zone_numa_state(int node, numa_stat_item item);

int fold_diff(int *zone_diff, int *numa_diff, int *node_diff);
int refresh_cpu_vm_stats(bool do_pagesets);
void cpu_vm_stats_fold(int cpu);
void drain_zonestat(zone *z, per_cpu_pageset *pset);
int calculate_normal_threshold(zone *z);
int calculate_pressure_threshold(zone *z);
void refresh_zone_stat_thresholds(void);
void set_pgdat_percpu_threshold(pglist_data *pgdat, int (*calculate)(zone *));
bool need_update(int cpu);
int sysctl_vm_numa_stat_handler(int write, int value);
// Called by a CPU about to stop its tick.
void quiet_vmstat(void);
struct work_struct;
void refresh_vm_stats(work_struct *work);
extern int sysctl_stat_interval;
