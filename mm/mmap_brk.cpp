// The heap (brk), stacks that grow down on demand with a guard gap below,
// and the address-space limits every mapping path shares.
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/mman.h>
#include <korva/mmap.h>
#include <korva/printk.h>
#include <korva/rmap.h>
#include <korva/sched.h>
#include <korva/syscall_wrapper.h>
#include <korva/vmstat.h>
#include "mmap_internal.h"
#include "mmap_task_interim.h"

bool ignore_rlimit_data;

namespace {
mm_struct *current_mm() { return static_cast<mm_struct *>(current->mm); }

int set_ignore_rlimit_data(char *)
{
	ignore_rlimit_data = true;
	return 1;
}
__setup("ignore_rlimit_data", set_ignore_rlimit_data);

bool is_data_mapping(unsigned long flags) { return (flags & (VM_WRITE | VM_SHARED | VM_STACK)) == VM_WRITE; }

// Faults the range in when every future mapping is to be locked.
void mm_populate(unsigned long addr, unsigned long len) { __mm_populate(addr, len, 1); }

long brk_entry(unsigned long brk) { return static_cast<long>(sys_brk(brk)); }
} // namespace

bool may_expand_vm(mm_struct *mm, unsigned long flags, unsigned long npages)
{
	if (mm->total_vm + npages > rlimit(RLIMIT_AS) >> PAGE_SHIFT)
		return false;
	if (is_data_mapping(flags) && mm->data_vm + npages > rlimit(RLIMIT_DATA) >> PAGE_SHIFT) {
		// A data limit of 0 with room under the hard limit still allows.
		if (rlimit(RLIMIT_DATA) == 0 && mm->data_vm + npages <= rlimit_max(RLIMIT_DATA) >> PAGE_SHIFT)
			return true;
		static bool warned;
		if (!warned) {
			warned = true;
			pr_warn("mmap: %s (%d): VmData %lu exceed data ulimit %lu. Update limits%s.\n", current->comm,
				current->pid, (mm->data_vm + npages) << PAGE_SHIFT, rlimit(RLIMIT_DATA),
				ignore_rlimit_data ? "" : " or use boot option ignore_rlimit_data");
		}
		if (!ignore_rlimit_data)
			return false;
	}
	return true;
}

int do_brk_flags(unsigned long addr, unsigned long len, unsigned long flags, unmap_list *uf)
{
	mm_struct *mm = current_mm();
	if ((flags & ~VM_EXEC) != 0)
		return -EINVAL;
	flags |= VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | VM_ACCOUNT | mm->def_flags;
	if (current_personality_interim() & READ_IMPLIES_EXEC)
		flags |= VM_EXEC;

	unsigned long mapped_addr = get_unmapped_area(nullptr, addr, len, 0, MAP_FIXED);
	if (mapped_addr & ~PAGE_MASK)
		return static_cast<int>(mapped_addr);

	if (mm->def_flags & VM_LOCKED) {
		unsigned long locked = mm->locked_vm + (len >> PAGE_SHIFT);
		if (locked > rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT && !capable(CAP_IPC_LOCK))
			return -EAGAIN;
	}

	vm_area_struct *vma, *prev;
	rb_node **rb_link, *rb_parent;
	while (find_vma_links(mm, addr, addr + len, &prev, &rb_link, &rb_parent)) {
		if (do_munmap(mm, addr, len, uf))
			return -ENOMEM;
	}
	if (!may_expand_vm(mm, flags, len >> PAGE_SHIFT))
		return -ENOMEM;
	if (mm->map_count > sysctl_max_map_count)
		return -ENOMEM;
	if (security_vm_enough_memory_mm(mm, static_cast<long>(len >> PAGE_SHIFT)))
		return -ENOMEM;

	vma = vma_merge(mm, prev, addr, addr + len, flags, nullptr, nullptr, addr >> PAGE_SHIFT, nullptr,
			vm_userfaultfd_ctx{});
	if (!vma) {
		vma = vm_area_alloc(mm);
		if (!vma) {
			vm_unacct_memory(static_cast<long>(len >> PAGE_SHIFT));
			return -ENOMEM;
		}
		vma->vm_start = addr;
		vma->vm_end = addr + len;
		vma->vm_pgoff = addr >> PAGE_SHIFT;
		vma->vm_flags = flags;
		vma->vm_page_prot = vm_get_page_prot(flags);
		vma_link(mm, vma, prev, rb_link, rb_parent);
	}
	perf_event_mmap(vma);
	mm->total_vm += len >> PAGE_SHIFT;
	mm->data_vm += len >> PAGE_SHIFT;
	if (flags & VM_LOCKED)
		mm->locked_vm += len >> PAGE_SHIFT;
	return 0;
}

int vm_brk_flags(unsigned long addr, unsigned long request, unsigned long flags)
{
	mm_struct *mm = current_mm();
	unsigned long len = PAGE_ALIGN(request);
	if (len < request)
		return -ENOMEM;
	if (!len)
		return 0;
	if (down_write_killable(&mm->mmap_sem))
		return -EINTR;
	int ret = do_brk_flags(addr, len, flags, nullptr);
	bool populate = (mm->def_flags & VM_LOCKED) != 0;
	up_write(&mm->mmap_sem);
	if (populate && !ret)
		mm_populate(addr, len);
	return ret;
}

int vm_brk(unsigned long addr, unsigned long len) { return vm_brk_flags(addr, len, 0); }

unsigned long sys_brk(unsigned long brk)
{
	mm_struct *mm = current_mm();
	unsigned long retval, newbrk, oldbrk, min_brk;
	bool populate = false;

	if (down_write_killable(&mm->mmap_sem))
		return static_cast<unsigned long>(-EINTR);

	min_brk = current_brk_randomized_interim() ? mm->start_brk : mm->end_data;
	if (brk < min_brk)
		goto out;
	if (rlimit(RLIMIT_DATA) != RLIM_INFINITY &&
	    (brk - mm->start_brk) + (mm->end_data - mm->start_data) > rlimit(RLIMIT_DATA))
		goto out;

	newbrk = PAGE_ALIGN(brk);
	oldbrk = PAGE_ALIGN(mm->brk);
	if (oldbrk == newbrk) {
		mm->brk = brk;
		goto success;
	}
	if (brk <= mm->brk) {
		if (!do_munmap(mm, newbrk, oldbrk - newbrk, nullptr)) {
			mm->brk = brk;
			goto success;
		}
		goto out;
	}
	{
		// One page always stays free between the heap and the next mapping.
		vm_area_struct *next = find_vma(mm, oldbrk);
		if (next && newbrk + PAGE_SIZE > vm_start_gap(next))
			goto out;
	}
	if (do_brk_flags(oldbrk, newbrk - oldbrk, 0, nullptr) < 0)
		goto out;
	mm->brk = brk;
success:
	populate = newbrk > oldbrk && (mm->def_flags & VM_LOCKED) != 0;
	up_write(&mm->mmap_sem);
	if (populate)
		mm_populate(oldbrk, newbrk - oldbrk);
	return brk;
out:
	retval = mm->brk;
	up_write(&mm->mmap_sem);
	return retval;
}

int expand_downwards(vm_area_struct *vma, unsigned long address)
{
	mm_struct *mm = vma->vm_mm;
	address &= PAGE_MASK;
	if (address < mmap_min_addr)
		return -EPERM;

	// Inaccessible mappings (guards) below a stack do not count for the gap.
	vm_area_struct *prev = vma->vm_prev;
	if (prev && !(prev->vm_flags & VM_GROWSDOWN) && (prev->vm_flags & VM_ACCESS_FLAGS)) {
		if (address - prev->vm_end < stack_guard_gap)
			return -ENOMEM;
	}
	if (anon_vma_prepare(vma))
		return -ENOMEM;

	int error = 0;
	anon_vma_lock_write(vma->anon_vma);
	if (address < vma->vm_start) {
		unsigned long size = vma->vm_end - address;
		unsigned long grow = (vma->vm_start - address) >> PAGE_SHIFT;
		error = -ENOMEM;
		if (grow <= vma->vm_pgoff) {
			error = -ENOMEM;
			if (!may_expand_vm(mm, vma->vm_flags, grow))
				goto out;
			if (size > rlimit(RLIMIT_STACK))
				goto out;
			if ((vma->vm_flags & VM_LOCKED) &&
			    mm->locked_vm + grow > rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT && !capable(CAP_IPC_LOCK))
				goto out;
			error = security_vm_enough_memory_mm(mm, static_cast<long>(grow));
			if (error)
				goto out;
			// Other stacks of this address space may grow under a read-held mmap_sem.
			spin_lock(&mm->page_table_lock);
			if (vma->vm_flags & VM_LOCKED)
				mm->locked_vm += grow;
			vm_stat_account(mm, vma->vm_flags, static_cast<long>(grow));
			anon_vma_interval_tree_pre_update_vma(vma);
			vma->vm_start = address;
			vma->vm_pgoff -= grow;
			anon_vma_interval_tree_post_update_vma(vma);
			vma_gap_update(vma);
			spin_unlock(&mm->page_table_lock);
			perf_event_mmap(vma);
		}
	}
out:
	anon_vma_unlock_write(vma->anon_vma);
	return error;
}

int expand_stack(vm_area_struct *vma, unsigned long address) { return expand_downwards(vma, address); }

vm_area_struct *find_extend_vma(mm_struct *mm, unsigned long addr)
{
	addr &= PAGE_MASK;
	vm_area_struct *vma = find_vma(mm, addr);
	if (!vma)
		return nullptr;
	if (vma->vm_start <= addr)
		return vma;
	if (!(vma->vm_flags & VM_GROWSDOWN) || mm->core_state)
		return nullptr;
	unsigned long start = vma->vm_start;
	if (expand_stack(vma, addr))
		return nullptr;
	if (vma->vm_flags & VM_LOCKED)
		populate_vma_page_range(vma, addr, start, nullptr);
	return vma;
}

namespace {
unsigned long free_kbytes()
{
	long free_pages = static_cast<long>(global_zone_page_state(NR_FREE_PAGES));
	if (free_pages < 0)
		free_pages = 0;
	return static_cast<unsigned long>(free_pages) << (PAGE_SHIFT - 10);
}

int __init init_user_reserve()
{
	sysctl_user_reserve_kbytes = kstd::min(free_kbytes() / 32, 1ul << 17);
	return 0;
}
subsys_initcall(init_user_reserve);

int __init init_admin_reserve()
{
	sysctl_admin_reserve_kbytes = kstd::min(free_kbytes() / 32, 1ul << 13);
	return 0;
}
subsys_initcall(init_admin_reserve);
} // namespace

SYSCALL_WRAPPER_64(brk, brk_entry)
SYSCALL_WRAPPER_IA32(brk, brk_entry)
