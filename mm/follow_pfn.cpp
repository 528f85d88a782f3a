// Looking up the frame or physical address behind a raw-frame or I/O
// mapping: the entry is returned locked, the caller unlocks.
#include <asm/setup.h>
#include <korva/errno.h>
#include <korva/mmap.h>
#include <korva/pagewalk.h>
#include "mmap_internal.h"

namespace {
u64 *table_of(u64 e) { return static_cast<u64 *>(__va(e & PTE_PFN_MASK)); }
bool upper_bad(u64 e) { return (e & ~PTE_PFN_MASK & ~_PAGE_USER) != _KERNPG_TABLE; }
// Not empty and not a plain table pointer.
bool pmd_huge(u64 e) { return e && (e & (_PAGE_PRESENT | _PAGE_PSE)) != _PAGE_PRESENT; }

int follow_pte(mm_struct *mm, unsigned long address, pte_t **ptepp, spinlock_t **ptlp)
{
	return __follow_pte_pmd(mm, address, nullptr, nullptr, ptepp, nullptr, ptlp);
}
} // namespace

// Secondary MMUs are not told of the ranges: no notifier can be
// registered in this build.
int __follow_pte_pmd(mm_struct *mm, unsigned long address, unsigned long *start, unsigned long *end,
		     pte_t **ptepp, pmd_t **pmdpp, spinlock_t **ptlp)
{
	if (!mm->pgd)
		return -EINVAL;
	u64 pgd = mm->pgd[(address >> 39) & 511];
	if (!pgd || upper_bad(pgd))
		return -EINVAL;
	u64 pud = table_of(pgd)[(address >> 30) & 511];
	if (!pud || upper_bad(pud))
		return -EINVAL;
	pmd_t *pmd = &table_of(pud)[(address >> 21) & 511];
	if (pmd_huge(*pmd)) {
		if (!pmdpp)
			return -EINVAL;
		if (start && end) {
			*start = address & ~((1ul << 21) - 1);
			*end = *start + (1ul << 21);
		}
		*ptlp = pmd_lockptr(mm, pmd);
		spin_lock(*ptlp);
		if (pmd_huge(*pmd)) {
			*pmdpp = pmd;
			return 0;
		}
		spin_unlock(*ptlp);
	}
	if (!*pmd || upper_bad(*pmd))
		return -EINVAL;
	if (start && end) {
		*start = address & PAGE_MASK;
		*end = *start + PAGE_SIZE;
	}
	pte_t *ptep = &table_of(*pmd)[(address >> PAGE_SHIFT) & 511];
	*ptlp = pte_lockptr(mm, pmd);
	spin_lock(*ptlp);
	if (!(*ptep & (_PAGE_PRESENT | _PAGE_PROTNONE))) {
		spin_unlock(*ptlp);
		return -EINVAL;
	}
	*ptepp = ptep;
	return 0;
}

int follow_pte_pmd(mm_struct *mm, unsigned long address, unsigned long *start, unsigned long *end, pte_t **ptepp,
		   pmd_t **pmdpp, spinlock_t **ptlp)
{
	return __follow_pte_pmd(mm, address, start, end, ptepp, pmdpp, ptlp);
}

int follow_pfn(vm_area_struct *vma, unsigned long address, unsigned long *pfn)
{
	if (!(vma->vm_flags & (VM_IO | VM_PFNMAP)))
		return -EINVAL;
	pte_t *ptep;
	spinlock_t *ptl;
	int ret = follow_pte(vma->vm_mm, address, &ptep, &ptl);
	if (ret)
		return ret;
	*pfn = pte_pfn(*ptep);
	spin_unlock(ptl);
	return 0;
}

int follow_phys(vm_area_struct *vma, unsigned long address, unsigned int flags, unsigned long *prot,
		resource_size_t *phys)
{
	if (!(vma->vm_flags & (VM_IO | VM_PFNMAP)))
		return -EINVAL;
	pte_t *ptep;
	spinlock_t *ptl;
	if (follow_pte(vma->vm_mm, address, &ptep, &ptl))
		return -EINVAL;
	pte_t pte = *ptep;
	int ret = -EINVAL;
	if (!((flags & FOLL_WRITE) && !(pte & _PAGE_RW))) {
		*prot = pte & ~PTE_PFN_MASK;
		*phys = static_cast<resource_size_t>(pte_pfn(pte)) << PAGE_SHIFT;
		ret = 0;
	}
	spin_unlock(ptl);
	return ret;
}
