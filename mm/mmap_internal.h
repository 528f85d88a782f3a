#pragma once
// What the mapping layer calls of its neighbours: mapping records made by
// the address-space lifecycle, the commit charge of the security layer, and
// the page-table work (zapping, freeing tables, rewriting protections,
// populating). Those not built yet have weak INTERIM (docs/interim.md)
// forms in mmap_interim.cpp.
#include <korva/mm_struct.h>
#include <korva/notifier.h>

// Mapping records (address-space lifecycle): a zeroed record for mm, a copy
// with an empty chain list, and the free.
vm_area_struct *vm_area_alloc(mm_struct *mm);
vm_area_struct *vm_area_dup(vm_area_struct *orig);
void vm_area_free(vm_area_struct *vma);

// Charges pages to the commit counter (0 or -ENOMEM) and gives them back.
int security_vm_enough_memory_mm(mm_struct *mm, long pages);
void vm_unacct_memory(long pages);
// Address and mapping checks of the security modules (0 or an error).
int security_mmap_addr(unsigned long addr);
int security_mmap_file(file *f, unsigned long prot, unsigned long flags);
int security_file_mprotect(vm_area_struct *vma, unsigned long reqprot, unsigned long prot);

// INTERIM (docs/interim.md): the page-table layer's batch of an unmap,
// until the page-table issue brings its own record.
struct mmu_gather {
	mm_struct *mm;
	unsigned long start, end;
	bool fullmm;
};
void tlb_gather_mmu(mmu_gather *tlb, mm_struct *mm, unsigned long start, unsigned long end);
void tlb_finish_mmu(mmu_gather *tlb, unsigned long start, unsigned long end);
void unmap_vmas(mmu_gather *tlb, vm_area_struct *start_vma, unsigned long start_addr, unsigned long end_addr);
void free_pgtables(mmu_gather *tlb, vm_area_struct *start_vma, unsigned long floor, unsigned long ceiling);
void lru_add_drain(void);
unsigned long change_protection(vm_area_struct *vma, unsigned long start, unsigned long end, pgprot_t newprot,
				int dirty_accountable, int prot_numa);
int __mm_populate(unsigned long addr, unsigned long len, int ignore_errors);
long populate_vma_page_range(vm_area_struct *vma, unsigned long start, unsigned long end, int *nonblocking);
long get_user_pages_remote(task_struct *tsk, mm_struct *mm, unsigned long start, unsigned long nr_pages,
			   unsigned int gup_flags, page **pages, vm_area_struct **vmas, int *locked);
void set_page_dirty_lock(page *pg);
constexpr unsigned FOLL_WRITE = 0x01, FOLL_TOUCH = 0x02, FOLL_GET = 0x04, FOLL_FORCE = 0x10;
// Architecture state of an address space released at its teardown.
void arch_exit_mmap(mm_struct *mm);
void profile_munmap(unsigned long addr);
void perf_event_mmap(vm_area_struct *vma);
// Shared anonymous memory (tmpfs): the address search of a shared-memory
// object and the object behind a new shared anonymous mapping.
unsigned long shmem_get_unmapped_area(file *f, unsigned long addr, unsigned long len, unsigned long pgoff,
				      unsigned long flags);
int shmem_zero_setup(vm_area_struct *vma);
// Protection keys: the execute-only key of mm (0 without keys).
int execute_only_pkey_interim(mm_struct *mm);
// Secondary MMUs told that mm goes away.
void mmu_notifier_release_interim(mm_struct *mm);
// A counted user reference on a task's address space (null for kernel
// threads), and its release.
mm_struct *get_task_mm(task_struct *task);
void mmput(mm_struct *mm);
// TLB flush of a range of mm's addresses (the page-table issue's).
void flush_tlb_mm_range(mm_struct *mm, unsigned long start, unsigned long end, unsigned long vmflag);
// The page mapped at an address (with FOLL_GET a reference), or null; the
// mask of further pages the same entry maps. Moving a page off the
// unevictable list (the caller holds the page lock).
constexpr unsigned FOLL_DUMP = 0x08;
page *follow_page_mask(vm_area_struct *vma, unsigned long address, unsigned int foll_flags,
		       unsigned int *page_mask);
unsigned int munlock_vma_page(page *pg);
// The locks of a lowest-level table and of a middle-level entry.
spinlock_t *pte_lockptr(mm_struct *mm, u64 *pmd);
spinlock_t *pmd_lockptr(mm_struct *mm, u64 *pmd);
// Memory hot-plug notifications (subsystem 24).
int register_memory_notifier(notifier_block *nb);
