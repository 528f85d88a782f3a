// The kernel's own address space: the kernel page tables and no user
// mappings. Kernel threads borrow whichever address space was active.
#include <korva/mmap.h>

extern "C" u64 init_top_pgt[512];

mm_struct init_mm = {
	.mm_rb = RB_ROOT,
	.pgd = init_top_pgt,
	.mm_users = ATOMIC_INIT(2),
	.mm_count = ATOMIC_INIT(1),
	.page_table_lock = __SPIN_LOCK_UNLOCKED(init_mm.page_table_lock),
	.mmap_sem = __RWSEM_INITIALIZER(init_mm.mmap_sem),
	.mmlist = LIST_HEAD_INIT(init_mm.mmlist),
	.arg_lock = __SPIN_LOCK_UNLOCKED(init_mm.arg_lock),
	.context = {.ldt_usr_sem = __RWSEM_INITIALIZER(init_mm.context.ldt_usr_sem),
		    .lock = __MUTEX_INITIALIZER(init_mm.context.lock)},
	.ioctx_lock = __SPIN_LOCK_UNLOCKED(init_mm.ioctx_lock),
};
