// Large system hash tables, created once at boot by their owners: early
// ones from the boot allocator, later ones from vmalloc (spread over the
// nodes) or as exact page runs.
#include <asm/pgtable.h>
#include <korva/bitops.h>
#include <korva/memblock.h>
#include <korva/panic.h>
#include <korva/printk.h>
#include <korva/vmalloc.h>
#include "internal.h"

void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize, unsigned long numentries,
			      int scale, int flags, unsigned int *hash_shift, unsigned int *hash_mask,
			      unsigned long low_limit, unsigned long high_limit)
{
	unsigned int min_shift = hash_shift ? *hash_shift : 0;
	numentries = large_hash_entries(bucketsize, numentries, scale, flags, &min_shift, low_limit, high_limit);
	unsigned log2qty = ilog2(numentries);
	gfp_t gfp_flags = (flags & HASH_ZERO) ? GFP_ATOMIC | __GFP_ZERO : GFP_ATOMIC;
	void *table = nullptr;
	unsigned long size;
	do {
		size = bucketsize << log2qty;
		if (flags & HASH_EARLY) {
			if (flags & HASH_ZERO)
				table = memblock_virt_alloc_try_nid_nopanic(size, 0, 0, MEMBLOCK_ALLOC_ACCESSIBLE,
									    NUMA_NO_NODE);
			else
				table = memblock_virt_alloc_try_nid_raw(size, 0, 0, MEMBLOCK_ALLOC_ACCESSIBLE,
									NUMA_NO_NODE);
		} else if (hashdist) {
			table = __vmalloc(size, gfp_flags, PAGE_KERNEL_FLAGS);
		} else if (get_order(size) < static_cast<int>(MAX_ORDER)) {
			table = alloc_pages_exact(size, gfp_flags);
		}
	} while (!table && size > PAGE_SIZE && --log2qty);
	if (!table)
		panic("Failed to allocate %s hash table\n", tablename);
	pr_info("%s hash table entries: %ld (order: %d, %lu bytes)\n", tablename, 1l << log2qty,
		static_cast<int>(ilog2(size)) - PAGE_SHIFT, size);
	if (hash_shift)
		*hash_shift = log2qty;
	if (hash_mask)
		*hash_mask = (1u << log2qty) - 1;
	return table;
}
