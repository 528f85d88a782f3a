// The mapping calls' paths in guest instructions per operation, on an
// address space of their own installed for the run.
#include <korva/kbench.h>
#include <korva/mmap.h>
#include <korva/sched.h>
#include <korva/slab.h>
#include "../mmap_task_interim.h"

namespace {
mm_struct *bench_mm()
{
	static mm_struct *mm;
	if (!mm) {
		mm = static_cast<mm_struct *>(kzalloc(sizeof(mm_struct), GFP_KERNEL));
		mm->mm_rb = RB_ROOT;
		init_rwsem(&mm->mmap_sem);
		spin_lock_init(&mm->page_table_lock);
		atomic_set(&mm->mm_users, 1);
		struct rlimit stack = {8ul << 20, RLIM_INFINITY};
		mm_struct *saved = current->mm;
		current->mm = mm;
		arch_pick_mmap_layout(mm, &stack);
		current->mm = saved;
	}
	return mm;
}

struct in_bench_mm {
	mm_struct *saved = current->mm;
	in_bench_mm() { current->mm = bench_mm(); }
	~in_bench_mm() { current->mm = saved; }
};

unsigned long anon(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags)
{
	return ksys_mmap_pgoff(addr, len, prot, flags | MAP_ANONYMOUS, ~0ul, 0);
}
} // namespace

// One anonymous page never touched: placed, linked, unlinked, freed.
KBENCH_GOAL(mmap_munmap_page, 1500)
{
	in_bench_mm g;
	for (unsigned long i = 0; i < ops; i++) {
		unsigned long a = anon(0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
		vm_munmap(a, PAGE_SIZE);
	}
}

// The middle page of a three-page mapping made read-only (a split into
// three) and writable again (merged back into one).
KBENCH_GOAL(mprotect_split_merge, 2500)
{
	in_bench_mm g;
	unsigned long a = anon(0x7000000, 3 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED);
	for (unsigned long i = 0; i < ops; i++) {
		do_mprotect_pkey(a + PAGE_SIZE, PAGE_SIZE, PROT_READ, -1);
		do_mprotect_pkey(a + PAGE_SIZE, PAGE_SIZE, PROT_READ | PROT_WRITE, -1);
	}
	vm_munmap(a, 3 * PAGE_SIZE);
}

KBENCH_GOAL(brk_grow_shrink_page, 1200)
{
	in_bench_mm g;
	mm_struct *mm = bench_mm();
	mm->start_data = 0x500000;
	mm->end_data = mm->start_brk = mm->brk = 0x600000;
	for (unsigned long i = 0; i < ops; i++) {
		sys_brk(0x600000 + PAGE_SIZE);
		sys_brk(0x600000);
	}
}

// A lookup in a tree of 64 mappings, without the per-task cache (a kernel
// thread never uses it).
KBENCH_GOAL(find_vma_64, 120)
{
	in_bench_mm g;
	mm_struct *mm = bench_mm();
	constexpr unsigned long BASE = 0x8000000;
	if (mm->map_count < 64)
		for (unsigned long k = 0; k < 64; k++)
			anon(BASE + 2 * k * PAGE_SIZE, PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_FIXED);
	unsigned long sink = 0;
	for (unsigned long i = 0; i < ops; i++)
		sink += find_vma(mm, BASE + 2 * (i & 63) * PAGE_SIZE)->vm_start;
	asm volatile("" ::"r"(sink));
}
