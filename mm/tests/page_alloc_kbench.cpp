// Instructions per page allocation and free: an order-0 pair served by the
// per-CPU list, an order-3 pair from the buddy lists, and the order-0 pair
// again with the zone 90 % used.
#include <korva/kbench.h>
#include <korva/percpu_alloc.h>
#include <korva/vmalloc.h>
#include "../internal.h"

KBENCH_GOAL(page_alloc_order0_pair, 150)
{
	for (unsigned long i = 0; i < ops; i++) {
		page *p = alloc_page(GFP_KERNEL);
		__free_page(p);
	}
}

KBENCH_GOAL(page_alloc_order3_pair, 1700)
{
	for (unsigned long i = 0; i < ops; i++) {
		page *p = alloc_pages(GFP_KERNEL, 3);
		__free_pages(p, 3);
	}
}

// The fill and its release are the same for every run length, so they
// cancel out of the per-operation figure once the runs hold enough pairs.
KBENCH_GOAL_MIN_OPS(page_alloc_order0_pair_zone_90pct_used, 170, 1 << 16)
{
	LIST_HEAD(held);
	unsigned long managed = 0;
	for_each_populated_zone(z)
		managed += z->managed_pages;
	unsigned long want = managed * 9 / 10, taken = 0;
	for (; taken < want; taken++) {
		page *p = alloc_page(GFP_KERNEL | __GFP_NOWARN);
		if (!p)
			break;
		list_add(&p->lru, &held);
	}
	for (unsigned long i = 0; i < ops; i++) {
		page *p = alloc_page(GFP_KERNEL | __GFP_NOWARN);
		if (p)
			__free_page(p);
	}
	while (!list_empty(&held)) {
		page *p = lru_to_page(held.next);
		list_del(&p->lru);
		__free_page(p);
	}
}

KBENCH_GOAL(vmalloc_vfree_4_pages, 7300)
{
	for (unsigned long i = 0; i < ops; i++)
		vfree(vmalloc(4 * 4096));
}

KBENCH_GOAL(alloc_percpu_free_percpu, 6000)
{
	for (unsigned long i = 0; i < ops; i++)
		free_percpu(__alloc_percpu(8, 8));
}
