// Memory sections: which 128 MiB sections hold memory, their node at boot,
// and where each section's part of the memory map and its pageblock flags
// lie. The memory map is virtually contiguous at vmemmap_base; only the
// parts covering present sections are backed.
#include <korva/bug.h>
#include <korva/errno.h>
#include <korva/kernel.h>
#include <korva/printk.h>
#include <korva/slab.h>
#include <korva/string.h>
#include "internal.h"

mem_section **mem_section_roots;
int __highest_present_section_nr;

namespace {
constexpr unsigned long SECTION_MAP_BYTES = PAGES_PER_SECTION * sizeof(page);
static_assert(SECTION_MAP_BYTES == 2ul << 20);
constexpr unsigned long USEMAP_BYTES = 32;
constexpr phys_addr_t BOOT_MAP_GOAL = 16ul << 20;

void *sparsemap_buf;
void *sparsemap_buf_end;

int sparse_index_init(unsigned long section_nr, int nid)
{
	unsigned long root = section_nr / SECTIONS_PER_ROOT;
	if (mem_section_roots[root])
		return -EEXIST;
	mem_section *section;
	if (slab_is_available())
		section = static_cast<mem_section *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	else
		section = static_cast<mem_section *>(memblock_virt_alloc_try_nid_nopanic(
			PAGE_SIZE, PAGE_SIZE, 0, MEMBLOCK_ALLOC_ACCESSIBLE, nid));
	if (!section)
		return -ENOMEM;
	mem_section_roots[root] = section;
	return 0;
}

int sparse_early_nid(mem_section *s) { return static_cast<int>(s->section_mem_map >> SECTION_NID_SHIFT); }

void section_mark_present(mem_section *ms)
{
	unsigned long nr = __section_nr(ms);
	if (static_cast<int>(nr) > __highest_present_section_nr)
		__highest_present_section_nr = static_cast<int>(nr);
	ms->section_mem_map |= SECTION_MARKED_PRESENT;
}

void sparse_init_one_section(mem_section *ms, unsigned long pnum, page *mem_map,
			     unsigned long *pageblock_bitmap)
{
	ms->section_mem_map &= ~SECTION_MAP_MASK;
	ms->section_mem_map |= sparse_encode_mem_map(mem_map, pnum) | SECTION_HAS_MEM_MAP;
	ms->pageblock_flags = pageblock_bitmap;
}

void sparse_buffer_init(unsigned long size, int nid)
{
	WARN_ON(sparsemap_buf);
	sparsemap_buf = memblock_virt_alloc_try_nid_raw(size, PAGE_SIZE, BOOT_MAP_GOAL,
							MEMBLOCK_ALLOC_ACCESSIBLE, nid);
	sparsemap_buf_end = sparsemap_buf ? static_cast<char *>(sparsemap_buf) + size : nullptr;
}

void check_usemap_section_nr(int nid, unsigned long *usemap)
{
	static unsigned long old_usemap_snr, old_pgdat_snr;
	pglist_data *pgdat = NODE_DATA(nid);
	unsigned long usemap_snr = pfn_to_section_nr(__pa(usemap) >> PAGE_SHIFT);
	unsigned long pgdat_snr = pfn_to_section_nr(__pa(pgdat) >> PAGE_SHIFT);
	if (usemap_snr == pgdat_snr)
		return;
	if (old_usemap_snr == usemap_snr && old_pgdat_snr == pgdat_snr)
		return;
	old_usemap_snr = usemap_snr;
	old_pgdat_snr = pgdat_snr;
	mem_section *ums = __nr_to_section(usemap_snr);
	int usemap_nid = ums ? sparse_early_nid(ums) : -1;
	if (usemap_nid != nid) {
		pr_info("node %d must be removed before remove section %ld\n", nid,
			static_cast<long>(usemap_snr));
		return;
	}
	pr_info("Section %ld and %ld (node %d) have a circular dependency on usemap and pgdat allocations\n",
		static_cast<long>(usemap_snr), static_cast<long>(pgdat_snr), nid);
}

void sparse_init_nid(int nid, unsigned long pnum_begin, unsigned long pnum_end,
		     unsigned long map_count)
{
	unsigned long pnum;
	page *map;
	pglist_data *pgdat = NODE_DATA(nid);
	phys_addr_t goal = pgdat ? ALIGN_DOWN(__pa(pgdat), PAGES_PER_SECTION << PAGE_SHIFT) : 0;
	phys_addr_t limit = goal ? goal + (PAGES_PER_SECTION << PAGE_SHIFT) : MEMBLOCK_ALLOC_ACCESSIBLE;
	void *p = memblock_virt_alloc_try_nid_nopanic(USEMAP_BYTES * map_count, 64, goal, limit, nid);
	if (!p && limit != MEMBLOCK_ALLOC_ACCESSIBLE)
		p = memblock_virt_alloc_try_nid_nopanic(USEMAP_BYTES * map_count, 64, goal,
							MEMBLOCK_ALLOC_ACCESSIBLE, nid);
	auto *usemap = static_cast<unsigned long *>(p);
	if (!usemap) {
		pr_err("%s: node[%d] usemap allocation failed", __func__, nid);
		goto failed;
	}
	sparse_buffer_init(map_count * SECTION_MAP_BYTES, nid);
	for (pnum = pnum_begin; pnum < pnum_end; pnum++) {
		if (!present_section_nr(pnum))
			continue;
		map = sparse_mem_map_populate(pnum, nid, nullptr);
		if (!map) {
			pr_err("%s: node[%d] memory map backing failed. Some memory will not be available.",
			       __func__, nid);
			pnum_begin = pnum;
			goto failed;
		}
		if (pgdat)
			check_usemap_section_nr(nid, usemap);
		sparse_init_one_section(__nr_to_section(pnum), pnum, map, usemap);
		usemap += USEMAP_BYTES / sizeof(unsigned long);
	}
	sparse_buffer_fini();
	return;
failed:
	for (pnum = pnum_begin; pnum < pnum_end; pnum++) {
		mem_section *ms = __nr_to_section(pnum);
		if (!present_section(ms))
			continue;
		ms->section_mem_map = 0;
	}
	sparse_buffer_fini();
}
} // namespace

unsigned long usemap_size(void) { return USEMAP_BYTES; }

unsigned long __section_nr(mem_section *ms)
{
	for (unsigned long root = 0; root < NR_SECTION_ROOTS; root++) {
		mem_section *r = mem_section_roots[root];
		if (r && ms >= r && ms < r + SECTIONS_PER_ROOT)
			return root * SECTIONS_PER_ROOT + static_cast<unsigned long>(ms - r);
	}
	BUG();
}

unsigned long sparse_encode_mem_map(page *mem_map, unsigned long pnum)
{
	unsigned long coded = reinterpret_cast<unsigned long>(mem_map) -
			      section_nr_to_pfn(pnum) * sizeof(page);
	return coded;
}

page *sparse_decode_mem_map(unsigned long coded, unsigned long pnum)
{
	coded &= SECTION_MAP_MASK;
	return reinterpret_cast<page *>(coded + section_nr_to_pfn(pnum) * sizeof(page));
}

void mminit_validate_memmodel_limits(unsigned long *start_pfn, unsigned long *end_pfn)
{
	constexpr unsigned long max_sparsemem_pfn = 1ul << (46 - PAGE_SHIFT);
	if (*start_pfn > max_sparsemem_pfn) {
		WARN(1, "Start of range %lu -> %lu exceeds SPARSEMEM max %lu\n", *start_pfn, *end_pfn,
		     max_sparsemem_pfn);
		*start_pfn = max_sparsemem_pfn;
		*end_pfn = max_sparsemem_pfn;
	} else if (*end_pfn > max_sparsemem_pfn) {
		WARN(1, "End of range %lu -> %lu exceeds SPARSEMEM max %lu\n", *start_pfn, *end_pfn,
		     max_sparsemem_pfn);
		*end_pfn = max_sparsemem_pfn;
	}
}

void memory_present(int nid, unsigned long start, unsigned long end)
{
	if (!mem_section_roots) {
		mem_section_roots = static_cast<mem_section **>(memblock_virt_alloc_try_nid(
			NR_SECTION_ROOTS * sizeof(mem_section *), 64, 0, MEMBLOCK_ALLOC_ACCESSIBLE,
			NUMA_NO_NODE));
	}
	start &= PAGE_SECTION_MASK;
	mminit_validate_memmodel_limits(&start, &end);
	for (unsigned long pfn = start; pfn < end; pfn += PAGES_PER_SECTION) {
		unsigned long section = pfn_to_section_nr(pfn);
		sparse_index_init(section, nid);
		mem_section *ms = __nr_to_section(section);
		if (ms && !ms->section_mem_map) {
			ms->section_mem_map = static_cast<unsigned long>(nid) << SECTION_NID_SHIFT |
					      SECTION_IS_ONLINE;
			section_mark_present(ms);
		}
	}
}

void *sparse_buffer_alloc(unsigned long size)
{
	if (!sparsemap_buf)
		return nullptr;
	auto cur = ALIGN_UP(reinterpret_cast<unsigned long>(sparsemap_buf), size);
	if (cur + size > reinterpret_cast<unsigned long>(sparsemap_buf_end))
		return nullptr;
	sparsemap_buf = reinterpret_cast<void *>(cur + size);
	return reinterpret_cast<void *>(cur);
}

void sparse_buffer_fini(void)
{
	unsigned long size = static_cast<char *>(sparsemap_buf_end) - static_cast<char *>(sparsemap_buf);
	if (sparsemap_buf && size)
		memblock_free(__pa(sparsemap_buf), size);
	sparsemap_buf = nullptr;
	sparsemap_buf_end = nullptr;
}

page *sparse_mem_map_populate(unsigned long pnum, int nid, void *altmap)
{
	unsigned long start = reinterpret_cast<unsigned long>(pfn_to_page(section_nr_to_pfn(pnum)));
	unsigned long end = start + SECTION_MAP_BYTES;
	if (vmemmap_populate(start, end, nid, altmap))
		return nullptr;
	return pfn_to_page(section_nr_to_pfn(pnum));
}

void sparse_init(void)
{
	unsigned long pnum_begin = 0, map_count = 1;
	while (pnum_begin < NR_MEM_SECTIONS && !present_section_nr(pnum_begin))
		pnum_begin++;
	if (pnum_begin >= NR_MEM_SECTIONS)
		return;
	int nid_begin = sparse_early_nid(__nr_to_section(pnum_begin));
	for (unsigned long pnum = pnum_begin + 1;
	     pnum <= static_cast<unsigned long>(__highest_present_section_nr); pnum++) {
		if (!present_section_nr(pnum))
			continue;
		int nid = sparse_early_nid(__nr_to_section(pnum));
		if (nid == nid_begin) {
			map_count++;
			continue;
		}
		sparse_init_nid(nid_begin, pnum_begin, pnum, map_count);
		nid_begin = nid;
		pnum_begin = pnum;
		map_count = 1;
	}
	sparse_init_nid(nid_begin, pnum_begin, static_cast<unsigned long>(__highest_present_section_nr) + 1,
			map_count);
}

void online_mem_sections(unsigned long start_pfn, unsigned long end_pfn)
{
	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += PAGES_PER_SECTION) {
		mem_section *ms = __pfn_to_section(pfn);
		if (WARN_ON(!valid_section(ms)))
			continue;
		ms->section_mem_map |= SECTION_IS_ONLINE;
	}
}

void offline_mem_sections(unsigned long start_pfn, unsigned long end_pfn)
{
	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += PAGES_PER_SECTION) {
		mem_section *ms = __pfn_to_section(pfn);
		if (WARN_ON(!valid_section(ms)))
			continue;
		ms->section_mem_map &= ~SECTION_IS_ONLINE;
	}
}

// Boot map blocks: from the open map buffer, else straight from boot memory.
void *vmemmap_alloc_block(unsigned long size, int node)
{
	if (slab_is_available()) {
		page *p = alloc_pages_node(node, GFP_KERNEL | __GFP_RETRY_MAYFAIL | __GFP_NOWARN,
					   static_cast<unsigned>(get_order(size)));
		if (p)
			return page_address(p);
		static bool warned;
		if (!warned) {
			warned = true;
			warn_alloc(GFP_KERNEL, nullptr, "vmemmap alloc failure: order:%u",
				   static_cast<unsigned>(get_order(size)));
		}
		return nullptr;
	}
	return memblock_virt_alloc_try_nid_raw(size, size, BOOT_MAP_GOAL, MEMBLOCK_ALLOC_ACCESSIBLE, node);
}

void *vmemmap_alloc_block_buf(unsigned long size, int node)
{
	void *p = sparse_buffer_alloc(size);
	return p ? p : vmemmap_alloc_block(size, node);
}

void *vmemmap_alloc_block_zero(unsigned long size, int node)
{
	void *p = vmemmap_alloc_block(size, node);
	if (p)
		memset(p, 0, size);
	return p;
}
