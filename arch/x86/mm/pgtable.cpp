// The kernel's page tables for all memory: the direct map built from the
// memory map, fixed-address slots, early and device mappings, the CPU entry
// area and page protection changes.
#include "../kernel/setup_interim.h"
#include <asm/x86_init.h>
#include <asm/cpufeature.h>
#include <asm/e820.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <korva/bug.h>
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/printk.h>
#include <korva/string.h>
#include <korva/bitops.h>
#include <korva/kstd.h>
#include <korva/vmalloc.h>

extern "C" u64 level1_fixmap_pgt[1024];
extern unsigned long max_pfn;
unsigned long max_pfn_mapped;
extern u64 trampoline_pgd_entry;

constexpr u64 PMD_SIZE = 2ul << 20;
constexpr u64 _PAGE_PSE_BIT = 0x080;
constexpr u64 TABLE_FLAGS = 0x063;

static bool kernel_tables_live;

u64 pte_nx_mask(void) { return early_pmd_flags & _PAGE_NX; }
u64 __default_kernel_pte_mask = ~0ull;

static void flush_one(unsigned long addr) { asm volatile("invlpg (%0)" ::"r"(addr) : "memory"); }

// Page-table pages: from the brk area while it is open, then from the
// early allocator inside what is mapped.
static char *pgt_buf, *pgt_buf_end;

static phys_addr_t alloc_pgt_page(void)
{
	extern unsigned long _brk_start;
	if (pgt_buf && pgt_buf < pgt_buf_end) {
		char *p = pgt_buf;
		pgt_buf += 4096;
		return __pa_symbol(p);
	}
	if (_brk_start) {
		void *p = extend_brk(4096, 4096);
		return __pa_symbol(p);
	}
	phys_addr_t limit = kernel_tables_live ? static_cast<phys_addr_t>(max_pfn_mapped) << 12
					       : (1ull << 46);
	phys_addr_t pa = memblock_find_in_range(0, limit, 4096, 4096);
	if (!pa)
		panic("out of memory for kernel page tables");
	memblock_reserve(pa, 4096);
	memset(__va(pa), 0, 4096);
	return pa;
}

static u64 *next_table(u64 *entry)
{
	if (!(*entry & 1))
		*entry = alloc_pgt_page() | TABLE_FLAGS;
	return static_cast<u64 *>(__va(*entry & PTE_ADDR_MASK));
}

static u64 *pmd_of(unsigned long va)
{
	u64 *pud = next_table(&init_top_pgt[(va >> 39) & 511]);
	return next_table(&pud[(va >> 30) & 511]);
}

// The PTE of va, splitting a 2 MiB page on the way.
static u64 *pte_of(unsigned long va)
{
	u64 *pmd = &pmd_of(va)[(va >> 21) & 511];
	if ((*pmd & 1) && (*pmd & _PAGE_PSE_BIT)) {
		phys_addr_t pa = alloc_pgt_page();
		u64 *pte = static_cast<u64 *>(__va(pa));
		u64 base = *pmd & PTE_ADDR_MASK & ~(PMD_SIZE - 1);
		u64 flags = *pmd & ~PTE_ADDR_MASK & ~_PAGE_PSE_BIT;
		for (int i = 0; i < 512; i++)
			pte[i] = (base + i * 4096ul) | flags;
		*pmd = pa | TABLE_FLAGS;
		// Every page of the old large entry may be cached.
		write_cr3(__read_cr3());
	}
	return &next_table(pmd)[(va >> 12) & 511];
}

static void map_range_2m(unsigned long va, phys_addr_t pa, u64 size, u64 flags)
{
	for (u64 off = 0; off < size; off += PMD_SIZE)
		pmd_of(va + off)[((va + off) >> 21) & 511] = (pa + off) | flags | _PAGE_PSE_BIT;
}

// RAM (and the first 2 MiB with the BIOS areas) in the direct map, each
// range widened to whole 2 MiB pages.
void __init init_mem_mapping(void)
{
	if (boot_cpu_has(X86_FEATURE_PTI))
		__default_kernel_pte_mask &= ~_PAGE_GLOBAL_BIT;
	u64 flags = (PAGE_KERNEL_FLAGS | pte_nx_mask()) & __default_kernel_pte_mask;
	map_range_2m(page_offset_base, 0, PMD_SIZE, flags);
	u64 mapped_end = PMD_SIZE;
	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const e820_entry &e = e820_table->entries[i];
		if (e.type != E820_TYPE_RAM && e.type != E820_TYPE_RESERVED_KERN)
			continue;
		u64 start = e.addr & ~(PMD_SIZE - 1);
		u64 end = (e.addr + e.size + PMD_SIZE - 1) & ~(PMD_SIZE - 1);
		if (end > (1ull << 46))
			end = 1ull << 46;
		if (start >= end)
			continue;
		map_range_2m(page_offset_base + start, start, end - start, flags);
		if (end > mapped_end)
			mapped_end = end;
	}
	max_pfn_mapped = max_pfn;
	trampoline_pgd_entry = init_top_pgt[(page_offset_base >> 39) & 511];
	write_cr3(__pa_symbol(init_top_pgt));
	kernel_tables_live = true;
	pr_info("Kernel page tables map RAM up to %#llx\n", static_cast<unsigned long long>(mapped_end));
	x86_init.hyper.init_mem_mapping();
}

// Enough for the direct map of the first 6 GiB before the early allocator
// knows any memory.
void __init early_alloc_pgt_buf(void)
{
	constexpr size_t size = 8 * 4096;
	pgt_buf = static_cast<char *>(extend_brk(size, 4096));
	pgt_buf_end = pgt_buf + size;
}
void __init cleanup_highmap(void) {}
void __init early_ioremap_init(void) {}

void __set_fixmap(unsigned idx, phys_addr_t phys, u64 flags)
{
	BUG_ON(idx >= __end_of_fixed_addresses);
	unsigned long va = fix_to_virt(idx);
	// The two fixed-map page tables cover the top 4 MiB below FIXADDR_TOP's
	// 2 MiB boundary, slot 0 last.
	unsigned long slot = (va - (FIXADDR_TOP + 4096 - 1024 * 4096)) >> 12;
	level1_fixmap_pgt[slot] = flags ? (phys & PTE_ADDR_MASK) | (flags & __default_kernel_pte_mask) : 0;
	flush_one(va);
}

// Early temporary mappings take consecutive fixed slots; they are few and
// short-lived, so the slots are handed out as a stack.
static unsigned btmap_next = FIX_BTMAP_BEGIN;

static void *__early_remap(phys_addr_t phys, unsigned long size, u64 flags)
{
	phys_addr_t first = phys & PTE_ADDR_MASK;
	unsigned long pages = (phys + size - first + 4095) >> 12;
	if (!size || btmap_next + 1 < FIX_BTMAP_END + pages)
		return nullptr;
	unsigned idx = btmap_next;
	for (unsigned long i = 0; i < pages; i++)
		__set_fixmap(idx - i, first + i * 4096, flags | pte_nx_mask());
	btmap_next -= pages;
	return reinterpret_cast<void *>(fix_to_virt(idx) + (phys - first));
}

void *early_ioremap(phys_addr_t phys, unsigned long size)
{
	return __early_remap(phys, size, PAGE_KERNEL_NOCACHE_FLAGS);
}

void *early_memremap(phys_addr_t phys, unsigned long size)
{
	return __early_remap(phys, size, PAGE_KERNEL_FLAGS);
}

void early_iounmap(void *addr, unsigned long size)
{
	unsigned long va = reinterpret_cast<unsigned long>(addr);
	unsigned long first = va & ~4095ul;
	unsigned long pages = (va + size - first + 4095) >> 12;
	unsigned idx = (FIXADDR_TOP - first) >> 12;
	for (unsigned long i = 0; i < pages; i++)
		clear_fixmap(idx - i);
	// Only the most recent mapping gives its slots back.
	if (idx == btmap_next + pages)
		btmap_next = idx;
}

void early_memunmap(void *addr, unsigned long size) { early_iounmap(addr, size); }

// Device mappings: uncached areas of the vmalloc window. Mappings made
// before the window's allocator runs are registered as early areas from a
// small pool and join the allocator's tree when it starts.
namespace {
constexpr int EARLY_IO_AREAS = 64;
vm_struct early_io_areas[EARLY_IO_AREAS];
// Users of each early area: start-up code maps the same firmware tables
// again and again, and shares one mapping.
int early_io_used[EARLY_IO_AREAS];

unsigned long ioremap_align(unsigned long len)
{
	unsigned long order = static_cast<unsigned long>(ilog2(roundup_pow_of_two(len)));
	return 1ul << kstd::clamp(order, 12ul, IOREMAP_MAX_ORDER);
}
} // namespace

void *ioremap_nocache(phys_addr_t phys, unsigned long size)
{
	phys_addr_t first = phys & PTE_ADDR_MASK;
	if (!size)
		return nullptr;
	unsigned long len = (phys + size - first + 4095) & ~4095ul;
	u64 prot = (PAGE_KERNEL_NOCACHE_FLAGS | pte_nx_mask()) & __default_kernel_pte_mask;
	if (vmap_initialized) {
		vm_struct *area = get_vm_area_caller(len, VM_IOREMAP, __builtin_return_address(0));
		if (!area)
			return nullptr;
		area->phys_addr = first;
		unsigned long va = reinterpret_cast<unsigned long>(area->addr);
		if (ioremap_page_range(va, va + len, first, prot)) {
			free_vm_area(area);
			return nullptr;
		}
		return reinterpret_cast<void *>(va + (phys - first));
	}
	for (int i = 0; i < EARLY_IO_AREAS; i++) {
		vm_struct *vm = &early_io_areas[i];
		if (early_io_used[i] && vm->phys_addr == first && vm->size - 4096 >= len) {
			early_io_used[i]++;
			return static_cast<char *>(vm->addr) + (phys - first);
		}
	}
	int i = 0;
	while (i < EARLY_IO_AREAS && early_io_used[i])
		i++;
	if (i == EARLY_IO_AREAS)
		panic("ioremap: out of early device mappings");
	early_io_used[i] = 1;
	vm_struct *vm = &early_io_areas[i];
	*vm = vm_struct{};
	vm->size = len + 4096; // and the guard page
	vm->flags = VM_IOREMAP;
	vm->phys_addr = first;
	vm->caller = __builtin_return_address(0);
	vm_area_register_early(vm, ioremap_align(len));
	unsigned long va = reinterpret_cast<unsigned long>(vm->addr);
	for (unsigned long off = 0; off < len; off += 4096)
		*pte_of(va + off) = (first + off) | prot;
	return reinterpret_cast<void *>(va + (phys - first));
}

void *ioremap(phys_addr_t phys, unsigned long size) { return ioremap_nocache(phys, size); }

void iounmap(void *addr)
{
	void *base = reinterpret_cast<void *>(reinterpret_cast<unsigned long>(addr) & ~4095ul);
	if (vmap_initialized) {
		vm_struct *area = find_vm_area(base);
		if (!area || !(area->flags & VM_IOREMAP)) {
			WARN(1, "iounmap: bad address %p\n", addr);
			return;
		}
		if (area >= early_io_areas && area < early_io_areas + EARLY_IO_AREAS) {
			// The record is the pool's; the mapping may be shared.
			if (!--early_io_used[area - early_io_areas])
				remove_vm_area(base);
		} else
			free_vm_area(area);
		return;
	}
	for (int i = 0; i < EARLY_IO_AREAS; i++) {
		vm_struct *vm = &early_io_areas[i];
		if (!early_io_used[i] || vm->addr != base)
			continue;
		if (--early_io_used[i])
			return;
		unsigned long va = reinterpret_cast<unsigned long>(base);
		for (unsigned long off = 0; off < vm->size - 4096; off += 4096) {
			*pte_of(va + off) = 0;
			flush_one(va + off);
		}
		vm_area_remove_early(base);
		return;
	}
	WARN(1, "iounmap: bad address %p\n", addr);
}

// Page tables for a kernel address from boot memory, before the page
// allocator runs.
void populate_kernel_pte_early(unsigned long addr) { (void)pte_of(addr); }

void cea_set_pte(unsigned long va, phys_addr_t pa, u64 flags)
{
	u64 *pte = pte_of(va);
	*pte = flags ? (pa & PTE_ADDR_MASK) | flags : 0;
	flush_one(va);
}

u64 *lookup_address(unsigned long addr, int *level)
{
	u64 *table = static_cast<u64 *>(__read_cr3() == __pa_symbol(early_top_pgt)
						? early_top_pgt
						: init_top_pgt);
	u64 *e = &table[(addr >> 39) & 511];
	for (int lvl = 3; lvl >= 1; lvl--) {
		if (!(*e & 1))
			return nullptr;
		e = &static_cast<u64 *>(__va(*e & PTE_ADDR_MASK))[(addr >> (12 + 9 * (lvl - 1))) & 511];
		if (lvl >= 2 && (*e & 1) && (*e & _PAGE_PSE_BIT)) {
			*level = lvl;
			return e;
		}
	}
	*level = 1;
	return e;
}

// Splits large pages as needed and changes the flags of each 4 KiB page.
static int change_page_attr(unsigned long addr, int numpages, u64 set, u64 clear)
{
	if (!kernel_tables_live)
		return -EINVAL;
	addr &= ~4095ul;
	for (int i = 0; i < numpages; i++) {
		unsigned long va = addr + i * 4096ul;
		int level;
		if (!lookup_address(va, &level))
			return -EFAULT;
		u64 *pte = pte_of(va);
		*pte = (*pte & ~clear) | set;
		flush_one(va);
	}
	return 0;
}

int set_memory_ro(unsigned long addr, int numpages) { return change_page_attr(addr, numpages, 0, 2); }
int set_memory_rw(unsigned long addr, int numpages) { return change_page_attr(addr, numpages, 2, 0); }
int set_memory_nx(unsigned long addr, int numpages)
{
	return change_page_attr(addr, numpages, pte_nx_mask(), 0);
}
int set_memory_x(unsigned long addr, int numpages)
{
	return change_page_attr(addr, numpages, 0, _PAGE_NX);
}
