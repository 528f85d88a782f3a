#pragma once
// Walks over the page tables of a user range with a callback per level,
// the entry helpers every table walker shares, and the test of one entry
// against a page for the reverse map.
#include <asm/boot_layout.h>
#include <korva/mm_struct.h>

using pte_t = u64;
using pmd_t = u64;
using pud_t = u64;
using p4d_t = u64;
using pgd_t = u64;

struct mm_walk {
	int (*pud_entry)(pud_t *pud, unsigned long addr, unsigned long next, mm_walk *walk);
	int (*pmd_entry)(pmd_t *pmd, unsigned long addr, unsigned long next, mm_walk *walk);
	int (*pte_entry)(pte_t *pte, unsigned long addr, unsigned long next, mm_walk *walk);
	int (*pte_hole)(unsigned long addr, unsigned long next, mm_walk *walk);
	int (*hugetlb_entry)(pte_t *pte, unsigned long hmask, unsigned long addr, unsigned long next, mm_walk *walk);
	int (*test_walk)(unsigned long addr, unsigned long next, mm_walk *walk);
	mm_struct *mm;
	vm_area_struct *vma;
	void *private_;
};

int walk_page_range(unsigned long start, unsigned long end, mm_walk *walk);
int walk_page_vma(vm_area_struct *vma, mm_walk *walk);

// Entry bits of the four-level tables.
// (present, writable, user, accessed, dirty and large come with the boot layout)
constexpr u64 _PAGE_PROTNONE = 0x100;
constexpr u64 _KERNPG_TABLE = _PAGE_PRESENT | _PAGE_RW | _PAGE_ACCESSED | _PAGE_DIRTY;
constexpr u64 PTE_PFN_MASK = 0x000ffffffffff000ull;

unsigned long pte_pfn(pte_t pte);
pte_t ptep_clear_flush(vm_area_struct *vma, unsigned long address, pte_t *ptep);
void pgd_clear_bad(pgd_t *pgd);
void p4d_clear_bad(p4d_t *p4d);
void pud_clear_bad(pud_t *pud);
void pmd_clear_bad(pmd_t *pmd);

// One mapping of a page for the reverse map; the walk fills pmd, pte, ptl.
constexpr unsigned PVMW_SYNC = 0x1, PVMW_MIGRATION = 0x2;
struct page_vma_mapped_walk {
	struct page *page;
	vm_area_struct *vma;
	unsigned long address;
	pmd_t *pmd;
	pte_t *pte;
	spinlock_t *ptl;
	unsigned int flags;
};
bool check_pte(page_vma_mapped_walk *pvmw);

// The locked entry behind an address of mm (the middle entry when huge and
// asked for); 0 or -EINVAL. Frames and physical addresses of raw-frame and
// I/O mappings.
int __follow_pte_pmd(mm_struct *mm, unsigned long address, unsigned long *start, unsigned long *end,
		     pte_t **ptepp, pmd_t **pmdpp, spinlock_t **ptlp);
int follow_pte_pmd(mm_struct *mm, unsigned long address, unsigned long *start, unsigned long *end, pte_t **ptepp,
		   pmd_t **pmdpp, spinlock_t **ptlp);
int follow_pfn(vm_area_struct *vma, unsigned long address, unsigned long *pfn);
int follow_phys(vm_area_struct *vma, unsigned long address, unsigned int flags, unsigned long *prot,
		resource_size_t *phys);
