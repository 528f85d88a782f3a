#pragma once
// The kernel's page tables: the direct map of all memory, fixed-address
// slots, temporary and device mappings, the CPU entry area, and page
// protection changes.
#include <korva/types.h>

constexpr u64 _PAGE_BIT_NX = 63;
constexpr u64 _PAGE_NX = 1ull << _PAGE_BIT_NX;
constexpr u64 _PAGE_PWT = 0x008, _PAGE_PCD = 0x010, _PAGE_GLOBAL_BIT = 0x100;
constexpr u64 PTE_FLAGS_PRESENT_RW = 0x003;
constexpr u64 PAGE_KERNEL_FLAGS = 0x163;	  // present, rw, accessed, dirty, global
constexpr u64 PAGE_KERNEL_RO_FLAGS = 0x161;
constexpr u64 PAGE_KERNEL_NOCACHE_FLAGS = 0x17b; // plus PCD and PWT
constexpr u64 PTE_ADDR_MASK = 0x000ffffffffff000ull;

// Fixed-address slots: slot n is at FIXADDR_TOP - n pages.
constexpr unsigned long FIXADDR_TOP = 0xffffffffff7ff000ul;
enum fixed_addresses : unsigned {
	FIX_HOLE,
	FIX_EARLYCON_MEM_BASE,
	FIX_TEXT_POKE1 = 644,
	FIX_TEXT_POKE0 = 645,
	// Slots for early temporary mappings.
	FIX_BTMAP_END = 700,
	FIX_BTMAP_BEGIN = FIX_BTMAP_END + 256 - 1,
	__end_of_fixed_addresses,
};
static_assert(__end_of_fixed_addresses <= 1024, "two page tables hold the slots");

constexpr unsigned long fix_to_virt(unsigned idx) { return FIXADDR_TOP - idx * 4096ul; }

// The CPU entry area: the read-only descriptor-table alias first, then one
// area per processor.
constexpr unsigned long CPU_ENTRY_AREA_BASE = 0xfffffe0000000000ul;
constexpr unsigned long CPU_ENTRY_AREA_RO_IDT = CPU_ENTRY_AREA_BASE;

extern unsigned long max_pfn_mapped;
// The supported page-table bits: no-execute only where the processor has it.
u64 pte_nx_mask(void);
// The bits kernel mappings may use: with page-table isolation no global
// bit, so that no kernel translation outlives the switch to the user half
// (the entry area and entry text, mapped in both halves, set it
// themselves).
extern u64 __default_kernel_pte_mask;

void __set_fixmap(unsigned idx, phys_addr_t phys, u64 flags);
inline void set_fixmap(unsigned idx, phys_addr_t phys) { __set_fixmap(idx, phys, PAGE_KERNEL_FLAGS | pte_nx_mask()); }
inline void set_fixmap_nocache(unsigned idx, phys_addr_t phys)
{
	__set_fixmap(idx, phys, PAGE_KERNEL_NOCACHE_FLAGS | pte_nx_mask());
}
inline void clear_fixmap(unsigned idx) { __set_fixmap(idx, 0, 0); }

void *early_ioremap(phys_addr_t phys, unsigned long size);
void *early_memremap(phys_addr_t phys, unsigned long size);
void early_iounmap(void *addr, unsigned long size);
void early_memunmap(void *addr, unsigned long size);
void *ioremap_nocache(phys_addr_t phys, unsigned long size);
void *ioremap(phys_addr_t phys, unsigned long size);
void iounmap(void *addr);

void cea_set_pte(unsigned long va, phys_addr_t pa, u64 flags);
void populate_kernel_pte_early(unsigned long addr);

int set_memory_ro(unsigned long addr, int numpages);
int set_memory_rw(unsigned long addr, int numpages);
int set_memory_nx(unsigned long addr, int numpages);
int set_memory_x(unsigned long addr, int numpages);

// The page-table entry mapping addr in the kernel's tables and its level
// (1 = 4 KiB, 2 = 2 MiB, 3 = 1 GiB), or null.
u64 *lookup_address(unsigned long addr, int *level);
