// The architecture's memory set-up: boot memory regions from the firmware
// map, NUMA discovery, the virtual memory map, zones, and the hand-over of
// boot memory to the page allocator.
#include <asm/x86_init.h>
#include <asm/boot_layout.h>
#include <asm/e820.h>
#include <asm/pgtable.h>
#include <asm/numa.h>
#include <asm/setup.h>
#include <korva/errno.h>
#include <korva/kernel.h>
#include <korva/mm_init.h>
#include <korva/printk.h>
#include <korva/sections.h>
#include <korva/string.h>
#include "../../../mm/internal.h"

// The memory map lives in the top 512 GiB slot, below the kernel image's
// 1 GiB entries, so it is part of every top-level table that maps the
// kernel.
unsigned long vmemmap_base = 0xffffff8000000000ul;

namespace {
constexpr u64 PTE_PFN_MASK = ((1ull << 52) - 1) & ~0xfffull;
constexpr u64 PMD_SIZE = 2ul << 20;
constexpr u64 PAGE_KERNEL_LARGE = _PAGE_PRESENT | _PAGE_RW | _PAGE_ACCESSED | _PAGE_DIRTY | _PAGE_PSE |
				  _PAGE_GLOBAL;

u64 virt_to_phys_dm(const void *p) { return reinterpret_cast<u64>(p) - page_offset_base; }
} // namespace

unsigned long __pa(const void *addr)
{
	unsigned long a = reinterpret_cast<unsigned long>(addr);
	return a >= __START_KERNEL_map ? __pa_symbol(addr) : a - page_offset_base;
}

page *virt_to_page(const void *addr) { return pfn_to_page(__pa(addr) >> PAGE_SHIFT); }

void *vmemmap_alloc_block_buf(unsigned long size, int node);
void *vmemmap_alloc_block_zero(unsigned long size, int node);

// Maps [start, end) of the memory map with 2 MiB pages.
int vmemmap_populate(unsigned long start, unsigned long end, int node, void *altmap)
{
	(void)altmap;
	for (unsigned long addr = start & ~(PMD_SIZE - 1); addr < end; addr += PMD_SIZE) {
		if (((addr >> 39) & 511) != 511 || ((addr >> 30) & 511) >= 510)
			return -ENOMEM;
		u64 *pud = &level3_kernel_pgt[(addr >> 30) & 511];
		if (!*pud) {
			void *pmd_page = vmemmap_alloc_block_zero(PAGE_SIZE, node);
			if (!pmd_page)
				return -ENOMEM;
			*pud = virt_to_phys_dm(pmd_page) | _KERNPG_TABLE_NOENC;
		}
		u64 *pmd = static_cast<u64 *>(__va(*pud & PTE_PFN_MASK)) + ((addr >> 21) & 511);
		if (*pmd)
			continue;
		void *block = vmemmap_alloc_block_buf(PMD_SIZE, node);
		if (!block)
			return -ENOMEM;
		*pmd = virt_to_phys_dm(block) | (PAGE_KERNEL_LARGE & __default_kernel_pte_mask);
	}
	return 0;
}

// The memory sections, their memory map and the zones, once the boot
// memory regions carry their nodes.
void __init paging_init(void)
{
	// Every page is in the direct map on this 64-bit kernel: the end of
	// low memory is the end of memory.
	if (max_low_pfn < max_pfn)
		max_low_pfn = max_pfn;
	sparse_memory_present_with_active_regions(MAX_NUMNODES);
	sparse_init();
	unsigned long max_zone_pfns[MAX_NR_ZONES] = {};
	max_zone_pfns[ZONE_DMA32] = kstd::min(max_low_pfn, 0x100000ul);
	max_zone_pfns[ZONE_NORMAL] = max_low_pfn;
	free_area_init_nodes(max_zone_pfns);
}

void __init mem_init(void)
{
	free_all_bootmem();
	mem_init_print_info(nullptr);
	x86_init.hyper.init_after_bootmem();
}

// Start-up code and data are done with. The pages are filled with INT3 as
// they go, so that a late call into start-up code traps at once instead of
// running whatever the page holds next.
void free_initmem(void)
{
	e820__reallocate_tables();
	free_reserved_area(__init_begin, __init_end, 0xcc, "unused kernel");
}
