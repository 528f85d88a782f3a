// Memory counters. An update touches only the updating CPU's small signed
// differential; it reaches the zone (or node) total and then the global
// total when it passes the CPU's threshold, or when a fold collects it.
//
// INTERIM (docs/interim.md): no sysctl files until sysctl tables exist.
#include <korva/cpumask.h>
#include <korva/jump_label.h>
#include <korva/kernel.h>
#include <korva/mutex.h>
#include <korva/percpu.h>
#include <korva/preempt.h>
#include <korva/printk.h>
#include <korva/vmstat.h>
#include "internal.h"

atomic_long_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
atomic_long_t vm_numa_stat[NR_VM_NUMA_STAT_ITEMS];
atomic_long_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];
DEFINE_STATIC_KEY_TRUE(vm_numa_stat_key);
int sysctl_vm_numa_stat = 1;
DEFINE_PER_CPU(vm_event_state, vm_event_states);

const char *const vmstat_text[] = {
	"nr_free_pages", "nr_zone_inactive_anon", "nr_zone_active_anon", "nr_zone_inactive_file",
	"nr_zone_active_file", "nr_zone_unevictable", "nr_zone_write_pending", "nr_mlock",
	"nr_page_table_pages", "nr_kernel_stack", "nr_bounce", "nr_free_cma",
	"numa_hit", "numa_miss", "numa_foreign", "numa_interleave", "numa_local", "numa_other",
	"nr_inactive_anon", "nr_active_anon", "nr_inactive_file", "nr_active_file",
	"nr_unevictable", "nr_slab_reclaimable", "nr_slab_unreclaimable", "nr_isolated_anon",
	"nr_isolated_file", "workingset_refault", "workingset_activate", "workingset_nodereclaim",
	"nr_anon_pages", "nr_mapped", "nr_file_pages", "nr_dirty", "nr_writeback",
	"nr_writeback_temp", "nr_shmem", "nr_shmem_hugepages", "nr_shmem_pmdmapped",
	"nr_anon_transparent_hugepages", "nr_unstable", "nr_vmscan_write",
	"nr_vmscan_immediate_reclaim", "nr_dirtied", "nr_written", "",
	"nr_dirty_threshold", "nr_dirty_background_threshold",
	"pgpgin", "pgpgout", "pswpin", "pswpout", "pgalloc_dma32", "pgalloc_normal",
	"pgalloc_movable", "allocstall_dma32", "allocstall_normal", "allocstall_movable",
	"pgskip_dma32", "pgskip_normal", "pgskip_movable", "pgfree", "pgactivate", "pgdeactivate",
	"pglazyfree", "pgfault", "pgmajfault", "pglazyfreed", "pgrefill", "pgsteal_kswapd",
	"pgsteal_direct", "pgscan_kswapd", "pgscan_direct", "pgscan_direct_throttle",
	"zone_reclaim_failed", "pginodesteal", "slabs_scanned", "kswapd_inodesteal",
	"kswapd_low_wmark_hit_quickly", "kswapd_high_wmark_hit_quickly", "pageoutrun", "pgrotated",
	"drop_pagecache", "drop_slab", "oom_kill", "pgmigrate_success", "pgmigrate_fail",
	"compact_migrate_scanned", "compact_free_scanned", "compact_isolated", "compact_stall",
	"compact_fail", "compact_success", "compact_daemon_wake", "compact_daemon_migrate_scanned",
	"compact_daemon_free_scanned", "htlb_buddy_alloc_success", "htlb_buddy_alloc_fail",
	"unevictable_pgs_culled", "unevictable_pgs_scanned", "unevictable_pgs_rescued",
	"unevictable_pgs_mlocked", "unevictable_pgs_munlocked", "unevictable_pgs_cleared",
	"unevictable_pgs_stranded", "swap_ra", "swap_ra_hit",
};
static_assert(sizeof(vmstat_text) / sizeof(vmstat_text[0]) == NR_VMSTAT_TEXT);

namespace {
void zone_fold(zone *z, zone_stat_item item, long x)
{
	atomic_long_add(x, &z->vm_stat[item]);
	atomic_long_add(x, &vm_zone_stat[item]);
}
void node_fold(pglist_data *p, node_stat_item item, long x)
{
	atomic_long_add(x, &p->vm_stat[item]);
	atomic_long_add(x, &vm_node_stat[item]);
}

// The per-CPU differential and threshold of one counter: the double
// underscore forms and the interrupt-safe forms share the arithmetic.
void mod_diff(s8 *diff, s8 threshold, long delta, auto fold)
{
	preempt_guard g;
	long x = *diff + delta;
	if (x > threshold || x < -threshold) {
		fold(x);
		x = 0;
	}
	*diff = static_cast<s8>(x);
}
void step_diff(s8 *diff, s8 threshold, int dir, auto fold)
{
	preempt_guard g;
	long v = *diff + dir;
	long t = threshold;
	if ((dir > 0 && v > t) || (dir < 0 && v < -t)) {
		long overstep = t >> 1;
		fold(v + dir * overstep);
		*diff = static_cast<s8>(-dir * overstep);
	} else {
		*diff = static_cast<s8>(v);
	}
}
// Compare-and-exchange loop: an interrupting update makes the exchange fail.
void cmpxchg_diff(s8 *diff, const s8 *threshold, long delta, int mode, auto fold)
{
	long z;
	s8 o, n;
	do {
		z = 0;
		long t = READ_ONCE(*threshold);
		o = READ_ONCE(*diff);
		long nv = o + delta;
		if (nv > t || nv < -t) {
			long os = mode * (t >> 1);
			z = nv + os;
			nv = -os;
		}
		n = static_cast<s8>(nv);
	} while (!__atomic_compare_exchange_n(diff, &o, n, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
	if (z)
		fold(z);
}
per_cpu_pageset *my_pageset(zone *z) { return this_cpu_ptr(z->pageset); }
per_cpu_nodestat *my_nodestat(pglist_data *p) { return this_cpu_ptr(p->per_cpu_nodestats); }
} // namespace

void __mod_zone_page_state(zone *z, zone_stat_item item, long delta)
{
	per_cpu_pageset *p = my_pageset(z);
	mod_diff(&p->vm_stat_diff[item], p->stat_threshold, delta, [&](long x) { zone_fold(z, item, x); });
}
void mod_zone_page_state(zone *z, zone_stat_item item, long delta)
{
	per_cpu_pageset *p = my_pageset(z);
	cmpxchg_diff(&p->vm_stat_diff[item], &p->stat_threshold, delta, 0,
		     [&](long x) { zone_fold(z, item, x); });
}
void __inc_zone_state(zone *z, zone_stat_item item)
{
	per_cpu_pageset *p = my_pageset(z);
	step_diff(&p->vm_stat_diff[item], p->stat_threshold, 1, [&](long x) { zone_fold(z, item, x); });
}
void __dec_zone_state(zone *z, zone_stat_item item)
{
	per_cpu_pageset *p = my_pageset(z);
	step_diff(&p->vm_stat_diff[item], p->stat_threshold, -1, [&](long x) { zone_fold(z, item, x); });
}
void __inc_zone_page_state(page *pg, zone_stat_item item) { __inc_zone_state(page_zone(pg), item); }
void __dec_zone_page_state(page *pg, zone_stat_item item) { __dec_zone_state(page_zone(pg), item); }
void inc_zone_page_state(page *pg, zone_stat_item item)
{
	zone *z = page_zone(pg);
	per_cpu_pageset *p = my_pageset(z);
	cmpxchg_diff(&p->vm_stat_diff[item], &p->stat_threshold, 1, 1, [&](long x) { zone_fold(z, item, x); });
}
void dec_zone_page_state(page *pg, zone_stat_item item)
{
	zone *z = page_zone(pg);
	per_cpu_pageset *p = my_pageset(z);
	cmpxchg_diff(&p->vm_stat_diff[item], &p->stat_threshold, -1, -1, [&](long x) { zone_fold(z, item, x); });
}

void __mod_node_page_state(pglist_data *pgdat, node_stat_item item, long delta)
{
	per_cpu_nodestat *p = my_nodestat(pgdat);
	mod_diff(&p->vm_node_stat_diff[item], p->stat_threshold, delta,
		 [&](long x) { node_fold(pgdat, item, x); });
}
void mod_node_page_state(pglist_data *pgdat, node_stat_item item, long delta)
{
	per_cpu_nodestat *p = my_nodestat(pgdat);
	cmpxchg_diff(&p->vm_node_stat_diff[item], &p->stat_threshold, delta, 0,
		     [&](long x) { node_fold(pgdat, item, x); });
}
void __inc_node_state(pglist_data *pgdat, node_stat_item item)
{
	per_cpu_nodestat *p = my_nodestat(pgdat);
	step_diff(&p->vm_node_stat_diff[item], p->stat_threshold, 1, [&](long x) { node_fold(pgdat, item, x); });
}
void __dec_node_state(pglist_data *pgdat, node_stat_item item)
{
	per_cpu_nodestat *p = my_nodestat(pgdat);
	step_diff(&p->vm_node_stat_diff[item], p->stat_threshold, -1, [&](long x) { node_fold(pgdat, item, x); });
}
void inc_node_state(pglist_data *pgdat, node_stat_item item)
{
	per_cpu_nodestat *p = my_nodestat(pgdat);
	cmpxchg_diff(&p->vm_node_stat_diff[item], &p->stat_threshold, 1, 1,
		     [&](long x) { node_fold(pgdat, item, x); });
}
void __inc_node_page_state(page *pg, node_stat_item item) { __inc_node_state(page_pgdat(pg), item); }
void __dec_node_page_state(page *pg, node_stat_item item) { __dec_node_state(page_pgdat(pg), item); }
void inc_node_page_state(page *pg, node_stat_item item) { inc_node_state(page_pgdat(pg), item); }
void dec_node_page_state(page *pg, node_stat_item item)
{
	pglist_data *pgdat = page_pgdat(pg);
	per_cpu_nodestat *p = my_nodestat(pgdat);
	cmpxchg_diff(&p->vm_node_stat_diff[item], &p->stat_threshold, -1, -1,
		     [&](long x) { node_fold(pgdat, item, x); });
}

void __inc_numa_state(zone *z, numa_stat_item item)
{
	u16 *diff = &my_pageset(z)->vm_numa_stat_diff[item];
	u16 x = static_cast<u16>(*diff + 1);
	if (x > 0xffff - 2) {
		atomic_long_add(x, &z->vm_numa_stat[item]);
		atomic_long_add(x, &vm_numa_stat[item]);
		x = 0;
	}
	*diff = x;
}

unsigned long zone_page_state_snapshot(zone *z, zone_stat_item item)
{
	long x = atomic_long_read(&z->vm_stat[item]);
	unsigned cpu;
	for_each_online_cpu(cpu)
		x += per_cpu_ptr(z->pageset, cpu)->vm_stat_diff[item];
	return clamp_nonneg(x);
}

unsigned long zone_numa_state_snapshot(zone *z, numa_stat_item item)
{
	long x = atomic_long_read(&z->vm_numa_stat[item]);
	unsigned cpu;
	for_each_online_cpu(cpu)
		x += per_cpu_ptr(z->pageset, cpu)->vm_numa_stat_diff[item];
	return static_cast<unsigned long>(x);
}

unsigned long sum_zone_node_page_state(int node, zone_stat_item item)
{
	unsigned long count = 0;
	for (int i = 0; i < MAX_NR_ZONES; i++)
		count += zone_page_state(&NODE_DATA(node)->node_zones[i], item);
	return count;
}

unsigned long sum_zone_numa_state(int node, numa_stat_item item)
{
	unsigned long count = 0;
	for (int i = 0; i < MAX_NR_ZONES; i++)
		count += zone_numa_state_snapshot(&NODE_DATA(node)->node_zones[i], item);
	return count;
}

void sum_vm_events(unsigned long *ret)
{
	for (int i = 0; i < NR_VM_EVENT_ITEMS; i++)
		ret[i] = 0;
	unsigned cpu;
	for_each_online_cpu(cpu) {
		vm_event_state *s = &per_cpu(vm_event_states, cpu);
		for (int i = 0; i < NR_VM_EVENT_ITEMS; i++)
			ret[i] += s->event[i];
	}
}
void all_vm_events(unsigned long *ret) { sum_vm_events(ret); }

void vm_events_fold_cpu(int cpu)
{
	vm_event_state *fold = &per_cpu(vm_event_states, cpu);
	for (int i = 0; i < NR_VM_EVENT_ITEMS; i++) {
		count_vm_events(static_cast<vm_event_item>(i), static_cast<long>(fold->event[i]));
		fold->event[i] = 0;
	}
}

int fold_diff(int *zone_diff, int *numa_diff, int *node_diff)
{
	int changes = 0;
	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
		if (zone_diff[i]) {
			atomic_long_add(zone_diff[i], &vm_zone_stat[i]);
			changes++;
		}
	for (int i = 0; i < NR_VM_NUMA_STAT_ITEMS; i++)
		if (numa_diff[i]) {
			atomic_long_add(numa_diff[i], &vm_numa_stat[i]);
			changes++;
		}
	for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
		if (node_diff[i]) {
			atomic_long_add(node_diff[i], &vm_node_stat[i]);
			changes++;
		}
	return changes;
}

int refresh_cpu_vm_stats(bool do_pagesets)
{
	int global_zone_diff[NR_VM_ZONE_STAT_ITEMS] = {};
	int global_numa_diff[NR_VM_NUMA_STAT_ITEMS] = {};
	int global_node_diff[NR_VM_NODE_STAT_ITEMS] = {};
	int changes = 0;
	preempt_guard g;
	for_each_populated_zone(z) {
		per_cpu_pageset *p = this_cpu_ptr(z->pageset);
		for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
			int v = __atomic_exchange_n(&p->vm_stat_diff[i], 0, __ATOMIC_RELAXED);
			if (v) {
				atomic_long_add(v, &z->vm_stat[i]);
				global_zone_diff[i] += v;
				p->expire = 3;
			}
		}
		for (int i = 0; i < NR_VM_NUMA_STAT_ITEMS; i++) {
			int v = __atomic_exchange_n(&p->vm_numa_stat_diff[i], 0, __ATOMIC_RELAXED);
			if (v) {
				atomic_long_add(v, &z->vm_numa_stat[i]);
				global_numa_diff[i] += v;
				p->expire = 3;
			}
		}
		if (do_pagesets) {
			if (!p->expire || !p->pcp.count)
				continue;
			if (zone_to_nid(z) == numa_node_id()) {
				p->expire = 0;
				continue;
			}
			if (--p->expire)
				continue;
			if (p->pcp.count) {
				drain_zone_pages(z, &p->pcp);
				changes++;
			}
		}
	}
	for_each_online_pgdat(pgdat) {
		per_cpu_nodestat *p = this_cpu_ptr(pgdat->per_cpu_nodestats);
		for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++) {
			int v = __atomic_exchange_n(&p->vm_node_stat_diff[i], 0, __ATOMIC_RELAXED);
			if (v) {
				atomic_long_add(v, &pgdat->vm_stat[i]);
				global_node_diff[i] += v;
			}
		}
	}
	return changes + fold_diff(global_zone_diff, global_numa_diff, global_node_diff);
}

void cpu_vm_stats_fold(int cpu)
{
	int global_zone_diff[NR_VM_ZONE_STAT_ITEMS] = {};
	int global_numa_diff[NR_VM_NUMA_STAT_ITEMS] = {};
	int global_node_diff[NR_VM_NODE_STAT_ITEMS] = {};
	for_each_populated_zone(z) {
		per_cpu_pageset *p = per_cpu_ptr(z->pageset, cpu);
		for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
			if (p->vm_stat_diff[i]) {
				int v = p->vm_stat_diff[i];
				p->vm_stat_diff[i] = 0;
				atomic_long_add(v, &z->vm_stat[i]);
				global_zone_diff[i] += v;
			}
		for (int i = 0; i < NR_VM_NUMA_STAT_ITEMS; i++)
			if (p->vm_numa_stat_diff[i]) {
				int v = p->vm_numa_stat_diff[i];
				p->vm_numa_stat_diff[i] = 0;
				atomic_long_add(v, &z->vm_numa_stat[i]);
				global_numa_diff[i] += v;
			}
	}
	for_each_online_pgdat(pgdat) {
		per_cpu_nodestat *p = per_cpu_ptr(pgdat->per_cpu_nodestats, cpu);
		for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
			if (p->vm_node_stat_diff[i]) {
				int v = p->vm_node_stat_diff[i];
				p->vm_node_stat_diff[i] = 0;
				atomic_long_add(v, &pgdat->vm_stat[i]);
				global_node_diff[i] += v;
			}
	}
	fold_diff(global_zone_diff, global_numa_diff, global_node_diff);
}

void drain_zonestat(zone *z, per_cpu_pageset *pset)
{
	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
		if (pset->vm_stat_diff[i]) {
			int v = pset->vm_stat_diff[i];
			pset->vm_stat_diff[i] = 0;
			atomic_long_add(v, &z->vm_stat[i]);
			atomic_long_add(v, &vm_zone_stat[i]);
		}
	for (int i = 0; i < NR_VM_NUMA_STAT_ITEMS; i++)
		if (pset->vm_numa_stat_diff[i]) {
			int v = pset->vm_numa_stat_diff[i];
			pset->vm_numa_stat_diff[i] = 0;
			atomic_long_add(v, &z->vm_numa_stat[i]);
			atomic_long_add(v, &vm_numa_stat[i]);
		}
}

int calculate_normal_threshold(zone *z)
{
	int mem = static_cast<int>(z->managed_pages >> (27 - PAGE_SHIFT));
	int threshold = 2 * fls(num_online_cpus()) * (1 + fls(static_cast<unsigned>(mem)));
	return kstd::min(125, threshold);
}

int calculate_pressure_threshold(zone *z)
{
	int watermark_distance = static_cast<int>(low_wmark_pages(z) - min_wmark_pages(z));
	int threshold = static_cast<int>(static_cast<unsigned>(watermark_distance) / num_online_cpus());
	return kstd::min(125, kstd::max(1, threshold));
}

void refresh_zone_stat_thresholds(void)
{
	unsigned cpu;
	for_each_online_pgdat(pgdat)
		for_each_online_cpu(cpu)
			per_cpu_ptr(pgdat->per_cpu_nodestats, cpu)->stat_threshold = 0;
	for_each_populated_zone(z) {
		pglist_data *pgdat = z->zone_pgdat;
		int threshold = calculate_normal_threshold(z);
		for_each_online_cpu(cpu) {
			per_cpu_ptr(z->pageset, cpu)->stat_threshold = static_cast<s8>(threshold);
			s8 *nt = &per_cpu_ptr(pgdat->per_cpu_nodestats, cpu)->stat_threshold;
			*nt = static_cast<s8>(kstd::max<int>(threshold, *nt));
		}
		long tolerate_drift = static_cast<long>(low_wmark_pages(z) - min_wmark_pages(z));
		long max_drift = static_cast<long>(num_online_cpus()) * threshold;
		if (max_drift > tolerate_drift)
			z->percpu_drift_mark = high_wmark_pages(z) + max_drift;
	}
}

void set_pgdat_percpu_threshold(pglist_data *pgdat, int (*calculate)(zone *))
{
	for (int i = 0; i < pgdat->nr_zones; i++) {
		zone *z = &pgdat->node_zones[i];
		if (!z->percpu_drift_mark)
			continue;
		int threshold = calculate(z);
		unsigned cpu;
		for_each_online_cpu(cpu)
			per_cpu_ptr(z->pageset, cpu)->stat_threshold = static_cast<s8>(threshold);
	}
}

bool need_update(int cpu)
{
	for_each_populated_zone(z) {
		per_cpu_pageset *p = per_cpu_ptr(z->pageset, cpu);
		for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
			if (p->vm_stat_diff[i])
				return true;
		for (int i = 0; i < NR_VM_NUMA_STAT_ITEMS; i++)
			if (p->vm_numa_stat_diff[i])
				return true;
	}
	return false;
}

// The key flips through the patching code in the image; host builds keep
// it as a plain count.
static void set_numa_stat_key(bool on)
{
#ifdef KORVA_HOST
	atomic_set(&vm_numa_stat_key.key.enabled, on ? 1 : 0);
#else
	if (on)
		static_branch_enable(&vm_numa_stat_key);
	else
		static_branch_disable(&vm_numa_stat_key);
#endif
}

// The numa_stat setting: 0 switches the NUMA counters off and clears them.
// Serialises the numa_stat setting.
static DEFINE_MUTEX(vm_numa_stat_lock);

int sysctl_vm_numa_stat_handler(int write, int value)
{
	if (!write)
		return sysctl_vm_numa_stat;
	mutex_guard g(&vm_numa_stat_lock);
	if (value < 0 || value > 1)
		return -22;
	int old = sysctl_vm_numa_stat;
	sysctl_vm_numa_stat = value;
	if (old == value)
		return 0;
	if (value) {
		set_numa_stat_key(true);
		pr_info("enable numa statistics\n");
		return 0;
	}
	set_numa_stat_key(false);
	for_each_populated_zone(z) {
		for (int i = 0; i < NR_VM_NUMA_STAT_ITEMS; i++) {
			atomic_long_set(&z->vm_numa_stat[i], 0);
			unsigned cpu;
			for_each_online_cpu(cpu)
				per_cpu_ptr(z->pageset, cpu)->vm_numa_stat_diff[i] = 0;
		}
	}
	for (int i = 0; i < NR_VM_NUMA_STAT_ITEMS; i++)
		atomic_long_set(&vm_numa_stat[i], 0);
	pr_info("disable numa statistics, and clear numa counters\n");
	return 0;
}
