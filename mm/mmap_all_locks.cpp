// Every file mapping and anon_vma root of one address space locked at
// once, so that no reverse-map walk runs over it (secondary-MMU
// registration), the reserves of the commit limit kept in step with memory
// hot-plug, and the commit counter's set-up.
#include <korva/bitops.h>
#include <korva/bug.h>
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/mman.h>
#include <korva/mmap.h>
#include <korva/mutex.h>
#include <korva/notifier.h>
#include <korva/printk.h>
#include <korva/rmap.h>
#include <korva/sched.h>
#include <korva/vmstat.h>
#include "mmap_file_interim.h"
#include "mmap_internal.h"

namespace {
// One all-locks holder at a time makes the otherwise unordered nesting safe.
DEFINE_MUTEX(mm_all_locks_mutex);

// Bit 0 of the root's tree pointer (always 8-aligned) marks a root this
// operation holds.
unsigned long *root_mark(anon_vma *av) { return reinterpret_cast<unsigned long *>(&av->root->rb_root.rb_root.rb_node); }

void vm_lock_anon_vma(anon_vma *av)
{
	if (!test_bit(0, root_mark(av))) {
		down_write(&av->root->rwsem);
		if (__test_and_set_bit(0, root_mark(av)))
			BUG();
	}
}

void vm_unlock_anon_vma(anon_vma *av)
{
	if (test_bit(0, root_mark(av))) {
		if (!__test_and_clear_bit(0, root_mark(av)))
			BUG();
		up_write(&av->root->rwsem);
	}
}

constexpr unsigned long MEM_ONLINE = 1, MEM_OFFLINE = 4;
constexpr unsigned long USER_RESERVE_MAX = 1ul << 17, ADMIN_RESERVE_MAX = 1ul << 13;
} // namespace

int mm_take_all_locks(mm_struct *mm)
{
	BUG_ON(down_read_trylock(&mm->mmap_sem));
	mutex_lock(&mm_all_locks_mutex);
	// Huge-page file mappings, then the other file mappings, then anon_vma roots.
	for (int pass = 0; pass < 3; pass++) {
		for (vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
			if (signal_pending(current)) {
				mm_drop_all_locks(mm);
				return -EINTR;
			}
			if (pass < 2 && vma->vm_file && !(vma->vm_flags & VM_HUGETLB) == (pass == 1))
				vm_lock_mapping_interim(vma);
			if (pass == 2 && vma->anon_vma) {
				anon_vma_chain *avc;
				list_for_each_entry(avc, &vma->anon_vma_chain, &anon_vma_chain::same_vma)
					vm_lock_anon_vma(avc->anon_vma);
			}
		}
	}
	return 0;
}

void mm_drop_all_locks(mm_struct *mm)
{
	BUG_ON(down_read_trylock(&mm->mmap_sem));
	BUG_ON(!mutex_is_locked(&mm_all_locks_mutex));
	for (vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
		if (vma->anon_vma) {
			anon_vma_chain *avc;
			list_for_each_entry(avc, &vma->anon_vma_chain, &anon_vma_chain::same_vma)
				vm_unlock_anon_vma(avc->anon_vma);
		}
		if (vma->vm_file)
			vm_unlock_mapping_interim(vma);
	}
	mutex_unlock(&mm_all_locks_mutex);
}

int reserve_mem_notifier(notifier_block *, unsigned long action, void *)
{
	unsigned long free_kbytes = global_zone_page_state(NR_FREE_PAGES) << (PAGE_SHIFT - 10);
	switch (action) {
	case MEM_ONLINE:
		// 0 or a value at or above the cap was the administrator's: it stays.
		if (sysctl_user_reserve_kbytes > 0 && sysctl_user_reserve_kbytes < USER_RESERVE_MAX)
			sysctl_user_reserve_kbytes = kstd::min(free_kbytes / 32, USER_RESERVE_MAX);
		if (sysctl_admin_reserve_kbytes > 0 && sysctl_admin_reserve_kbytes < ADMIN_RESERVE_MAX)
			sysctl_admin_reserve_kbytes = kstd::min(free_kbytes / 32, ADMIN_RESERVE_MAX);
		break;
	case MEM_OFFLINE:
		if (sysctl_user_reserve_kbytes > free_kbytes) {
			sysctl_user_reserve_kbytes = kstd::min(free_kbytes / 32, USER_RESERVE_MAX);
			pr_info("mmap: vm.user_reserve_kbytes reset to %lu\n", sysctl_user_reserve_kbytes);
		}
		if (sysctl_admin_reserve_kbytes > free_kbytes) {
			sysctl_admin_reserve_kbytes = kstd::min(free_kbytes / 32, ADMIN_RESERVE_MAX);
			pr_info("mmap: vm.admin_reserve_kbytes reset to %lu\n", sysctl_admin_reserve_kbytes);
		}
		break;
	default:
		break;
	}
	return NOTIFY_OK;
}

notifier_block reserve_mem_nb = {reserve_mem_notifier, nullptr, 0};

void mmap_init(void)
{
	int ret = vm_commit_init();
	WARN_ON(ret);
}

namespace {
int __init init_reserve_notifier()
{
	if (register_memory_notifier(&reserve_mem_nb))
		pr_err("mmap: Failed registering memory add/remove notifier for admin reserve\n");
	return 0;
}
subsys_initcall(init_reserve_notifier);
} // namespace
