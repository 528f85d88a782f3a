#pragma once
// The buddy allocator's invariants, checked over every populated zone with
// its lock held: every listed block is a marked buddy head of its order, in
// its zone, aligned to its order and counted once; no two free buddies below
// a pageblock are left unmerged; the free-page counter matches the lists.
#include "../internal.h"

struct buddy_snapshot {
	unsigned long nr_free[MAX_ORDER];
	unsigned long free_pages;
};

// Returns the number of broken invariants (0 when all hold) and, when
// snap is given, the free blocks per order summed over all zones.
inline int buddy_check_all(buddy_snapshot *snap)
{
	int bad = 0;
	if (snap)
		*snap = {};
	for_each_populated_zone(z) {
		spin_guard g(&z->lock);
		unsigned long free_pages = 0;
		for (unsigned order = 0; order < MAX_ORDER; order++) {
			free_area *area = &z->free_area[order];
			unsigned long counted = 0;
			for (int mt = 0; mt < MIGRATE_TYPES; mt++) {
				list_head *pos;
				list_for_each(pos, &area->free_list[mt]) {
					page *p = lru_to_page(pos);
					unsigned long pfn = page_to_pfn(p);
					counted++;
					if (!PageBuddy(p) || page_private(p) != order || page_zone(p) != z ||
					    (pfn & ((1ul << order) - 1)) || !zone_spans_pfn(z, pfn))
						bad++;
					if (order < pageblock_order) {
						page *buddy = p + ((pfn ^ (1ul << order)) - pfn);
						if (zone_spans_pfn(z, pfn ^ (1ul << order)) && pfn_valid(pfn ^ (1ul << order)) &&
						    PageBuddy(buddy) &&
						    page_private(buddy) == order)
							bad++;
					}
					if (mt != MIGRATE_ISOLATE)
						free_pages += 1ul << order;
				}
			}
			if (counted != area->nr_free)
				bad++;
			if (snap)
				snap->nr_free[order] += area->nr_free;
		}
		if (free_pages != zone_page_state_snapshot(z, NR_FREE_PAGES))
			bad++;
		if (snap)
			snap->free_pages += free_pages;
	}
	return bad;
}
