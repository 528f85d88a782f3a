// Kernel page tables for device-register mappings, with 1 GiB and 2 MiB
// entries where the range, the physical address and the processor allow.
#include <asm/cpufeature.h>
#include <asm/pgtable.h>
#include <asm/setup.h>
#include <korva/bug.h>
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/kstd.h>
#include <korva/ioremap.h>
#include <korva/mm_types.h>
#include <korva/mmzone.h>
#include <korva/vmalloc.h>

extern "C" u64 init_top_pgt[512];

bool ioremap_huge_disabled;
bool ioremap_pud_capable;
bool ioremap_pmd_capable;

static int __init set_nohugeiomap(char *)
{
	ioremap_huge_disabled = true;
	return 0;
}
early_param("nohugeiomap", set_nohugeiomap);

void __init ioremap_huge_init(void)
{
	if (ioremap_huge_disabled)
		return;
	if (boot_cpu_has(X86_FEATURE_PDPE1GB))
		ioremap_pud_capable = true;
	if (boot_cpu_has(X86_FEATURE_PSE))
		ioremap_pmd_capable = true;
}

namespace {
constexpr u64 PRESENT = 0x001;
constexpr u64 PSE = 0x080;
constexpr unsigned long PUD_SZ = 1ul << 30;
constexpr unsigned long PMD_SZ = 1ul << 21;
constexpr unsigned long PAGE_SZ = 1ul << 12;

u64 *table_of(u64 entry) { return static_cast<u64 *>(__va(entry & PTE_ADDR_MASK)); }

bool table_clear(const u64 *t)
{
	for (int i = 0; i < 512; i++)
		if (t[i])
			return false;
	return true;
}

// Start-up tables came from boot memory and are never given back.
bool table_freeable(const u64 *t) { return !PageReserved(virt_to_page(t)); }

// An empty page-table page left under a 2 MiB slot by an earlier unmap.
bool free_pte_table(u64 *pmd)
{
	u64 v = READ_ONCE(*pmd);
	if (!v)
		return true;
	u64 *pte = table_of(v);
	if ((v & PSE) || !table_clear(pte) || !table_freeable(pte))
		return false;
	WRITE_ONCE(*pmd, 0);
	free_page(reinterpret_cast<unsigned long>(pte));
	return true;
}

// The 2 MiB-level table under a 1 GiB slot, with its empty page tables.
bool free_pmd_table(u64 *pud)
{
	u64 v = READ_ONCE(*pud);
	if (!v)
		return true;
	u64 *pmd = table_of(v);
	if ((v & PSE) || !table_freeable(pmd))
		return false;
	for (int i = 0; i < 512; i++) {
		u64 e = pmd[i];
		if (!e)
			continue;
		if (e & PSE)
			return false;
		u64 *pte = table_of(e);
		if (!table_clear(pte) || !table_freeable(pte))
			return false;
	}
	for (int i = 0; i < 512; i++)
		if (pmd[i])
			free_pte_table(&pmd[i]);
	WRITE_ONCE(*pud, 0);
	free_page(reinterpret_cast<unsigned long>(pmd));
	return true;
}

bool try_huge(u64 *entry, unsigned long addr, unsigned long next, phys_addr_t phys, u64 prot,
	      unsigned long size, bool capable, bool (*free_lower)(u64 *))
{
	if (!capable || next - addr != size || (phys & (size - 1)))
		return false;
	bool had_table = READ_ONCE(*entry) != 0;
	if (!free_lower(entry))
		return false;
	if (had_table)
		flush_tlb_kernel_range(addr, next);
	WRITE_ONCE(*entry, (phys & PTE_ADDR_MASK) | prot | PSE);
	return true;
}

int ioremap_pte_range(u64 *pmd, unsigned long addr, unsigned long end, phys_addr_t phys, u64 prot)
{
	if (!kernel_pgtable_populate(pmd))
		return -ENOMEM;
	BUG_ON(READ_ONCE(*pmd) & PSE);
	u64 *pte = table_of(*pmd);
	for (; addr < end; addr += PAGE_SZ, phys += PAGE_SZ) {
		u64 *e = &pte[(addr >> 12) & 511];
		BUG_ON(READ_ONCE(*e) != 0); // a mapping is never overwritten
		WRITE_ONCE(*e, (phys & PTE_ADDR_MASK) | prot);
	}
	return 0;
}

int ioremap_pmd_range(u64 *pud, unsigned long addr, unsigned long end, phys_addr_t phys, u64 prot)
{
	if (!kernel_pgtable_populate(pud))
		return -ENOMEM;
	BUG_ON(READ_ONCE(*pud) & PSE);
	u64 *pmd = table_of(*pud);
	while (addr < end) {
		unsigned long next = kstd::min((addr & ~(PMD_SZ - 1)) + PMD_SZ, end);
		u64 *e = &pmd[(addr >> 21) & 511];
		if (!try_huge(e, addr, next, phys, prot, PMD_SZ, ioremap_pmd_capable, free_pte_table)) {
			int err = ioremap_pte_range(e, addr, next, phys, prot);
			if (err)
				return err;
		}
		phys += next - addr;
		addr = next;
	}
	return 0;
}

int ioremap_pud_range(u64 *pgd, unsigned long addr, unsigned long end, phys_addr_t phys, u64 prot)
{
	if (!kernel_pgtable_populate(pgd))
		return -ENOMEM;
	u64 *pud = table_of(*pgd);
	while (addr < end) {
		unsigned long next = kstd::min((addr & ~(PUD_SZ - 1)) + PUD_SZ, end);
		u64 *e = &pud[(addr >> 30) & 511];
		if (!try_huge(e, addr, next, phys, prot, PUD_SZ, ioremap_pud_capable, free_pmd_table)) {
			int err = ioremap_pmd_range(e, addr, next, phys, prot);
			if (err)
				return err;
		}
		phys += next - addr;
		addr = next;
	}
	return 0;
}
} // namespace

int ioremap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys_addr, u64 prot)
{
	BUG_ON(addr >= end);
	constexpr unsigned long PGD_SZ = 1ul << 39;
	while (addr < end) {
		unsigned long top = (addr & ~(PGD_SZ - 1)) + PGD_SZ;
		unsigned long next = (top == 0 || top > end) ? end : top;
		int err = ioremap_pud_range(&init_top_pgt[(addr >> 39) & 511], addr, next, phys_addr, prot);
		if (err)
			return err;
		phys_addr += next - addr;
		addr = next;
	}
	// New entries filled only empty slots: nothing stale can be cached.
	return 0;
}
