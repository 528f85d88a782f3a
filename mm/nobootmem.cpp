// The boot allocator interface over the boot memory regions, the hand-over
// of all free boot memory to the buddy allocator, and the boot memory test.
#include <korva/bug.h>
#include <korva/init.h>
#include <korva/kernel.h>
#include <korva/kstrtox.h>
#include <korva/printk.h>
#include <korva/slab.h>
#include <korva/string.h>
#include "internal.h"

namespace {
void *phys_to_virt(phys_addr_t p) { return reinterpret_cast<void *>(page_offset_base + p); }

void *__alloc_memory_core_early(int nid, u64 size, u64 align, u64 goal, u64 limit)
{
	memblock_flags flags = system_has_some_mirror ? MEMBLOCK_MIRROR : MEMBLOCK_NONE;
	if (limit > memblock.current_limit)
		limit = memblock.current_limit;
again:
	phys_addr_t addr = memblock_find_in_range_node(size, align, goal, limit, nid, flags);
	if (!addr && (flags & MEMBLOCK_MIRROR)) {
		flags = MEMBLOCK_NONE;
		pr_warn("Could not allocate %pap bytes of mirrored memory\n", &size);
		goto again;
	}
	if (!addr || memblock_reserve(addr, size))
		return nullptr;
	void *ptr = phys_to_virt(addr);
	memset(ptr, 0, size);
	return ptr;
}

void *___alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long goal,
			       unsigned long limit)
{
	if (WARN_ON_ONCE(slab_is_available()))
		return kzalloc(size, GFP_NOWAIT);
	for (;;) {
		void *ptr = __alloc_memory_core_early(NUMA_NO_NODE, size, align, goal, limit);
		if (ptr || !goal)
			return ptr;
		goal = 0;
	}
}

void *___alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal, unsigned long limit)
{
	void *mem = ___alloc_bootmem_nopanic(size, align, goal, limit);
	if (mem)
		return mem;
	pr_alert("bootmem alloc of %lu bytes failed!\n", size);
	panic("Out of memory");
}

void *___alloc_bootmem_node_nopanic(pglist_data *pgdat, unsigned long size, unsigned long align,
				    unsigned long goal, unsigned long limit)
{
	for (;;) {
		void *ptr = __alloc_memory_core_early(pgdat->node_id, size, align, goal, limit);
		if (ptr)
			return ptr;
		ptr = __alloc_memory_core_early(NUMA_NO_NODE, size, align, goal, limit);
		if (ptr || !goal)
			return ptr;
		goal = 0;
	}
}

void *___alloc_bootmem_node(pglist_data *pgdat, unsigned long size, unsigned long align,
			    unsigned long goal, unsigned long limit)
{
	if (WARN_ON_ONCE(slab_is_available()))
		return kzalloc(size, GFP_NOWAIT);
	void *ptr = ___alloc_bootmem_node_nopanic(pgdat, size, align, goal, limit);
	if (ptr)
		return ptr;
	pr_alert("bootmem alloc of %lu bytes failed!\n", size);
	panic("Out of memory");
}

constexpr unsigned long LOW_LIMIT = 0xffffffff;
constexpr unsigned long ANY_LIMIT = ~0ul;
} // namespace

void *__alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long goal)
{
	return ___alloc_bootmem_nopanic(size, align, goal, ANY_LIMIT);
}
void *__alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal)
{
	return ___alloc_bootmem(size, align, goal, ANY_LIMIT);
}
void *__alloc_bootmem_low_nopanic(unsigned long size, unsigned long align, unsigned long goal)
{
	return ___alloc_bootmem_nopanic(size, align, goal, LOW_LIMIT);
}
void *__alloc_bootmem_low(unsigned long size, unsigned long align, unsigned long goal)
{
	return ___alloc_bootmem(size, align, goal, LOW_LIMIT);
}
void *__alloc_bootmem_node_nopanic(pglist_data *pgdat, unsigned long size, unsigned long align,
				   unsigned long goal)
{
	if (WARN_ON_ONCE(slab_is_available()))
		return kzalloc(size, GFP_NOWAIT);
	return ___alloc_bootmem_node_nopanic(pgdat, size, align, goal, ANY_LIMIT);
}
void *__alloc_bootmem_node(pglist_data *pgdat, unsigned long size, unsigned long align, unsigned long goal)
{
	return ___alloc_bootmem_node(pgdat, size, align, goal, ANY_LIMIT);
}
void *__alloc_bootmem_node_high(pglist_data *pgdat, unsigned long size, unsigned long align,
				unsigned long goal)
{
	return __alloc_bootmem_node(pgdat, size, align, goal);
}
void *__alloc_bootmem_low_node(pglist_data *pgdat, unsigned long size, unsigned long align,
			       unsigned long goal)
{
	return ___alloc_bootmem_node(pgdat, size, align, goal, LOW_LIMIT);
}

void free_bootmem(unsigned long addr, unsigned long size) { memblock_free(addr, size); }
void free_bootmem_node(pglist_data *, unsigned long addr, unsigned long size) { memblock_free(addr, size); }

void free_bootmem_late(unsigned long addr, unsigned long size)
{
	unsigned long cursor = (addr + PAGE_SIZE - 1) >> PAGE_SHIFT;
	unsigned long end = (addr + size) >> PAGE_SHIFT;
	for (; cursor < end; cursor++) {
		__free_pages_bootmem(pfn_to_page(cursor), cursor, 0);
		totalram_pages++;
	}
}

static void __free_pages_memory(unsigned long start, unsigned long end)
{
	while (start < end) {
		unsigned order = kstd::min<unsigned>(MAX_ORDER - 1, start ? __builtin_ctzl(start) : MAX_ORDER - 1);
		while (start + (1ul << order) > end)
			order--;
		__free_pages_bootmem(pfn_to_page(start), start, order);
		start += 1ul << order;
	}
}

static unsigned long __free_memory_core(phys_addr_t start, phys_addr_t end)
{
	unsigned long start_pfn = (start + PAGE_SIZE - 1) >> PAGE_SHIFT;
	unsigned long end_pfn = kstd::min(static_cast<unsigned long>(end >> PAGE_SHIFT), max_low_pfn);
	if (start_pfn >= end_pfn)
		return 0;
	__free_pages_memory(start_pfn, end_pfn);
	return end_pfn - start_pfn;
}

unsigned long free_all_bootmem(void)
{
	reset_all_zones_managed_pages();
	memblock_clear_hotplug(0, ~0ull);
	phys_addr_t start, end;
	u64 i;
	for_each_reserved_mem_region(i, &start, &end)
		reserve_bootmem_region(start, end);
	unsigned long count = 0;
	int nid;
	for_each_free_mem_range(i, NUMA_NO_NODE, MEMBLOCK_NONE, &start, &end, &nid) {
		// Memory of a node that stayed offline (too small for a record)
		// has no initialised page records: it is never handed over.
		if (nid >= 0 && nid < static_cast<int>(MAX_NUMNODES) && !node_online(nid))
			continue;
		count += __free_memory_core(start, end);
	}
	totalram_pages += count;
	return count;
}

// Boot memory test.
namespace {
unsigned memtest_pattern __initdata;
constexpr u64 patterns[] = {
	0x0000000000000000ull, 0xffffffffffffffffull, 0x5555555555555555ull, 0xaaaaaaaaaaaaaaaaull,
	0x1111111111111111ull, 0x2222222222222222ull, 0x4444444444444444ull, 0x8888888888888888ull,
	0x3333333333333333ull, 0x6666666666666666ull, 0x9999999999999999ull, 0xccccccccccccccccull,
	0x7777777777777777ull, 0xbbbbbbbbbbbbbbbbull, 0xddddddddddddddddull, 0xeeeeeeeeeeeeeeeeull,
	0x7a6c724156524f4bull,
};
static_assert(sizeof(patterns) / sizeof(patterns[0]) == 17);

void reserve_bad_mem(u64 pattern, phys_addr_t start_bad, phys_addr_t end_bad)
{
	pr_info("  %016llx bad mem addr %pa - %pa reserved\n",
		static_cast<unsigned long long>(__builtin_bswap64(pattern)), &start_bad, &end_bad);
	memblock_reserve(start_bad, end_bad - start_bad);
}

void memtest(u64 pattern, phys_addr_t start_phys, phys_addr_t size)
{
	phys_addr_t start_phys_aligned = ALIGN_UP(start_phys, 8);
	u64 *start = static_cast<u64 *>(phys_to_virt(start_phys_aligned));
	u64 *end = start + (size - (start_phys_aligned - start_phys)) / 8;
	phys_addr_t start_bad = 0, last_bad = 0;
	for (u64 *p = start; p < end; p++)
		*reinterpret_cast<volatile u64 *>(p) = pattern;
	for (u64 *p = start; p < end; p++, start_phys_aligned += 8) {
		if (*reinterpret_cast<volatile u64 *>(p) == pattern)
			continue;
		if (start_phys_aligned == last_bad + 8) {
			last_bad = start_phys_aligned;
			continue;
		}
		if (start_bad)
			reserve_bad_mem(pattern, start_bad, last_bad + 8);
		start_bad = last_bad = start_phys_aligned;
	}
	if (start_bad)
		reserve_bad_mem(pattern, start_bad, last_bad + 8);
}

void do_one_pass(u64 pattern, phys_addr_t start, phys_addr_t end)
{
	u64 i;
	phys_addr_t this_start, this_end;
	for_each_free_mem_range(i, NUMA_NO_NODE, MEMBLOCK_NONE, &this_start, &this_end, nullptr) {
		this_start = kstd::max(kstd::min(this_start, end), start);
		this_end = kstd::max(kstd::min(this_end, end), start);
		if (this_start < this_end) {
			unsigned long long be = __builtin_bswap64(pattern);
			pr_info("  %pa - %pa pattern %016llx\n", &this_start, &this_end, be);
			memtest(pattern, this_start, this_end - this_start);
		}
	}
}
} // namespace

static int __init parse_memtest(char *arg)
{
	if (!arg) {
		memtest_pattern = sizeof(patterns) / sizeof(patterns[0]);
		return 0;
	}
	unsigned long long v;
	int ret = kstrtoull(arg, 0, &v);
	if (ret)
		return ret;
	memtest_pattern = static_cast<unsigned>(v);
	return 0;
}
early_param("memtest", parse_memtest);

void early_memtest(phys_addr_t start, phys_addr_t end)
{
	if (!memtest_pattern)
		return;
	pr_info("early_memtest: # of tests: %u\n", memtest_pattern);
	for (unsigned i = memtest_pattern - 1; i < ~0u; --i) {
		unsigned idx = i % (sizeof(patterns) / sizeof(patterns[0]));
		do_one_pass(patterns[idx], start, end);
	}
}
