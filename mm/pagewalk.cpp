// The generic walk over a user range's page tables, mapping by mapping,
// with the caller's callbacks at each level; holes go to pte_hole.
#include <asm/setup.h>
#include <korva/errno.h>
#include <korva/mmap.h>
#include <korva/pagewalk.h>
#include <korva/printk.h>
#include "mmap_internal.h"

namespace {
constexpr unsigned long PGDIR_SHIFT = 39, PUD_SHIFT = 30, PMD_SHIFT = 21;

bool entry_none(u64 e) { return e == 0; }
// An upper entry that is not a proper table.
bool pud_bad(u64 e) { return (e & ~PTE_PFN_MASK & ~_PAGE_USER) != _KERNPG_TABLE; }
bool pmd_bad(u64 e) { return (e & ~PTE_PFN_MASK & ~_PAGE_USER) != _KERNPG_TABLE; }

u64 *table_of(u64 e) { return static_cast<u64 *>(__va(e & PTE_PFN_MASK)); }
unsigned idx(unsigned long addr, unsigned shift) { return (addr >> shift) & 511; }

// The end of the step from addr at the given level size, capped at end.
unsigned long step_end(unsigned long addr, unsigned long end, unsigned shift)
{
	unsigned long boundary = (addr + (1ul << shift)) & ~((1ul << shift) - 1);
	return boundary - 1 < end - 1 ? boundary : end;
}

int walk_pte_range(u64 *pmd, unsigned long addr, unsigned long end, mm_walk *walk)
{
	u64 *pte = table_of(*pmd);
	for (;; addr += PAGE_SIZE) {
		int err = walk->pte_entry(&pte[idx(addr, PAGE_SHIFT)], addr, addr + PAGE_SIZE, walk);
		if (err)
			return err;
		if (addr + PAGE_SIZE == end)
			return 0;
	}
}

int walk_pmd_range(u64 *pud, unsigned long addr, unsigned long end, mm_walk *walk)
{
	u64 *pmd = table_of(*pud);
	unsigned long next;
	int err = 0;
	do {
		next = step_end(addr, end, PMD_SHIFT);
		u64 *e = &pmd[idx(addr, PMD_SHIFT)];
		if (entry_none(*e) || !walk->vma) {
			if (walk->pte_hole)
				err = walk->pte_hole(addr, next, walk);
			if (err)
				break;
			continue;
		}
		// A huge middle entry is the pmd_entry callback's to handle.
		if (walk->pmd_entry)
			err = walk->pmd_entry(e, addr, next, walk);
		if (err)
			break;
		if (!walk->pte_entry || (*e & _PAGE_PSE))
			continue;
		if (pmd_bad(*e)) {
			pmd_clear_bad(e);
			continue;
		}
		err = walk_pte_range(e, addr, next, walk);
		if (err)
			break;
	} while (addr = next, addr != end);
	return err;
}

int walk_pud_range(u64 *pgd, unsigned long addr, unsigned long end, mm_walk *walk)
{
	u64 *pud = table_of(*pgd);
	unsigned long next;
	int err = 0;
	do {
		next = step_end(addr, end, PUD_SHIFT);
		u64 *e = &pud[idx(addr, PUD_SHIFT)];
		if (entry_none(*e) || !walk->vma) {
			if (walk->pte_hole)
				err = walk->pte_hole(addr, next, walk);
			if (err)
				break;
			continue;
		}
		if (pud_bad(*e)) {
			pud_clear_bad(e);
			if (walk->pte_hole)
				err = walk->pte_hole(addr, next, walk);
			if (err)
				break;
			continue;
		}
		if (walk->pmd_entry || walk->pte_entry)
			err = walk_pmd_range(e, addr, next, walk);
		if (err)
			break;
	} while (addr = next, addr != end);
	return err;
}

// The top level (the fourth level is folded into it).
int walk_pgd_range(unsigned long addr, unsigned long end, mm_walk *walk)
{
	u64 *pgd = walk->mm->pgd;
	unsigned long next;
	int err = 0;
	do {
		next = step_end(addr, end, PGDIR_SHIFT);
		u64 *e = pgd ? &pgd[idx(addr, PGDIR_SHIFT)] : nullptr;
		if (!e || entry_none(*e) || pud_bad(*e)) {
			if (e && !entry_none(*e))
				p4d_clear_bad(e);
			if (walk->pte_hole)
				err = walk->pte_hole(addr, next, walk);
			if (err)
				break;
			continue;
		}
		if (walk->pmd_entry || walk->pte_entry)
			err = walk_pud_range(e, addr, next, walk);
		if (err)
			break;
	} while (addr = next, addr != end);
	return err;
}

int __walk_page_range(unsigned long start, unsigned long end, mm_walk *walk)
{
	vm_area_struct *vma = walk->vma;
	if (vma && (vma->vm_flags & VM_HUGETLB)) {
		// No huge-page file system here: such mappings never exist.
		return 0;
	}
	return walk_pgd_range(start, end, walk);
}

int walk_page_test(unsigned long start, unsigned long end, mm_walk *walk)
{
	vm_area_struct *vma = walk->vma;
	if (walk->test_walk)
		return walk->test_walk(start, end, walk);
	// Raw frames have no page records behind them: never walked.
	if (vma->vm_flags & VM_PFNMAP) {
		int err = 1;
		if (walk->pte_hole)
			err = walk->pte_hole(start, end, walk);
		return err ? err : 1;
	}
	return 0;
}

constexpr const char *PGTABLE_GENERIC = "mm/pgtable-generic";
u64 entry_value(u64 *e) { return *e; }
} // namespace

int walk_page_range(unsigned long start, unsigned long end, mm_walk *walk)
{
	if (start >= end)
		return -EINVAL;
	if (!walk->mm)
		return -EINVAL;
	vm_area_struct *vma = find_vma(walk->mm, start);
	int err = 0;
	unsigned long next;
	do {
		if (!vma) {
			walk->vma = nullptr;
			next = end;
		} else if (start < vma->vm_start) {
			walk->vma = nullptr;
			next = kstd::min(end, vma->vm_start);
		} else {
			walk->vma = vma;
			next = kstd::min(end, vma->vm_end);
			vma = vma->vm_next;
			err = walk_page_test(start, next, walk);
			if (err > 0) {
				err = 0;
				continue;
			}
			if (err < 0)
				break;
		}
		if (walk->vma || walk->pte_hole)
			err = __walk_page_range(start, next, walk);
		if (err)
			break;
	} while (start = next, start < end);
	return err;
}

int walk_page_vma(vm_area_struct *vma, mm_walk *walk)
{
	if (!walk->mm)
		return -EINVAL;
	walk->vma = vma;
	int err = walk_page_test(vma->vm_start, vma->vm_end, walk);
	if (err > 0)
		return 0;
	if (err < 0)
		return err;
	return __walk_page_range(vma->vm_start, vma->vm_end, walk);
}

unsigned long pte_pfn(pte_t pte)
{
	// Entries that are not present keep their frame inverted.
	if (pte && !(pte & (_PAGE_PRESENT | _PAGE_PROTNONE)))
		pte = ~pte;
	return (pte & PTE_PFN_MASK) >> PAGE_SHIFT;
}

pte_t ptep_clear_flush(vm_area_struct *vma, unsigned long address, pte_t *ptep)
{
	mm_struct *mm = vma->vm_mm;
	pte_t pte = __atomic_exchange_n(ptep, 0, __ATOMIC_SEQ_CST);
	if ((pte & _PAGE_PRESENT) || ((pte & _PAGE_PROTNONE) && atomic_read(&mm->tlb_flush_pending)))
		flush_tlb_mm_range(mm, address, address + PAGE_SIZE, 0);
	return pte;
}

// The top level is never cleared: the fifth level is folded.
void pgd_clear_bad(pgd_t *pgd)
{
	pr_err("%s:%d: bad pgd %p(%016lx)\n", PGTABLE_GENERIC, 22, static_cast<void *>(pgd), entry_value(pgd));
}
void p4d_clear_bad(p4d_t *p4d)
{
	pr_err("%s:%d: bad pgd %p(%016lx)\n", PGTABLE_GENERIC, 28, static_cast<void *>(p4d), entry_value(p4d));
	WRITE_ONCE(*p4d, 0);
}
void pud_clear_bad(pud_t *pud)
{
	pr_err("%s:%d: bad pud %p(%016lx)\n", PGTABLE_GENERIC, 34, static_cast<void *>(pud), entry_value(pud));
	WRITE_ONCE(*pud, 0);
}
void pmd_clear_bad(pmd_t *pmd)
{
	pr_err("%s:%d: bad pmd %p(%016lx)\n", PGTABLE_GENERIC, 40, static_cast<void *>(pmd), entry_value(pmd));
	WRITE_ONCE(*pmd, 0);
}

bool check_pte(page_vma_mapped_walk *pvmw)
{
	pte_t e = *pvmw->pte;
	unsigned long pfn;
	if (pvmw->flags & PVMW_MIGRATION) {
		if (!e || (e & (_PAGE_PRESENT | _PAGE_PROTNONE)))
			return false;
		unsigned type = static_cast<unsigned>(e >> 59);
		if (type != 30 && type != 31)
			return false;
		pfn = (~e >> 9) & ((1ul << 49) - 1);
	} else {
		if (!(e & (_PAGE_PRESENT | _PAGE_PROTNONE)))
			return false;
		pfn = pte_pfn(e);
	}
	return pfn == page_to_pfn(pvmw->page);
}
