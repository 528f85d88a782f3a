// mprotect and pkey_mprotect: new access rights for every mapping of a
// range, merging or splitting mappings at its ends and charging a private
// mapping's commit once when it first becomes writable.
#include <korva/errno.h>
#include <korva/mmap.h>
#include <korva/sched.h>
#include <korva/syscall_wrapper.h>
#include "mmap_internal.h"
#include "mmap_task_interim.h"

namespace {
mm_struct *current_mm() { return static_cast<mm_struct *>(current->mm); }

// Protection keys are not enabled on this build's processors: only key 0
// exists.
bool mm_pkey_is_allocated(mm_struct *, int pkey) { return pkey == 0; }

bool arch_validate_prot(unsigned long prot)
{
	return (prot & ~(PROT_READ | PROT_WRITE | PROT_EXEC | PROT_SEM)) == 0;
}

long sys_mprotect(unsigned long start, unsigned long len, unsigned long prot)
{
	return do_mprotect_pkey(start, len, prot, -1);
}

long sys_pkey_mprotect(unsigned long start, unsigned long len, unsigned long prot, int pkey)
{
	return do_mprotect_pkey(start, len, prot, pkey);
}
} // namespace

int mprotect_fixup(vm_area_struct *vma, vm_area_struct **pprev, unsigned long start, unsigned long end,
		   unsigned long newflags)
{
	mm_struct *mm = vma->vm_mm;
	unsigned long oldflags = vma->vm_flags;
	long nrpages = static_cast<long>((end - start) >> PAGE_SHIFT);
	unsigned long charged = 0;
	int error;

	if (newflags == oldflags) {
		*pprev = vma;
		return 0;
	}
	// The raw-frame protection-none check only matters on processors with
	// the terminal-fault weakness, which this build does not treat.
	if (newflags & VM_WRITE) {
		// The range would become data beyond the data limit.
		if (!may_expand_vm(mm, newflags, static_cast<unsigned long>(nrpages)) &&
		    may_expand_vm(mm, oldflags, static_cast<unsigned long>(nrpages)))
			return -ENOMEM;
		if (!(oldflags & (VM_ACCOUNT | VM_WRITE | VM_HUGETLB | VM_SHARED | VM_NORESERVE))) {
			charged = static_cast<unsigned long>(nrpages);
			if (security_vm_enough_memory_mm(mm, static_cast<long>(charged)))
				return -ENOMEM;
			newflags |= VM_ACCOUNT;
		}
	}

	{
		unsigned long pgoff = vma->vm_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT);
		*pprev = vma_merge(mm, *pprev, start, end, newflags, vma->anon_vma, vma->vm_file, pgoff,
				   vma->vm_policy, vma->vm_userfaultfd_ctx);
		if (*pprev) {
			vma = *pprev;
			goto success;
		}
	}
	*pprev = vma;
	if (start != vma->vm_start) {
		error = split_vma(mm, vma, start, 1);
		if (error)
			goto fail;
	}
	if (end != vma->vm_end) {
		error = split_vma(mm, vma, end, 0);
		if (error)
			goto fail;
	}
success:
	vma->vm_flags = newflags;
	{
		int dirty_accountable = vma_wants_writenotify(vma, vma->vm_page_prot);
		vma_set_page_prot(vma);
		change_protection(vma, start, end, vma->vm_page_prot, dirty_accountable, 0);
	}
	// A private locked read-only range breaks copy-on-write now, not at the first write.
	if ((oldflags & (VM_WRITE | VM_SHARED | VM_LOCKED)) == VM_LOCKED && (newflags & VM_WRITE))
		populate_vma_page_range(vma, start, end, nullptr);
	vm_stat_account(mm, oldflags, -nrpages);
	vm_stat_account(mm, newflags, nrpages);
	perf_event_mmap(vma);
	return 0;
fail:
	vm_unacct_memory(static_cast<long>(charged));
	return error;
}

int do_mprotect_pkey(unsigned long start, size_t len, unsigned long prot, int pkey)
{
	mm_struct *mm = current_mm();
	const unsigned long grows = prot & (PROT_GROWSDOWN | PROT_GROWSUP);
	const bool rier = (current_personality_interim() & READ_IMPLIES_EXEC) && (prot & PROT_READ);

	if (grows == (PROT_GROWSDOWN | PROT_GROWSUP))
		return -EINVAL;
	if (start & ~PAGE_MASK)
		return -EINVAL;
	if (!len)
		return 0;
	len = PAGE_ALIGN(len);
	unsigned long end = start + len;
	if (end <= start)
		return -ENOMEM;
	if (!arch_validate_prot(prot & ~grows))
		return -EINVAL;
	unsigned long reqprot = prot;

	if (down_write_killable(&mm->mmap_sem))
		return -EINTR;

	int error = -EINVAL;
	vm_area_struct *vma, *prev;
	unsigned long nstart;
	if (pkey != -1 && !mm_pkey_is_allocated(mm, pkey))
		goto out;
	error = -ENOMEM;
	vma = find_vma(mm, start);
	if (!vma)
		goto out;
	prev = vma->vm_prev;
	if (grows & PROT_GROWSDOWN) {
		if (vma->vm_start >= end)
			goto out;
		start = vma->vm_start;
		error = -EINVAL;
		if (!(vma->vm_flags & VM_GROWSDOWN))
			goto out;
	} else {
		if (vma->vm_start > start)
			goto out;
		// No mapping grows upwards here.
		error = -EINVAL;
		if (grows & PROT_GROWSUP)
			goto out;
	}
	if (start > vma->vm_start)
		prev = vma;
	prot &= ~grows;

	for (nstart = start;;) {
		unsigned long newflags, tmp;
		unsigned long mask_off_old_flags;
		unsigned long this_prot = prot;
		if (rier && (vma->vm_flags & VM_MAYEXEC))
			this_prot |= PROT_EXEC;
		// Protection keys are off: the key is always 0.
		unsigned long new_vma_pkey = 0;
		mask_off_old_flags = VM_READ | VM_WRITE | VM_EXEC | VM_PKEY_MASK;
		newflags = (this_prot & (PROT_READ | PROT_WRITE | PROT_EXEC)) | (new_vma_pkey << VM_PKEY_SHIFT);
		newflags |= vma->vm_flags & ~mask_off_old_flags;

		// A permission needs its may-bit, four bits higher.
		if ((newflags & ~(newflags >> 4)) & VM_ACCESS_FLAGS) {
			error = -EACCES;
			goto out;
		}
		error = security_file_mprotect(vma, reqprot, this_prot);
		if (error)
			goto out;
		tmp = vma->vm_end;
		if (tmp > end)
			tmp = end;
		error = mprotect_fixup(vma, &prev, nstart, tmp, newflags);
		if (error)
			goto out;
		nstart = tmp;
		if (nstart < prev->vm_end)
			nstart = prev->vm_end;
		if (nstart >= end)
			goto out;
		vma = prev->vm_next;
		if (!vma || vma->vm_start != nstart) {
			error = -ENOMEM;
			goto out;
		}
	}
out:
	up_write(&mm->mmap_sem);
	return error;
}

// __x64_sys_mprotect, __ia32_sys_mprotect, __x64_sys_pkey_mprotect, __ia32_sys_pkey_mprotect:
SYSCALL_WRAPPER_64(mprotect, sys_mprotect)
SYSCALL_WRAPPER_IA32(mprotect, sys_mprotect)
SYSCALL_WRAPPER_64(pkey_mprotect, sys_pkey_mprotect)
SYSCALL_WRAPPER_IA32(pkey_mprotect, sys_pkey_mprotect)
