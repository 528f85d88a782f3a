// The page allocator of the running kernel: its zones as booted, and a
// stress of mixed orders and migrate types with the free-list invariants
// checked after.
#include <korva/ktest.h>
#include <korva/errno.h>
#include <korva/sched.h>
#include <korva/smp.h>
#include <korva/string.h>
#include <korva/system_state.h>
#include <korva/workqueue.h>
#include "../internal.h"
#include "../../lib/tests/log_capture.h"
#include "buddy_check.h"

KTEST(page_alloc, booted_zones_are_consistent)
{
	unsigned long managed = 0;
	for_each_populated_zone(z) {
		managed += z->managed_pages;
		KEXPECT_GT(min_wmark_pages(z), 0ul);
		KEXPECT_LT(min_wmark_pages(z), low_wmark_pages(z));
		KEXPECT_LT(low_wmark_pages(z), high_wmark_pages(z));
		KEXPECT_TRUE(z->pageset != &boot_pageset);
		KEXPECT_TRUE(z->contiguous || z->spanned_pages != z->present_pages);
	}
	KEXPECT_EQ(managed, totalram_pages);
	drain_all_pages(nullptr);
	KEXPECT_EQ(buddy_check_all(nullptr), 0);
}

namespace {
u32 next_rand(u64 *s)
{
	*s ^= *s << 13;
	*s ^= *s >> 7;
	*s ^= *s << 17;
	return static_cast<u32>(*s >> 16);
}
} // namespace

KTEST(page_alloc, stress_mixed_orders_and_types)
{
	constexpr gfp_t kinds[] = {GFP_KERNEL, GFP_KERNEL | __GFP_MOVABLE, GFP_KERNEL | __GFP_RECLAIMABLE,
				   GFP_ATOMIC, GFP_KERNEL | GFP_DMA32, GFP_KERNEL | __GFP_COMP};
	struct held {
		page *p;
		unsigned order;
		u64 tag;
	};
	static held hold[512];
	drain_all_pages(nullptr);
	buddy_snapshot before, after;
	KASSERT_TRUE(buddy_check_all(&before) == 0);
	u64 rnd = 0x2545f4914f6cdd1dull;
	unsigned long corrupt = 0, allocs = 0;
	for (unsigned long i = 0; i < 200000; i++) {
		held &h = hold[next_rand(&rnd) % 512];
		if (h.p) {
			corrupt += *static_cast<u64 *>(page_address(h.p)) != h.tag;
			__free_pages(h.p, h.order);
			h.p = nullptr;
			continue;
		}
		u32 x = next_rand(&rnd);
		unsigned order = (x & 3) ? 0 : (x >> 2) % 8;
		page *p = alloc_pages(kinds[(x >> 8) % 6] | __GFP_NOWARN, order);
		if (!p)
			continue;
		allocs++;
		h = {p, order, i};
		*static_cast<u64 *>(page_address(p)) = i;
	}
	for (auto &h : hold)
		if (h.p) {
			corrupt += *static_cast<u64 *>(page_address(h.p)) != h.tag;
			__free_pages(h.p, h.order);
			h.p = nullptr;
		}
	KEXPECT_EQ(corrupt, 0ul);
	KEXPECT_GT(allocs, 90000ul);
	drain_all_pages(nullptr);
	KEXPECT_EQ(buddy_check_all(&after), 0);
	KEXPECT_EQ(after.free_pages, before.free_pages);
}

KTEST(page_alloc, free_area_report_in_full)
{
	static log_capture cap;
	cap.start();
	show_free_areas(0, nullptr);
	cap.stop();
	KEXPECT_TRUE(cap.has("active_anon:"));
	KEXPECT_TRUE(cap.has(" free_pcp:"));
	KEXPECT_TRUE(cap.has("Node 0 active_anon:"));
	KEXPECT_TRUE(cap.has("all_unreclaimable? no"));
	KEXPECT_TRUE(cap.has(" min:"));
	KEXPECT_TRUE(cap.has("lowmem_reserve[]: "));
	KEXPECT_TRUE(cap.has("DMA32: "));
	KEXPECT_TRUE(cap.has(" total pagecache pages"));
}

namespace {
unsigned long numa_hits()
{
	unsigned long n = 0;
	for_each_populated_zone(z) {
		n += static_cast<unsigned long>(atomic_long_read(&z->vm_numa_stat[NUMA_HIT]));
		unsigned cpu;
		for_each_online_cpu(cpu)
			n += per_cpu_ptr(z->pageset, cpu)->vm_numa_stat_diff[NUMA_HIT];
	}
	return n;
}
} // namespace

// The numa_stat setting patches the counting in and out of the order-0 fast
// path: switched off nothing counts (and the counters read 0), switched on
// again a single page counts.
KTEST(page_alloc, numa_stat_switch_reaches_fast_path)
{
	int old = sysctl_vm_numa_stat_handler(0, 0);
	KASSERT_EQ(sysctl_vm_numa_stat_handler(1, 0), 0);
	__free_page(alloc_page(GFP_KERNEL));
	KEXPECT_EQ(numa_hits(), 0ul);
	KASSERT_EQ(sysctl_vm_numa_stat_handler(1, 1), 0);
	page *p = alloc_page(GFP_KERNEL);
	KASSERT_TRUE(p != nullptr);
	KEXPECT_GE(numa_hits(), 1ul);
	__free_page(p);
	sysctl_vm_numa_stat_handler(1, old);
}

// A CPU about to stop its tick folds its differentials at once; its
// deferrable work stays queued.
KTEST(page_alloc, quiet_cpu_folds_its_differentials)
{
	zone *z = nullptr;
	for_each_populated_zone(zz) if (!z) z = zz;
	KASSERT_TRUE(z != nullptr);
	system_states saved_state = system_state;
	system_state = SYSTEM_RUNNING;
	migrate_disable();
	delayed_work *w = this_cpu_ptr(&vmstat_work);
	queue_delayed_work_on(static_cast<int>(smp_processor_id()), mm_percpu_wq, w, 60 * HZ);
	preempt_disable();
	per_cpu_pageset *p = this_cpu_ptr(z->pageset);
	s8 saved_threshold = p->stat_threshold;
	p->stat_threshold = 100;
	long before = atomic_long_read(&z->vm_stat[NR_BOUNCE]) + p->vm_stat_diff[NR_BOUNCE];
	__mod_zone_page_state(z, NR_BOUNCE, 3);
	KEXPECT_NE(static_cast<int>(p->vm_stat_diff[NR_BOUNCE]), 0);
	quiet_vmstat();
	KEXPECT_EQ(static_cast<int>(p->vm_stat_diff[NR_BOUNCE]), 0);
	KEXPECT_EQ(atomic_long_read(&z->vm_stat[NR_BOUNCE]), before + 3);
	KEXPECT_TRUE(delayed_work_pending(w));
	__mod_zone_page_state(z, NR_BOUNCE, -3);
	p->stat_threshold = saved_threshold;
	preempt_enable();
	migrate_enable();
	system_state = saved_state;
}

// "stat_refresh" folds every CPU, then names each total still negative.
KTEST(page_alloc, stat_refresh_reports_negative_totals)
{
	static log_capture c;
	size_t len = 5;
	loff_t pos = 0;
	KEXPECT_EQ(vmstat_refresh(nullptr, 1, user_ptr<void>::from_addr(0), &len, &pos), 0);
	KEXPECT_EQ(pos, 5);
	len = 100;
	KEXPECT_EQ(vmstat_refresh(nullptr, 0, user_ptr<void>::from_addr(0), &len, &pos), 0);
	KEXPECT_EQ(len, 0ul);

	atomic_long_sub(7, &vm_zone_stat[NR_MLOCK]);
	atomic_long_sub(7, &vm_zone_stat[NR_BOUNCE]);
	long mlock = atomic_long_read(&vm_zone_stat[NR_MLOCK]);
	c.start();
	int ret = vmstat_refresh(nullptr, 0, user_ptr<void>::from_addr(0), &len, &pos);
	c.stop();
	atomic_long_add(7, &vm_zone_stat[NR_MLOCK]);
	atomic_long_add(7, &vm_zone_stat[NR_BOUNCE]);
	// Nothing counts locked pages yet: its total is exactly what was
	// taken away.
	KEXPECT_EQ(mlock, -7l);
	KEXPECT_EQ(ret, -EINVAL);
	KEXPECT_TRUE(c.has("vmstat_refresh: nr_mlock -7\n"));
	KEXPECT_TRUE(c.has("vmstat_refresh: nr_bounce -"));
}
