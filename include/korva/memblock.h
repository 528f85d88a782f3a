#pragma once
// Boot memory regions: the RAM that exists and the parts of it already
// taken, as two sorted lists of ranges, and the early allocator over them.
#include <korva/types.h>

using phys_addr_t = u64;

enum memblock_flags : unsigned long {
	MEMBLOCK_NONE = 0,
	MEMBLOCK_HOTPLUG = 1,
	MEMBLOCK_MIRROR = 2,
	MEMBLOCK_NOMAP = 4,
};

struct memblock_region {
	phys_addr_t base;
	phys_addr_t size;
	memblock_flags flags;
	int nid;
};

struct memblock_type {
	unsigned long cnt;
	unsigned long max;
	phys_addr_t total_size;
	memblock_region *regions;
	const char *name;
};

struct memblock {
	bool bottom_up;
	phys_addr_t current_limit;
	memblock_type memory;
	memblock_type reserved;
};

constexpr unsigned long INIT_MEMBLOCK_REGIONS = 128;
constexpr phys_addr_t MEMBLOCK_ALLOC_ANYWHERE = ~static_cast<phys_addr_t>(0);
constexpr phys_addr_t MEMBLOCK_ALLOC_ACCESSIBLE = 0;

extern struct memblock memblock;
extern int memblock_debug;
extern bool system_has_some_mirror;

int memblock_add(phys_addr_t base, phys_addr_t size);
int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid);
int memblock_add_range(memblock_type *type, phys_addr_t base, phys_addr_t size, int nid,
		       memblock_flags flags);
int memblock_reserve(phys_addr_t base, phys_addr_t size);
int memblock_remove(phys_addr_t base, phys_addr_t size);
int memblock_free(phys_addr_t base, phys_addr_t size);
int memblock_remove_range(memblock_type *type, phys_addr_t base, phys_addr_t size);
int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size);
int memblock_clear_hotplug(phys_addr_t base, phys_addr_t size);
int memblock_mark_mirror(phys_addr_t base, phys_addr_t size);
int memblock_mark_nomap(phys_addr_t base, phys_addr_t size);
int memblock_clear_nomap(phys_addr_t base, phys_addr_t size);
int memblock_set_node(phys_addr_t base, phys_addr_t size, memblock_type *type, int nid);
void memblock_trim_memory(phys_addr_t align);
void memblock_enforce_memory_limit(phys_addr_t limit);
void memblock_cap_memory_range(phys_addr_t base, phys_addr_t size);
void memblock_mem_limit_remove_map(phys_addr_t limit);
void memblock_set_current_limit(phys_addr_t limit);
phys_addr_t memblock_get_current_limit(void);
void memblock_allow_resize(void);
inline void memblock_set_bottom_up(bool enable) { memblock.bottom_up = enable; }

phys_addr_t memblock_phys_mem_size(void);
phys_addr_t memblock_reserved_size(void);
phys_addr_t memblock_mem_size(unsigned long limit_pfn);
phys_addr_t memblock_start_of_DRAM(void);
phys_addr_t memblock_end_of_DRAM(void);
bool memblock_is_memory(phys_addr_t addr);
bool memblock_is_reserved(phys_addr_t addr);
bool memblock_is_map_memory(phys_addr_t addr);
bool memblock_is_region_memory(phys_addr_t base, phys_addr_t size);
bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size);
bool memblock_overlaps_region(memblock_type *type, phys_addr_t base, phys_addr_t size);
int memblock_search_pfn_nid(unsigned long pfn, unsigned long *start_pfn, unsigned long *end_pfn);

void __next_mem_range(u64 *idx, int nid, memblock_flags flags, memblock_type *type_a,
		      memblock_type *type_b, phys_addr_t *out_start, phys_addr_t *out_end,
		      int *out_nid);
void __next_mem_range_rev(u64 *idx, int nid, memblock_flags flags, memblock_type *type_a,
			  memblock_type *type_b, phys_addr_t *out_start, phys_addr_t *out_end,
			  int *out_nid);
void __next_reserved_mem_region(u64 *idx, phys_addr_t *out_start, phys_addr_t *out_end);
void __next_mem_pfn_range(int *idx, int nid, unsigned long *out_start_pfn,
			  unsigned long *out_end_pfn, int *out_nid);

#define for_each_free_mem_range(i, nid, flags, p_start, p_end, p_nid)                              \
	for (i = 0, __next_mem_range(&i, nid, flags, &memblock.memory, &memblock.reserved, p_start, \
				     p_end, p_nid);                                                \
	     i != ~0ull;                                                                           \
	     __next_mem_range(&i, nid, flags, &memblock.memory, &memblock.reserved, p_start, p_end, \
			      p_nid))
#define for_each_mem_range(i, nid, flags, p_start, p_end, p_nid)                                   \
	for (i = 0, __next_mem_range(&i, nid, flags, &memblock.memory, nullptr, p_start, p_end,    \
				     p_nid);                                                       \
	     i != ~0ull;                                                                           \
	     __next_mem_range(&i, nid, flags, &memblock.memory, nullptr, p_start, p_end, p_nid))
#define for_each_reserved_mem_region(i, p_start, p_end)                                            \
	for (i = 0ull, __next_reserved_mem_region(&i, p_start, p_end); i != ~0ull;                  \
	     __next_reserved_mem_region(&i, p_start, p_end))
#define for_each_mem_pfn_range(i, nid, p_start, p_end, p_nid)                                      \
	for (i = -1, __next_mem_pfn_range(&i, nid, p_start, p_end, p_nid); i >= 0;                  \
	     __next_mem_pfn_range(&i, nid, p_start, p_end, p_nid))
#define for_each_memblock_region(type, r)                                                          \
	for (memblock_region *r = memblock.type.regions;                                           \
	     r < memblock.type.regions + memblock.type.cnt; r++)

phys_addr_t memblock_find_in_range_node(phys_addr_t size, phys_addr_t align, phys_addr_t start,
					phys_addr_t end, int nid, memblock_flags flags);
phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size,
				   phys_addr_t align);
phys_addr_t memblock_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start,
				 phys_addr_t end, memblock_flags flags);
phys_addr_t memblock_alloc_base_nid(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr,
				    int nid, memblock_flags flags);
phys_addr_t memblock_alloc_nid(phys_addr_t size, phys_addr_t align, int nid);
phys_addr_t __memblock_alloc_base(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr);
phys_addr_t memblock_alloc_base(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr);
phys_addr_t memblock_alloc(phys_addr_t size, phys_addr_t align);
phys_addr_t memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, int nid);
void *memblock_virt_alloc_try_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
				      phys_addr_t max_addr, int nid);
void *memblock_virt_alloc_try_nid_nopanic(phys_addr_t size, phys_addr_t align,
					  phys_addr_t min_addr, phys_addr_t max_addr, int nid);
void *memblock_virt_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
				  phys_addr_t max_addr, int nid);
inline int __memblock_free_early(phys_addr_t base, phys_addr_t size) { return memblock_free(base, size); }
void __memblock_free_late(phys_addr_t base, phys_addr_t size);
void memblock_discard(void);
void __memblock_dump_all(void);

// The boot allocator interface over the regions.
struct pglist_data;
void *__alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long goal);
void *__alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal);
void *__alloc_bootmem_low_nopanic(unsigned long size, unsigned long align, unsigned long goal);
void *__alloc_bootmem_low(unsigned long size, unsigned long align, unsigned long goal);
void *__alloc_bootmem_node_nopanic(pglist_data *pgdat, unsigned long size, unsigned long align,
				   unsigned long goal);
void *__alloc_bootmem_node(pglist_data *pgdat, unsigned long size, unsigned long align,
			   unsigned long goal);
void *__alloc_bootmem_node_high(pglist_data *pgdat, unsigned long size, unsigned long align,
				unsigned long goal);
void *__alloc_bootmem_low_node(pglist_data *pgdat, unsigned long size, unsigned long align,
			       unsigned long goal);
void free_bootmem(unsigned long addr, unsigned long size);
void free_bootmem_node(pglist_data *pgdat, unsigned long addr, unsigned long size);
void free_bootmem_late(unsigned long addr, unsigned long size);
unsigned long free_all_bootmem(void);
void reset_node_managed_pages(pglist_data *pgdat);
void reset_all_zones_managed_pages(void);
void early_memtest(phys_addr_t start, phys_addr_t end);

// Whether the slab allocator serves allocations yet (boot allocations after
// that point are redirected to it).
extern bool slab_is_available_flag;
inline bool slab_is_available(void) { return slab_is_available_flag; }

// Large system hashes (dentry, inode, mount, ...): flags.
constexpr int HASH_EARLY = 0x00000001; // from the boot allocator
constexpr int HASH_SMALL = 0x00000002; // may be smaller than a page (needs HASH_EARLY)
constexpr int HASH_ZERO = 0x00000004;
extern int hashdist;
// A table of buckets sized from memory (one per 2^scale bytes) unless
// numentries is given, a power of two within the limits; the order is
// stored through hash_shift and the index mask through hash_mask. Panics
// when nothing can be had.
void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize, unsigned long numentries,
			      int scale, int flags, unsigned int *hash_shift, unsigned int *hash_mask,
			      unsigned long low_limit, unsigned long high_limit);
// The bucket count alone (hash_shift carries HASH_SMALL's minimum in).
unsigned long large_hash_entries(unsigned long bucketsize, unsigned long numentries, int scale, int flags,
				 unsigned *hash_shift, unsigned long low_limit, unsigned long high_limit);
