// Boot memory regions: two sorted, non-overlapping, merged range lists and
// the early allocator that searches memory minus reserved.
#include <korva/bug.h>
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/kernel.h>
#include <korva/memblock.h>
#include <korva/mm_types.h>
#include <korva/mmzone.h>
#include <korva/printk.h>
#include <korva/slab.h>
#include <korva/sprintf.h>
#include <korva/string.h>

namespace {
constexpr int NO_NODE = static_cast<int>(MAX_NUMNODES);
constexpr phys_addr_t ALL_ONES = ~static_cast<phys_addr_t>(0);

constinit memblock_region memblock_memory_init_regions[INIT_MEMBLOCK_REGIONS] = {
	{0, 0, MEMBLOCK_NONE, NO_NODE}};
constinit memblock_region memblock_reserved_init_regions[INIT_MEMBLOCK_REGIONS] = {
	{0, 0, MEMBLOCK_NONE, NO_NODE}};

phys_addr_t clamp_phys(phys_addr_t v, phys_addr_t lo, phys_addr_t hi)
{
	return v < lo ? lo : v > hi ? hi : v;
}
int memblock_can_resize;
int memblock_memory_in_slab;
int memblock_reserved_in_slab;

phys_addr_t memblock_cap_size(phys_addr_t base, phys_addr_t *size)
{
	return *size = kstd::min(*size, ALL_ONES - base);
}

void *phys_to_virt(phys_addr_t p) { return reinterpret_cast<void *>(page_offset_base + p); }

void warn_numnodes_once()
{
	static bool warned;
	if (!warned) {
		warned = true;
		pr_warn("Usage of MAX_NUMNODES is deprecated. Use NUMA_NO_NODE instead\n");
	}
}

bool memblock_addrs_overlap(phys_addr_t b1, phys_addr_t s1, phys_addr_t b2, phys_addr_t s2)
{
	return b1 < b2 + s2 && b2 < b1 + s1;
}
} // namespace

struct memblock memblock = {
	false,
	MEMBLOCK_ALLOC_ANYWHERE,
	{1, INIT_MEMBLOCK_REGIONS, 0, memblock_memory_init_regions, "memory"},
	{1, INIT_MEMBLOCK_REGIONS, 0, memblock_reserved_init_regions, "reserved"},
};
int memblock_debug;
bool system_has_some_mirror;
bool slab_is_available_flag;

// The static arrays start with their one empty region carrying no node.
static void memblock_init_empty(memblock_type *type)
{
	type->regions[0] = {0, 0, MEMBLOCK_NONE, NO_NODE};
}

static int __init early_memblock(char *p)
{
	if (p && strstr(p, "debug"))
		memblock_debug = 1;
	return 0;
}
early_param("memblock", early_memblock);

static void memblock_remove_region(memblock_type *type, unsigned long r)
{
	type->total_size -= type->regions[r].size;
	memmove(&type->regions[r], &type->regions[r + 1],
		(type->cnt - (r + 1)) * sizeof(type->regions[r]));
	type->cnt--;
	if (type->cnt == 0) {
		WARN_ON(type->total_size != 0);
		type->cnt = 1;
		memblock_init_empty(type);
	}
}

static int memblock_double_array(memblock_type *type, phys_addr_t new_area_start,
				 phys_addr_t new_area_size)
{
	if (!memblock_can_resize)
		return -1;
	phys_addr_t old_size = type->max * sizeof(memblock_region);
	phys_addr_t new_size = old_size << 1;
	phys_addr_t old_alloc_size = ALIGN_UP(old_size, PAGE_SIZE);
	phys_addr_t new_alloc_size = ALIGN_UP(new_size, PAGE_SIZE);
	int *in_slab = type == &memblock.memory ? &memblock_memory_in_slab : &memblock_reserved_in_slab;
	bool use_slab = slab_is_available();
	memblock_region *new_array;
	phys_addr_t addr = 0;
	if (type != &memblock.reserved)
		new_area_start = new_area_size = 0;
	if (use_slab) {
		new_array = static_cast<memblock_region *>(kmalloc(new_size, GFP_KERNEL));
		addr = new_array ? 1 : 0;
	} else {
		addr = memblock_find_in_range(new_area_start + new_area_size, memblock.current_limit,
					      new_alloc_size, PAGE_SIZE);
		if (!addr && new_area_size)
			addr = memblock_find_in_range(0, kstd::min(new_area_start, memblock.current_limit),
						      new_alloc_size, PAGE_SIZE);
		new_array = addr ? static_cast<memblock_region *>(phys_to_virt(addr)) : nullptr;
	}
	if (!addr) {
		pr_err("memblock: Failed to double %s array from %ld to %ld entries !\n", type->name,
		       static_cast<long>(type->max), static_cast<long>(type->max * 2));
		return -1;
	}
	if (memblock_debug) {
		phys_addr_t new_end = addr + new_size - 1;
		pr_info("memblock: %s is doubled to %ld at [%pa-%pa]", type->name,
			static_cast<long>(type->max * 2), &addr, &new_end);
	}
	memcpy(new_array, type->regions, old_size);
	memset(new_array + type->max, 0, old_size);
	memblock_region *old_array = type->regions;
	type->regions = new_array;
	type->max <<= 1;
	if (*in_slab)
		kfree(old_array);
	else if (old_array != memblock_memory_init_regions &&
		 old_array != memblock_reserved_init_regions)
		memblock_free(static_cast<phys_addr_t>(reinterpret_cast<unsigned long>(old_array) -
						       page_offset_base),
			      old_alloc_size);
	if (!use_slab)
		BUG_ON(memblock_reserve(addr, new_alloc_size));
	*in_slab = use_slab;
	return 0;
}

static void memblock_merge_regions(memblock_type *type)
{
	unsigned long i = 0;
	while (i < type->cnt - 1) {
		memblock_region *a = &type->regions[i], *b = &type->regions[i + 1];
		if (a->base + a->size != b->base || a->nid != b->nid || a->flags != b->flags) {
			BUG_ON(a->base + a->size > b->base);
			i++;
			continue;
		}
		a->size += b->size;
		memmove(b, b + 1, (type->cnt - (i + 2)) * sizeof(*b));
		type->cnt--;
	}
}

static void memblock_insert_region(memblock_type *type, unsigned long idx, phys_addr_t base,
				   phys_addr_t size, int nid, memblock_flags flags)
{
	BUG_ON(type->cnt >= type->max);
	memblock_region *rgn = &type->regions[idx];
	memmove(rgn + 1, rgn, (type->cnt - idx) * sizeof(*rgn));
	rgn->base = base;
	rgn->size = size;
	rgn->flags = flags;
	rgn->nid = nid;
	type->cnt++;
	type->total_size += size;
}

int memblock_add_range(memblock_type *type, phys_addr_t base, phys_addr_t size, int nid,
		       memblock_flags flags)
{
	phys_addr_t obase = base;
	phys_addr_t end = base + memblock_cap_size(base, &size);
	if (!size)
		return 0;
	if (type->regions[0].size == 0) {
		WARN_ON(type->cnt != 1 || type->total_size);
		type->regions[0] = {base, size, flags, nid};
		type->total_size = size;
		return 0;
	}
	for (int pass = 0; pass < 2; pass++) {
		bool insert = pass == 1;
		unsigned long nr_new = 0;
		base = obase;
		unsigned long idx;
		for (idx = 0; idx < type->cnt; idx++) {
			memblock_region *rgn = &type->regions[idx];
			phys_addr_t rbase = rgn->base, rend = rbase + rgn->size;
			if (rbase >= end)
				break;
			if (rend <= base)
				continue;
			if (rbase > base) {
				WARN_ON(nid != rgn->nid);
				WARN_ON(flags != rgn->flags);
				nr_new++;
				if (insert) {
					memblock_insert_region(type, idx++, base, rbase - base, nid, flags);
				}
			}
			base = kstd::min(rend, end);
		}
		if (base < end) {
			nr_new++;
			if (insert)
				memblock_insert_region(type, idx, base, end - base, nid, flags);
		}
		if (!nr_new)
			return 0;
		if (!insert) {
			while (type->cnt + nr_new > type->max)
				if (memblock_double_array(type, obase, size) < 0)
					return -ENOMEM;
		} else {
			memblock_merge_regions(type);
		}
	}
	return 0;
}

int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid)
{
	return memblock_add_range(&memblock.memory, base, size, nid, MEMBLOCK_NONE);
}

int memblock_add(phys_addr_t base, phys_addr_t size)
{
	if (memblock_debug) {
		phys_addr_t end = base + size - 1;
		pr_info("memblock_add: [%pa-%pa] %pS\n", &base, &end, __builtin_return_address(0));
	}
	return memblock_add_range(&memblock.memory, base, size, NO_NODE, MEMBLOCK_NONE);
}

int memblock_reserve(phys_addr_t base, phys_addr_t size)
{
	if (memblock_debug) {
		phys_addr_t end = base + size - 1;
		pr_info("memblock_reserve: [%pa-%pa] %pS\n", &base, &end, __builtin_return_address(0));
	}
	return memblock_add_range(&memblock.reserved, base, size, NO_NODE, MEMBLOCK_NONE);
}

static int memblock_isolate_range(memblock_type *type, phys_addr_t base, phys_addr_t size,
				  int *start_rgn, int *end_rgn)
{
	phys_addr_t end = base + memblock_cap_size(base, &size);
	*start_rgn = *end_rgn = 0;
	if (!size)
		return 0;
	while (type->cnt + 2 > type->max)
		if (memblock_double_array(type, base, size) < 0)
			return -ENOMEM;
	for (unsigned long idx = 0; idx < type->cnt; idx++) {
		memblock_region *rgn = &type->regions[idx];
		phys_addr_t rbase = rgn->base, rend = rbase + rgn->size;
		if (rbase >= end)
			break;
		if (rend <= base)
			continue;
		if (rbase < base) {
			rgn->base = base;
			rgn->size -= base - rbase;
			type->total_size -= base - rbase;
			memblock_insert_region(type, idx, rbase, base - rbase, rgn->nid, rgn->flags);
		} else if (rend > end) {
			rgn->base = end;
			rgn->size -= end - rbase;
			type->total_size -= end - rbase;
			memblock_insert_region(type, idx--, rbase, end - rbase, rgn->nid, rgn->flags);
		} else {
			if (!*end_rgn)
				*start_rgn = static_cast<int>(idx);
			*end_rgn = static_cast<int>(idx + 1);
		}
	}
	return 0;
}

int memblock_remove_range(memblock_type *type, phys_addr_t base, phys_addr_t size)
{
	int start_rgn, end_rgn;
	int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
	if (ret)
		return ret;
	for (int i = end_rgn - 1; i >= start_rgn; i--)
		memblock_remove_region(type, i);
	return 0;
}

int memblock_remove(phys_addr_t base, phys_addr_t size)
{
	if (memblock_debug) {
		phys_addr_t end = base + size - 1;
		pr_info("memblock_remove: [%pa-%pa] %pS\n", &base, &end, __builtin_return_address(0));
	}
	return memblock_remove_range(&memblock.memory, base, size);
}

int memblock_free(phys_addr_t base, phys_addr_t size)
{
	if (memblock_debug) {
		phys_addr_t end = base + size - 1;
		pr_info("   memblock_free: [%pa-%pa] %pS\n", &base, &end, __builtin_return_address(0));
	}
	return memblock_remove_range(&memblock.reserved, base, size);
}

static int memblock_setclr_flag(phys_addr_t base, phys_addr_t size, bool set, memblock_flags flag)
{
	memblock_type *type = &memblock.memory;
	int start_rgn, end_rgn;
	int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
	if (ret)
		return ret;
	for (int i = start_rgn; i < end_rgn; i++) {
		unsigned long f = type->regions[i].flags;
		type->regions[i].flags = static_cast<memblock_flags>(set ? f | flag : f & ~flag);
	}
	memblock_merge_regions(type);
	return 0;
}

int memblock_mark_hotplug(phys_addr_t b, phys_addr_t s) { return memblock_setclr_flag(b, s, true, MEMBLOCK_HOTPLUG); }
int memblock_clear_hotplug(phys_addr_t b, phys_addr_t s) { return memblock_setclr_flag(b, s, false, MEMBLOCK_HOTPLUG); }
int memblock_mark_mirror(phys_addr_t b, phys_addr_t s)
{
	system_has_some_mirror = true;
	return memblock_setclr_flag(b, s, true, MEMBLOCK_MIRROR);
}
int memblock_mark_nomap(phys_addr_t b, phys_addr_t s) { return memblock_setclr_flag(b, s, true, MEMBLOCK_NOMAP); }
int memblock_clear_nomap(phys_addr_t b, phys_addr_t s) { return memblock_setclr_flag(b, s, false, MEMBLOCK_NOMAP); }

int memblock_set_node(phys_addr_t base, phys_addr_t size, memblock_type *type, int nid)
{
	int start_rgn, end_rgn;
	int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
	if (ret)
		return ret;
	for (int i = start_rgn; i < end_rgn; i++)
		type->regions[i].nid = nid;
	memblock_merge_regions(type);
	return 0;
}

// Free-range iteration: a = position in type_a (low half), b = gap position
// in type_b (high half).
void __next_mem_range(u64 *idx, int nid, memblock_flags flags, memblock_type *type_a,
		      memblock_type *type_b, phys_addr_t *out_start, phys_addr_t *out_end,
		      int *out_nid)
{
	if (nid == NO_NODE) {
		warn_numnodes_once();
		nid = NUMA_NO_NODE;
	}
	unsigned long idx_a = *idx & 0xffffffff, idx_b = *idx >> 32;
	for (; idx_a < type_a->cnt; idx_a++) {
		memblock_region *m = &type_a->regions[idx_a];
		phys_addr_t m_start = m->base, m_end = m->base + m->size;
		if (nid != NUMA_NO_NODE && nid != m->nid)
			continue;
		if ((flags & MEMBLOCK_MIRROR) && !(m->flags & MEMBLOCK_MIRROR))
			continue;
		if (!(flags & MEMBLOCK_NOMAP) && (m->flags & MEMBLOCK_NOMAP))
			continue;
		if (!type_b) {
			if (out_start)
				*out_start = m_start;
			if (out_end)
				*out_end = m_end;
			if (out_nid)
				*out_nid = m->nid;
			idx_a++;
			*idx = static_cast<u32>(idx_a) | static_cast<u64>(idx_b) << 32;
			return;
		}
		for (; idx_b < type_b->cnt + 1; idx_b++) {
			phys_addr_t r_start = idx_b ? type_b->regions[idx_b - 1].base +
							      type_b->regions[idx_b - 1].size
						    : 0;
			phys_addr_t r_end = idx_b < type_b->cnt ? type_b->regions[idx_b].base : ALL_ONES;
			if (r_start >= m_end)
				break;
			if (m_start < r_end) {
				if (out_start)
					*out_start = kstd::max(m_start, r_start);
				if (out_end)
					*out_end = kstd::min(m_end, r_end);
				if (out_nid)
					*out_nid = m->nid;
				if (m_end <= r_end)
					idx_a++;
				else
					idx_b++;
				*idx = static_cast<u32>(idx_a) | static_cast<u64>(idx_b) << 32;
				return;
			}
		}
	}
	*idx = ~0ull;
}

void __next_mem_range_rev(u64 *idx, int nid, memblock_flags flags, memblock_type *type_a,
			  memblock_type *type_b, phys_addr_t *out_start, phys_addr_t *out_end,
			  int *out_nid)
{
	if (nid == NO_NODE) {
		warn_numnodes_once();
		nid = NUMA_NO_NODE;
	}
	long idx_a = static_cast<int>(static_cast<u32>(*idx)), idx_b = static_cast<int>(*idx >> 32);
	if (*idx == ~0ull) {
		idx_a = static_cast<long>(type_a->cnt) - 1;
		idx_b = type_b ? static_cast<long>(type_b->cnt) : 0;
	}
	for (; idx_a >= 0; idx_a--) {
		memblock_region *m = &type_a->regions[idx_a];
		phys_addr_t m_start = m->base, m_end = m->base + m->size;
		if (nid != NUMA_NO_NODE && nid != m->nid)
			continue;
		if ((flags & MEMBLOCK_MIRROR) && !(m->flags & MEMBLOCK_MIRROR))
			continue;
		if (!(flags & MEMBLOCK_NOMAP) && (m->flags & MEMBLOCK_NOMAP))
			continue;
		if (!type_b) {
			if (out_start)
				*out_start = m_start;
			if (out_end)
				*out_end = m_end;
			if (out_nid)
				*out_nid = m->nid;
			idx_a--;
			*idx = static_cast<u32>(idx_a) | static_cast<u64>(static_cast<u32>(idx_b)) << 32;
			return;
		}
		for (; idx_b >= 0; idx_b--) {
			phys_addr_t r_start = idx_b ? type_b->regions[idx_b - 1].base +
							      type_b->regions[idx_b - 1].size
						    : 0;
			phys_addr_t r_end = idx_b < static_cast<long>(type_b->cnt)
						    ? type_b->regions[idx_b].base
						    : ALL_ONES;
			if (r_end <= m_start)
				break;
			if (m_end > r_start) {
				if (out_start)
					*out_start = kstd::max(m_start, r_start);
				if (out_end)
					*out_end = kstd::min(m_end, r_end);
				if (out_nid)
					*out_nid = m->nid;
				if (m_start >= r_start)
					idx_a--;
				else
					idx_b--;
				*idx = static_cast<u32>(idx_a) | static_cast<u64>(static_cast<u32>(idx_b)) << 32;
				return;
			}
		}
	}
	*idx = ~0ull;
}

void __next_reserved_mem_region(u64 *idx, phys_addr_t *out_start, phys_addr_t *out_end)
{
	memblock_type *type = &memblock.reserved;
	if (*idx < type->cnt) {
		memblock_region *r = &type->regions[*idx];
		if (out_start)
			*out_start = r->base;
		if (out_end)
			*out_end = r->base + r->size - 1;
		*idx += 1;
		return;
	}
	*idx = ~0ull;
}

void __next_mem_pfn_range(int *idx, int nid, unsigned long *out_start_pfn,
			  unsigned long *out_end_pfn, int *out_nid)
{
	memblock_type *type = &memblock.memory;
	while (++*idx < static_cast<int>(type->cnt)) {
		memblock_region *r = &type->regions[*idx];
		if ((r->base + PAGE_SIZE - 1) >> PAGE_SHIFT >= (r->base + r->size) >> PAGE_SHIFT)
			continue;
		if (nid == NO_NODE || nid == r->nid)
			break;
	}
	if (*idx >= static_cast<int>(type->cnt)) {
		*idx = -1;
		return;
	}
	memblock_region *r = &type->regions[*idx];
	if (out_start_pfn)
		*out_start_pfn = (r->base + PAGE_SIZE - 1) >> PAGE_SHIFT;
	if (out_end_pfn)
		*out_end_pfn = (r->base + r->size) >> PAGE_SHIFT;
	if (out_nid)
		*out_nid = r->nid;
}

phys_addr_t memblock_find_in_range_node(phys_addr_t size, phys_addr_t align, phys_addr_t start,
					phys_addr_t end, int nid, memblock_flags flags)
{
	if (end == MEMBLOCK_ALLOC_ACCESSIBLE)
		end = memblock.current_limit;
	start = kstd::max<phys_addr_t>(start, PAGE_SIZE);
	end = kstd::max(start, end);
	phys_addr_t this_start, this_end;
	u64 i;
	if (memblock.bottom_up) {
		for_each_free_mem_range(i, nid, flags, &this_start, &this_end, nullptr) {
			this_start = clamp_phys(this_start, start, end);
			this_end = clamp_phys(this_end, start, end);
			phys_addr_t cand = ALIGN_UP(this_start, align);
			if (cand < this_end && this_end - cand >= size)
				return cand;
		}
		return 0;
	}
	for (i = ~0ull, __next_mem_range_rev(&i, nid, flags, &memblock.memory, &memblock.reserved,
					     &this_start, &this_end, nullptr);
	     i != ~0ull; __next_mem_range_rev(&i, nid, flags, &memblock.memory, &memblock.reserved,
					      &this_start, &this_end, nullptr)) {
		this_start = clamp_phys(this_start, start, end);
		this_end = clamp_phys(this_end, start, end);
		if (this_end < size)
			continue;
		phys_addr_t cand = ALIGN_DOWN(this_end - size, align);
		if (cand >= this_start)
			return cand;
	}
	return 0;
}

phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size,
				   phys_addr_t align)
{
	memblock_flags flags = system_has_some_mirror ? MEMBLOCK_MIRROR : MEMBLOCK_NONE;
	phys_addr_t ret = memblock_find_in_range_node(size, align, start, end, NUMA_NO_NODE, flags);
	if (!ret && (flags & MEMBLOCK_MIRROR)) {
		pr_warn("Could not allocate %pap bytes of mirrored memory\n", &size);
		ret = memblock_find_in_range_node(size, align, start, end, NUMA_NO_NODE, MEMBLOCK_NONE);
	}
	return ret;
}

static phys_addr_t memblock_alloc_range_nid(phys_addr_t size, phys_addr_t align, phys_addr_t start,
					    phys_addr_t end, int nid, memblock_flags flags)
{
	if (!align)
		align = 64;
	phys_addr_t found = memblock_find_in_range_node(size, align, start, end, nid, flags);
	if (found && !memblock_reserve(found, size))
		return found;
	return 0;
}

phys_addr_t memblock_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start,
				 phys_addr_t end, memblock_flags flags)
{
	return memblock_alloc_range_nid(size, align, start, end, NUMA_NO_NODE, flags);
}

phys_addr_t memblock_alloc_base_nid(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr,
				    int nid, memblock_flags flags)
{
	return memblock_alloc_range_nid(size, align, 0, max_addr, nid, flags);
}

phys_addr_t memblock_alloc_nid(phys_addr_t size, phys_addr_t align, int nid)
{
	memblock_flags flags = system_has_some_mirror ? MEMBLOCK_MIRROR : MEMBLOCK_NONE;
	phys_addr_t ret = memblock_alloc_base_nid(size, align, MEMBLOCK_ALLOC_ACCESSIBLE, nid, flags);
	if (!ret && (flags & MEMBLOCK_MIRROR))
		ret = memblock_alloc_base_nid(size, align, MEMBLOCK_ALLOC_ACCESSIBLE, nid, MEMBLOCK_NONE);
	return ret;
}

phys_addr_t __memblock_alloc_base(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr)
{
	return memblock_alloc_base_nid(size, align, max_addr, NUMA_NO_NODE, MEMBLOCK_NONE);
}

phys_addr_t memblock_alloc_base(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr)
{
	phys_addr_t a = __memblock_alloc_base(size, align, max_addr);
	if (!a)
		panic("ERROR: Failed to allocate %pa bytes below %pa.\n", &size, &max_addr);
	return a;
}

phys_addr_t memblock_alloc(phys_addr_t size, phys_addr_t align)
{
	return memblock_alloc_base(size, align, MEMBLOCK_ALLOC_ACCESSIBLE);
}

phys_addr_t memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, int nid)
{
	phys_addr_t res = memblock_alloc_nid(size, align, nid);
	return res ? res : memblock_alloc_base(size, align, MEMBLOCK_ALLOC_ACCESSIBLE);
}

static void *memblock_virt_alloc_internal(phys_addr_t size, phys_addr_t align,
					  phys_addr_t min_addr, phys_addr_t max_addr, int nid)
{
	memblock_flags flags = system_has_some_mirror ? MEMBLOCK_MIRROR : MEMBLOCK_NONE;
	if (nid == NO_NODE) {
		warn_numnodes_once();
		nid = NUMA_NO_NODE;
	}
	if (WARN_ON_ONCE(slab_is_available()))
		return kzalloc(size, GFP_NOWAIT);
	if (!align)
		align = 64;
	if (max_addr > memblock.current_limit)
		max_addr = memblock.current_limit;
	for (;;) {
		phys_addr_t alloc = memblock_find_in_range_node(size, align, min_addr, max_addr, nid, flags);
		if (alloc && !memblock_reserve(alloc, size))
			return phys_to_virt(alloc);
		if (nid != NUMA_NO_NODE) {
			alloc = memblock_find_in_range_node(size, align, min_addr, max_addr, NUMA_NO_NODE,
							    flags);
			if (alloc && !memblock_reserve(alloc, size))
				return phys_to_virt(alloc);
		}
		if (min_addr) {
			min_addr = 0;
			continue;
		}
		if (flags & MEMBLOCK_MIRROR) {
			flags = MEMBLOCK_NONE;
			pr_warn("Could not allocate %pap bytes of mirrored memory\n", &size);
			continue;
		}
		return nullptr;
	}
}

static void memblock_virt_debug(const char *fn, phys_addr_t size, phys_addr_t align, int nid,
				phys_addr_t min_addr, phys_addr_t max_addr, void *caller)
{
	if (memblock_debug)
		pr_info("%s: %llu bytes align=0x%llx nid=%d from=%pa max_addr=%pa %pS\n", fn,
			static_cast<unsigned long long>(size), static_cast<unsigned long long>(align),
			nid, &min_addr, &max_addr, caller);
}

void *memblock_virt_alloc_try_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
				      phys_addr_t max_addr, int nid)
{
	memblock_virt_debug(__func__, size, align, nid, min_addr, max_addr, __builtin_return_address(0));
	return memblock_virt_alloc_internal(size, align, min_addr, max_addr, nid);
}

void *memblock_virt_alloc_try_nid_nopanic(phys_addr_t size, phys_addr_t align,
					  phys_addr_t min_addr, phys_addr_t max_addr, int nid)
{
	memblock_virt_debug(__func__, size, align, nid, min_addr, max_addr, __builtin_return_address(0));
	void *ptr = memblock_virt_alloc_internal(size, align, min_addr, max_addr, nid);
	if (ptr)
		memset(ptr, 0, size);
	return ptr;
}

void *memblock_virt_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
				  phys_addr_t max_addr, int nid)
{
	memblock_virt_debug(__func__, size, align, nid, min_addr, max_addr, __builtin_return_address(0));
	void *ptr = memblock_virt_alloc_internal(size, align, min_addr, max_addr, nid);
	if (ptr) {
		memset(ptr, 0, size);
		return ptr;
	}
	panic("%s: Failed to allocate %llu bytes align=0x%llx nid=%d from=%pa max_addr=%pa\n",
	      __func__, static_cast<unsigned long long>(size), static_cast<unsigned long long>(align),
	      nid, &min_addr, &max_addr);
}

void __free_pages_bootmem(page *p, unsigned long pfn, unsigned order);
extern unsigned long totalram_pages;

void __memblock_free_late(phys_addr_t base, phys_addr_t size)
{
	if (memblock_debug) {
		phys_addr_t end = base + size - 1;
		pr_info("%s: [%pa-%pa] %pS\n", __func__, &base, &end, __builtin_return_address(0));
	}
	unsigned long cursor = (base + PAGE_SIZE - 1) >> PAGE_SHIFT;
	unsigned long end = (base + size) >> PAGE_SHIFT;
	for (; cursor < end; cursor++) {
		__free_pages_bootmem(pfn_to_page(cursor), cursor, 0);
		totalram_pages++;
	}
}

void memblock_discard(void)
{
	if (memblock.reserved.regions != memblock_reserved_init_regions) {
		phys_addr_t size = ALIGN_UP(memblock.reserved.max * sizeof(memblock_region), PAGE_SIZE);
		if (memblock_reserved_in_slab)
			kfree(memblock.reserved.regions);
		else
			__memblock_free_late(reinterpret_cast<unsigned long>(memblock.reserved.regions) -
						     page_offset_base,
					     size);
	}
	if (memblock.memory.regions != memblock_memory_init_regions) {
		phys_addr_t size = ALIGN_UP(memblock.memory.max * sizeof(memblock_region), PAGE_SIZE);
		if (memblock_memory_in_slab)
			kfree(memblock.memory.regions);
		else
			__memblock_free_late(reinterpret_cast<unsigned long>(memblock.memory.regions) -
						     page_offset_base,
					     size);
	}
}

static phys_addr_t __find_max_addr(phys_addr_t limit)
{
	phys_addr_t max_addr = ALL_ONES;
	for_each_memblock_region(memory, r) {
		if (limit <= r->size) {
			max_addr = r->base + limit;
			break;
		}
		limit -= r->size;
	}
	return max_addr;
}

void memblock_enforce_memory_limit(phys_addr_t limit)
{
	if (!limit)
		return;
	phys_addr_t max_addr = __find_max_addr(limit);
	if (max_addr == ALL_ONES)
		return;
	memblock_remove_range(&memblock.memory, max_addr, ALL_ONES);
	memblock_remove_range(&memblock.reserved, max_addr, ALL_ONES);
}

void memblock_cap_memory_range(phys_addr_t base, phys_addr_t size)
{
	if (!size)
		return;
	int start_rgn, end_rgn;
	if (memblock_isolate_range(&memblock.memory, base, size, &start_rgn, &end_rgn))
		return;
	for (int i = static_cast<int>(memblock.memory.cnt) - 1; i >= end_rgn; i--)
		if (!(memblock.memory.regions[i].flags & MEMBLOCK_NOMAP))
			memblock_remove_region(&memblock.memory, i);
	for (int i = start_rgn - 1; i >= 0; i--)
		if (!(memblock.memory.regions[i].flags & MEMBLOCK_NOMAP))
			memblock_remove_region(&memblock.memory, i);
	memblock_remove_range(&memblock.reserved, 0, base);
	memblock_remove_range(&memblock.reserved, base + size, ALL_ONES);
}

void memblock_mem_limit_remove_map(phys_addr_t limit)
{
	if (!limit)
		return;
	phys_addr_t max_addr = __find_max_addr(limit);
	if (max_addr == ALL_ONES)
		return;
	memblock_cap_memory_range(0, max_addr);
}

void memblock_trim_memory(phys_addr_t align)
{
	memblock_type *mem = &memblock.memory;
	for (unsigned long i = 0; i < mem->cnt; i++) {
		memblock_region *r = &mem->regions[i];
		phys_addr_t orig_start = r->base, orig_end = r->base + r->size;
		phys_addr_t start = ALIGN_UP(orig_start, align), end = ALIGN_DOWN(orig_end, align);
		if (start == orig_start && end == orig_end)
			continue;
		if (start < end) {
			r->base = start;
			r->size = end - start;
			mem->total_size -= (start - orig_start) + (orig_end - end);
		} else {
			memblock_remove_region(mem, i);
			i--;
		}
	}
}

void memblock_set_current_limit(phys_addr_t limit) { memblock.current_limit = limit; }
phys_addr_t memblock_get_current_limit(void) { return memblock.current_limit; }
void memblock_allow_resize(void) { memblock_can_resize = 1; }

phys_addr_t memblock_phys_mem_size(void) { return memblock.memory.total_size; }
phys_addr_t memblock_reserved_size(void) { return memblock.reserved.total_size; }

phys_addr_t memblock_mem_size(unsigned long limit_pfn)
{
	unsigned long pages = 0;
	for_each_memblock_region(memory, r) {
		unsigned long start_pfn = (r->base + PAGE_SIZE - 1) >> PAGE_SHIFT;
		unsigned long end_pfn = kstd::min((r->base + r->size) >> PAGE_SHIFT, limit_pfn);
		if (start_pfn < end_pfn)
			pages += end_pfn - start_pfn;
	}
	return static_cast<phys_addr_t>(pages) << PAGE_SHIFT;
}

phys_addr_t memblock_start_of_DRAM(void) { return memblock.memory.regions[0].base; }
phys_addr_t memblock_end_of_DRAM(void)
{
	memblock_region *r = &memblock.memory.regions[memblock.memory.cnt - 1];
	return r->base + r->size;
}

static int memblock_search(memblock_type *type, phys_addr_t addr)
{
	unsigned long left = 0, right = type->cnt;
	while (left < right) {
		unsigned long mid = (left + right) / 2;
		if (addr < type->regions[mid].base)
			right = mid;
		else if (addr >= type->regions[mid].base + type->regions[mid].size)
			left = mid + 1;
		else
			return static_cast<int>(mid);
	}
	return -1;
}

bool memblock_is_memory(phys_addr_t addr) { return memblock_search(&memblock.memory, addr) != -1; }
bool memblock_is_reserved(phys_addr_t addr) { return memblock_search(&memblock.reserved, addr) != -1; }
bool memblock_is_map_memory(phys_addr_t addr)
{
	int i = memblock_search(&memblock.memory, addr);
	return i != -1 && !(memblock.memory.regions[i].flags & MEMBLOCK_NOMAP);
}

bool memblock_is_region_memory(phys_addr_t base, phys_addr_t size)
{
	int idx = memblock_search(&memblock.memory, base);
	phys_addr_t end = base + memblock_cap_size(base, &size);
	if (idx == -1)
		return false;
	memblock_region *r = &memblock.memory.regions[idx];
	return r->base + r->size >= end;
}

bool memblock_overlaps_region(memblock_type *type, phys_addr_t base, phys_addr_t size)
{
	memblock_cap_size(base, &size);
	for (unsigned long i = 0; i < type->cnt; i++)
		if (memblock_addrs_overlap(base, size, type->regions[i].base, type->regions[i].size))
			return true;
	return false;
}

bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size)
{
	return memblock_overlaps_region(&memblock.reserved, base, size);
}

int memblock_search_pfn_nid(unsigned long pfn, unsigned long *start_pfn, unsigned long *end_pfn)
{
	memblock_type *type = &memblock.memory;
	int mid = memblock_search(type, static_cast<phys_addr_t>(pfn) << PAGE_SHIFT);
	if (mid == -1)
		return -1;
	*start_pfn = type->regions[mid].base >> PAGE_SHIFT;
	*end_pfn = (type->regions[mid].base + type->regions[mid].size) >> PAGE_SHIFT;
	return type->regions[mid].nid;
}

static void memblock_dump(memblock_type *type)
{
	pr_info(" %s.cnt  = 0x%lx\n", type->name, type->cnt);
	for (unsigned long idx = 0; idx < type->cnt; idx++) {
		memblock_region *rgn = &type->regions[idx];
		phys_addr_t base = rgn->base, size = rgn->size, end = base + size - 1;
		char nid_buf[32] = "";
		if (rgn->nid != NO_NODE)
			snprintf(nid_buf, sizeof(nid_buf), " on node %d", rgn->nid);
		pr_info(" %s[%#x]\t[%pa-%pa], %pa bytes%s flags: %#x\n", type->name,
			static_cast<unsigned>(idx), &base, &end, &size, nid_buf,
			static_cast<unsigned>(rgn->flags));
	}
}

void __memblock_dump_all(void)
{
	pr_info("MEMBLOCK configuration:\n");
	pr_info(" memory size = %pa reserved size = %pa\n", &memblock.memory.total_size,
		&memblock.reserved.total_size);
	memblock_dump(&memblock.memory);
	memblock_dump(&memblock.reserved);
}

void memblock_dump_all(void)
{
	if (memblock_debug)
		__memblock_dump_all();
}

// For tests and the host: back to the two empty static arrays.
void memblock_reset_for_test(void)
{
	memblock.bottom_up = false;
	memblock.current_limit = MEMBLOCK_ALLOC_ANYWHERE;
	memblock.memory = {1, INIT_MEMBLOCK_REGIONS, 0, memblock_memory_init_regions, "memory"};
	memblock.reserved = {1, INIT_MEMBLOCK_REGIONS, 0, memblock_reserved_init_regions, "reserved"};
	memblock_init_empty(&memblock.memory);
	memblock_init_empty(&memblock.reserved);
	memblock_can_resize = 0;
	memblock_memory_in_slab = memblock_reserved_in_slab = 0;
	system_has_some_mirror = false;
}
