// INTERIM (docs/interim.md): weak stand-ins for the neighbours of the
// mapping layer that are not built yet; each owner's strong definition
// replaces its group.
#include <korva/compiler.h>
#include <korva/errno.h>
#include <korva/mman.h>
#include <korva/mmap.h>
#include <korva/sched.h>
#include <korva/slab.h>
#include <korva/string.h>
#include "mmap_internal.h"
#include "mmap_task_interim.h"

// Mapping records and address-space references (M1-01, the address-space
// lifecycle): plain kmalloc records; the last user's put tears the
// mappings down.
__weak vm_area_struct *vm_area_alloc(mm_struct *mm)
{
	auto *vma = static_cast<vm_area_struct *>(kmalloc(sizeof(vm_area_struct), GFP_KERNEL));
	if (vma)
		vma_init(vma, mm);
	return vma;
}
__weak vm_area_struct *vm_area_dup(vm_area_struct *orig)
{
	auto *n = static_cast<vm_area_struct *>(kmalloc(sizeof(vm_area_struct), GFP_KERNEL));
	if (n) {
		*n = *orig;
		INIT_LIST_HEAD(&n->anon_vma_chain);
	}
	return n;
}
__weak void vm_area_free(vm_area_struct *vma) { kfree(vma); }
__weak mm_struct *get_task_mm(task_struct *task)
{
	auto *mm = static_cast<mm_struct *>(task->mm);
	if (!mm || (task->flags & PF_KTHREAD))
		return nullptr;
	atomic_inc(&mm->mm_users);
	return mm;
}
__weak void mmput(mm_struct *mm)
{
	if (atomic_dec_and_test(&mm->mm_users))
		exit_mmap(mm);
}

// Task limits, personality and bitness (M1-01; subsystem 3 for 32-bit
// system calls): a 64-bit task with the default limits.
struct rlimit mmap_rlimits_interim[16] = {
	{RLIM_INFINITY, RLIM_INFINITY}, {RLIM_INFINITY, RLIM_INFINITY}, {RLIM_INFINITY, RLIM_INFINITY},
	{8ul << 20, RLIM_INFINITY},     {RLIM_INFINITY, RLIM_INFINITY}, {RLIM_INFINITY, RLIM_INFINITY},
	{RLIM_INFINITY, RLIM_INFINITY}, {1024, 4096},                   {64ul << 10, 64ul << 10},
	{RLIM_INFINITY, RLIM_INFINITY}, {RLIM_INFINITY, RLIM_INFINITY}, {RLIM_INFINITY, RLIM_INFINITY},
	{RLIM_INFINITY, RLIM_INFINITY}, {0, 0},                         {0, 0},
	{RLIM_INFINITY, RLIM_INFINITY},
};
__weak unsigned long rlimit(unsigned int limit) { return mmap_rlimits_interim[limit].rlim_cur; }
__weak unsigned long rlimit_max(unsigned int limit) { return mmap_rlimits_interim[limit].rlim_max; }
__weak unsigned int current_personality_interim(void) { return 0; }
__weak bool current_randomized_interim(void) { return current->flags & PF_RANDOMIZE; }
__weak bool current_brk_randomized_interim(void) { return false; }
__weak bool in_compat_syscall(void) { return false; }
__weak bool test_thread_flag_ia32_interim(void) { return false; }

// Security hooks (subsystem 38): the capability module's answers.
__weak int security_vm_enough_memory_mm(mm_struct *mm, long pages)
{
	return __vm_enough_memory(mm, pages, capable(CAP_SYS_ADMIN));
}
__weak int security_mmap_addr(unsigned long addr)
{
	if (addr < mmap_min_addr && !capable(CAP_SYS_RAWIO))
		return -EPERM;
	return 0;
}
__weak int security_mmap_file(file *, unsigned long, unsigned long) { return 0; }
__weak int security_file_mprotect(vm_area_struct *, unsigned long, unsigned long) { return 0; }

// Page tables of user address spaces (M1-03): none exist yet, so there is
// nothing to zap, free, rewrite, populate or pin.
__weak void tlb_gather_mmu(mmu_gather *tlb, mm_struct *mm, unsigned long start, unsigned long end)
{
	tlb->mm = mm;
	tlb->start = start;
	tlb->end = end;
	tlb->fullmm = !start && end == ~0ul;
}
__weak void tlb_finish_mmu(mmu_gather *, unsigned long, unsigned long) {}
__weak void unmap_vmas(mmu_gather *, vm_area_struct *, unsigned long, unsigned long) {}
__weak void free_pgtables(mmu_gather *, vm_area_struct *, unsigned long, unsigned long) {}
__weak void lru_add_drain(void) {}
__weak unsigned long change_protection(vm_area_struct *, unsigned long, unsigned long, pgprot_t, int, int)
{
	return 0;
}
__weak int __mm_populate(unsigned long, unsigned long, int) { return 0; }
__weak long populate_vma_page_range(vm_area_struct *, unsigned long, unsigned long, int *) { return 0; }
__weak long get_user_pages_remote(task_struct *, mm_struct *, unsigned long, unsigned long, unsigned int,
				  page **, vm_area_struct **, int *)
{
	return -EFAULT;
}
__weak void set_page_dirty_lock(page *) {}
__weak void mmu_notifier_release_interim(mm_struct *) {}

// The per-address-space LDT and protection keys (subsystem 3).
__weak void arch_exit_mmap(mm_struct *) {}
__weak int execute_only_pkey_interim(mm_struct *) { return 0; }

// Performance events (subsystem 36).
__weak void perf_event_mmap(vm_area_struct *) {}

// Shared anonymous memory (tmpfs, 12.205): no shared-memory object backs
// the mapping; it behaves as private anonymous memory.
__weak unsigned long shmem_get_unmapped_area(file *f, unsigned long addr, unsigned long len, unsigned long pgoff,
					     unsigned long flags)
{
	return static_cast<mm_struct *>(current->mm)->get_unmapped_area(f, addr, len, pgoff, flags);
}
__weak int shmem_zero_setup(vm_area_struct *) { return 0; }

// TLB flushing of user address spaces (M1-03): none are ever loaded yet.
__weak void flush_tlb_mm_range(mm_struct *, unsigned long, unsigned long, unsigned long) {}
__weak page *follow_page_mask(vm_area_struct *, unsigned long, unsigned int, unsigned int *page_mask)
{
	*page_mask = 0;
	return nullptr;
}
// Unevictable lists and page locks (reclaim, subsystem 14): nothing to move.
__weak unsigned int munlock_vma_page(page *) { return 0; }
// Split page-table locks (M1-03): the address space's one lock.
__weak spinlock_t *pte_lockptr(mm_struct *mm, u64 *) { return &mm->page_table_lock; }
__weak spinlock_t *pmd_lockptr(mm_struct *mm, u64 *) { return &mm->page_table_lock; }
// Memory hot-plug (subsystem 24): memory never comes or goes.
__weak int register_memory_notifier(notifier_block *) { return 0; }
