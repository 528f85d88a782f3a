// The allocator's fixed rules and numbers: zone choice from allocation
// flags, orders, per-CPU batch sizes, counter folding and thresholds.
#include <korva/ktest.h>
#include <korva/percpu.h>
#include "../internal.h"

KTEST(page_alloc_rules, gfp_zone_of_every_modifier_combination)
{
	// DMA 1, HIGHMEM 2, DMA32 4, MOVABLE 8; two of DMA, DMA32 and HIGHMEM
	// together are invalid and read as DMA32.
	static constexpr int want[16] = {
		ZONE_NORMAL, ZONE_NORMAL, ZONE_NORMAL, ZONE_DMA32, ZONE_DMA32, ZONE_DMA32, ZONE_DMA32, ZONE_DMA32,
		ZONE_NORMAL, ZONE_NORMAL, ZONE_MOVABLE, ZONE_DMA32, ZONE_DMA32, ZONE_DMA32, ZONE_DMA32, ZONE_DMA32,
	};
	for (gfp_t i = 0; i < 16; i++)
		KEXPECT_EQ(gfp_zone(i), want[i]);
	KEXPECT_EQ(gfp_zone(GFP_HIGHUSER_MOVABLE), ZONE_MOVABLE);
	KEXPECT_EQ(gfp_zone(GFP_KERNEL | __GFP_DMA32), ZONE_DMA32);
}

KTEST(page_alloc_rules, get_order_edges)
{
	static constexpr struct {
		unsigned long size;
		int order;
	} cases[] = {{0, 52}, {1, 0}, {4096, 0}, {4097, 1}, {8192, 1}, {5 * 4096 + 1, 3}, {4ul << 20, 10}};
	for (auto c : cases)
		KEXPECT_EQ(get_order(c.size), c.order);
}

KTEST(page_alloc_rules, zone_batch_sizes)
{
	static constexpr struct {
		unsigned long managed;
		int batch;
	} cases[] = {{262144, 63}, {1ul << 22, 63}, {65536, 15}, {16384, 3}, {8191, 0}, {0, 0}};
	for (auto c : cases) {
		zone z = {};
		z.managed_pages = c.managed;
		KEXPECT_EQ(zone_batchsize(&z), c.batch);
	}
}

static DEFINE_PER_CPU(per_cpu_pageset, rules_pset);

KTEST(page_alloc_rules, per_cpu_list_high_and_batch)
{
	static constexpr struct {
		unsigned long managed;
		int fraction, high, batch;
	} cases[] = {
		{262144, 0, 378, 63}, {65536, 0, 90, 15}, {4096, 0, 0, 1}, {262144, 8, 32768, 96}, {800, 8, 100, 25},
	};
	int saved = percpu_pagelist_fraction;
	for (auto c : cases) {
		zone z = {};
		z.managed_pages = c.managed;
		percpu_pagelist_fraction = c.fraction;
		per_cpu_pageset *p = this_cpu_ptr(&rules_pset);
		pageset_init(p);
		pageset_set_high_and_batch(&z, p);
		KEXPECT_EQ(p->pcp.high, c.high);
		KEXPECT_EQ(p->pcp.batch, c.batch);
	}
	percpu_pagelist_fraction = saved;
}

KTEST(page_alloc_rules, counter_fold_on_threshold)
{
	zone z = {};
	z.pageset = &rules_pset;
	per_cpu_pageset *p = this_cpu_ptr(&rules_pset);
	pageset_init(p);
	long global_before = stat_read(&vm_zone_stat[NR_BOUNCE]);

	p->stat_threshold = 10;
	for (int i = 0; i < 11; i++)
		__inc_zone_state(&z, NR_BOUNCE);
	KEXPECT_EQ(stat_read(&z.vm_stat[NR_BOUNCE]), 16);
	KEXPECT_EQ(p->vm_stat_diff[NR_BOUNCE], -5);
	for (int i = 0; i < 11; i++)
		__dec_zone_state(&z, NR_BOUNCE);
	KEXPECT_EQ(stat_read(&z.vm_stat[NR_BOUNCE]) + p->vm_stat_diff[NR_BOUNCE], 0);

	// A delta beyond the threshold folds whole and leaves nothing behind.
	p->stat_threshold = 125;
	p->vm_stat_diff[NR_BOUNCE] = 3;
	__mod_zone_page_state(&z, NR_BOUNCE, 200);
	KEXPECT_EQ(p->vm_stat_diff[NR_BOUNCE], 0);
	mod_zone_page_state(&z, NR_BOUNCE, -203);
	KEXPECT_EQ(stat_read(&z.vm_stat[NR_BOUNCE]) + p->vm_stat_diff[NR_BOUNCE], 0);

	// Threshold 0: every update folds at once.
	p->stat_threshold = 0;
	for (int i = 0; i < 3; i++)
		__inc_zone_state(&z, NR_BOUNCE);
	KEXPECT_EQ(p->vm_stat_diff[NR_BOUNCE], 0);
	__mod_zone_page_state(&z, NR_BOUNCE, -3);
	KEXPECT_EQ(stat_read(&z.vm_stat[NR_BOUNCE]), 0);
	p->vm_stat_diff[NR_BOUNCE] = 0;
	KEXPECT_EQ(stat_read(&vm_zone_stat[NR_BOUNCE]), global_before);
	// A negative total reads as 0.
	atomic_long_set(&z.vm_stat[NR_BOUNCE], -4);
	KEXPECT_EQ(zone_page_state(&z, NR_BOUNCE), 0ul);
}

KTEST(page_alloc_rules, numa_counter_folds_at_its_limit)
{
	zone z = {};
	z.pageset = &rules_pset;
	per_cpu_pageset *p = this_cpu_ptr(&rules_pset);
	pageset_init(p);
	long before = stat_read(&vm_numa_stat[NUMA_INTERLEAVE_HIT]);
	p->vm_numa_stat_diff[NUMA_INTERLEAVE_HIT] = 65533;
	__inc_numa_state(&z, NUMA_INTERLEAVE_HIT);
	KEXPECT_EQ(p->vm_numa_stat_diff[NUMA_INTERLEAVE_HIT], 0);
	KEXPECT_EQ(stat_read(&z.vm_numa_stat[NUMA_INTERLEAVE_HIT]), 65534);
	atomic_long_add(-65534, &vm_numa_stat[NUMA_INTERLEAVE_HIT]);
	KEXPECT_EQ(stat_read(&vm_numa_stat[NUMA_INTERLEAVE_HIT]), before);
}

KTEST(page_alloc_rules, thresholds_from_zone_size)
{
	// One online CPU (the test machine's and the image's).
	if (num_online_cpus() != 1)
		KTEST_SKIP("needs one online CPU");
	static constexpr struct {
		unsigned long mib;
		int normal;
	} cases[] = {{16, 2}, {1024, 10}, {4096, 14}, {16384, 18}};
	for (auto c : cases) {
		zone z = {};
		z.managed_pages = c.mib << 8;
		KEXPECT_EQ(calculate_normal_threshold(&z), c.normal);
	}
	zone z = {};
	z.watermark[WMARK_MIN] = z.watermark[WMARK_LOW] = 100;
	KEXPECT_EQ(calculate_pressure_threshold(&z), 1);
	z.watermark[WMARK_LOW] = 100 + 500;
	KEXPECT_EQ(calculate_pressure_threshold(&z), 125);
}

KTEST(page_alloc_rules, watermark_test_arithmetic)
{
	zone z = {};
	for (auto &a : z.free_area) {
		for (auto &l : a.free_list)
			INIT_LIST_HEAD(&l);
	}
	// Fewer free pages than the order's size minus one: a negative count fails.
	KEXPECT_FALSE(__zone_watermark_ok(&z, 3, 0, 0, 0, 5));
	KEXPECT_TRUE(__zone_watermark_ok(&z, 0, 100, 0, 0, 101));
	KEXPECT_FALSE(__zone_watermark_ok(&z, 0, 100, 0, 0, 100));
	// High priority and atomic reserve: min = 100/2 - (100/2)/4 = 38.
	KEXPECT_TRUE(__zone_watermark_ok(&z, 0, 100, 0, ALLOCF_HIGH_PRIORITY | ALLOCF_ATOMIC_RESERVE, 39));
	KEXPECT_FALSE(__zone_watermark_ok(&z, 0, 100, 0, ALLOCF_HIGH_PRIORITY | ALLOCF_ATOMIC_RESERVE, 38));
	// Reserved high-atomic pages do not count for ordinary requests.
	z.nr_reserved_highatomic = 512;
	KEXPECT_FALSE(__zone_watermark_ok(&z, 0, 100, 0, 0, 600));
	KEXPECT_TRUE(__zone_watermark_ok(&z, 0, 100, 0, ALLOCF_ATOMIC_RESERVE, 600));
	// The lower-zone reserve of the class zone adds to the mark.
	z.nr_reserved_highatomic = 0;
	z.lowmem_reserve[1] = 50;
	KEXPECT_FALSE(__zone_watermark_ok(&z, 0, 100, 1, 0, 150));
	// Above order 0 a block of the order or larger must be on a list.
	KEXPECT_FALSE(__zone_watermark_ok(&z, 2, 10, 0, 0, 1000));
	page blk = {};
	list_add(&blk.lru, &z.free_area[4].free_list[MIGRATE_HIGHATOMIC]);
	z.free_area[4].nr_free = 1;
	KEXPECT_FALSE(__zone_watermark_ok(&z, 2, 10, 0, 0, 1000));
	KEXPECT_TRUE(__zone_watermark_ok(&z, 2, 10, 0, ALLOCF_ATOMIC_RESERVE, 1000));
	list_del(&blk.lru);
	list_add(&blk.lru, &z.free_area[4].free_list[MIGRATE_ISOLATE]);
	KEXPECT_FALSE(__zone_watermark_ok(&z, 2, 10, 0, ALLOCF_ATOMIC_RESERVE, 1000));
}

KTEST(page_alloc_rules, fallback_choice)
{
	free_area area = {};
	for (auto &l : area.free_list)
		INIT_LIST_HEAD(&l);
	page blk = {};
	bool can_steal = true;
	KEXPECT_EQ(find_suitable_fallback(&area, 0, MIGRATE_UNMOVABLE, false, &can_steal), -1);
	area.nr_free = 1;
	list_add(&blk.lru, &area.free_list[MIGRATE_MOVABLE]);
	// Movable requests below order 4 never claim blocks; unmovable ones do.
	KEXPECT_EQ(find_suitable_fallback(&area, 3, MIGRATE_UNMOVABLE, false, &can_steal), MIGRATE_MOVABLE);
	KEXPECT_TRUE(can_steal);
	list_del(&blk.lru);
	list_add(&blk.lru, &area.free_list[MIGRATE_UNMOVABLE]);
	KEXPECT_EQ(find_suitable_fallback(&area, 3, MIGRATE_MOVABLE, false, &can_steal), MIGRATE_UNMOVABLE);
	KEXPECT_FALSE(can_steal);
	KEXPECT_EQ(find_suitable_fallback(&area, 3, MIGRATE_MOVABLE, true, &can_steal), -1);
	KEXPECT_EQ(find_suitable_fallback(&area, 4, MIGRATE_MOVABLE, true, &can_steal), MIGRATE_UNMOVABLE);
	// Isolated blocks are never a fallback.
	KEXPECT_EQ(find_suitable_fallback(&area, 4, MIGRATE_ISOLATE, false, &can_steal), -1);
}
