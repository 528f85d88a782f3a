#pragma once
// A private address space for mapping tests: installed as the calling
// task's for the fixture's life, its layout picked for an 8 MiB stack
// without randomisation, and torn down (with its commit charge) at the end.
#include <korva/ktest.h>
#include <korva/mman.h>
#include <korva/mmap.h>
#include <korva/rmap.h>
#include <korva/sched.h>
#include <korva/slab.h>
#include "../mmap_task_interim.h"

namespace mmap_test {
inline void ensure_mm_services()
{
	static bool done;
	if (done)
		return;
	done = true;
#ifdef KORVA_HOST
	// The image sets these up at start-up.
	vm_commit_init();
	anon_vma_init();
#endif
}

struct test_mm {
	mm_struct *mm;
	mm_struct *saved_mm;
	unsigned saved_flags;
	explicit test_mm(bool legacy = false)
	{
		ensure_mm_services();
		mm = static_cast<mm_struct *>(kzalloc(sizeof(mm_struct), GFP_KERNEL));
		mm->mm_rb = RB_ROOT;
		init_rwsem(&mm->mmap_sem);
		spin_lock_init(&mm->page_table_lock);
		atomic_set(&mm->mm_users, 1);
		atomic_set(&mm->mm_count, 1);
		saved_mm = current->mm;
		saved_flags = current->flags;
		current->mm = mm;
		current->flags &= ~PF_RANDOMIZE;
		int saved_legacy = sysctl_legacy_va_layout;
		sysctl_legacy_va_layout = legacy;
		struct rlimit stack = {8ul << 20, RLIM_INFINITY};
		arch_pick_mmap_layout(mm, &stack);
		sysctl_legacy_va_layout = saved_legacy;
	}
	~test_mm()
	{
		exit_mmap(mm);
		current->mm = saved_mm;
		current->flags = saved_flags;
		kfree(mm);
	}
};

inline unsigned long mmap_anon(unsigned long addr, unsigned long len, unsigned long prot,
			       unsigned long flags = MAP_PRIVATE)
{
	return ksys_mmap_pgoff(addr, len, prot, flags | MAP_ANONYMOUS, ~0ul, 0);
}

inline bool is_err(unsigned long v) { return v > static_cast<unsigned long>(-4096); }
} // namespace mmap_test
