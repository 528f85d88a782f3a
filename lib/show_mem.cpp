// The memory summary of out-of-memory and system-request reports.
#include <korva/mmzone.h>
#include <korva/printk.h>
#include <korva/spinlock.h>

void show_free_areas(unsigned filter, nodemask_t *nodemask);

void show_mem(unsigned int filter, nodemask_t *nodemask)
{
	unsigned long total = 0, reserved = 0, highmem = 0;
	printk("Mem-Info:\n");
	show_free_areas(filter, nodemask);

	int nid;
	for_each_online_node(nid) {
		pglist_data *pgdat = NODE_DATA(nid);
		unsigned long flags;
		spin_lock_irqsave(&pgdat->node_size_lock, flags);
		for (int zoneid = 0; zoneid < MAX_NR_ZONES; zoneid++) {
			zone *z = &pgdat->node_zones[zoneid];
			if (!populated_zone(z))
				continue;
			total += z->present_pages;
			reserved += z->present_pages - z->managed_pages;
		}
		spin_unlock_irqrestore(&pgdat->node_size_lock, flags);
	}
	printk("%lu pages RAM\n", total);
	printk("%lu pages HighMem/MovableOnly\n", highmem);
	printk("%lu pages reserved\n", reserved);
	// INTERIM (docs/interim.md): no page is ever marked poisoned until
	// memory-failure handling exists.
	printk("%lu pages hwpoisoned\n", 0ul);
}
