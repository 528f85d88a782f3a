// Locking flags of mapping ranges: one range of one mapping gains or loses
// "locked", merging or splitting at its ends, with locked_vm kept; and
// clearing a range's lock.
#include <korva/errno.h>
#include <korva/mmap.h>
#include <korva/sched.h>
#include "mmap_internal.h"

namespace {
bool vma_is_dax(vm_area_struct *) { return false; } // no DAX files in this build
} // namespace

void munlock_vma_pages_range(vm_area_struct *vma, unsigned long start, unsigned long end)
{
	vma->vm_flags &= VM_LOCKED_CLEAR_MASK;
	while (start < end) {
		unsigned int page_mask = 0;
		page *pg = follow_page_mask(vma, start, FOLL_GET | FOLL_DUMP, &page_mask);
		if (pg && !IS_ERR(pg)) {
			munlock_vma_page(pg);
			put_page(pg);
		}
		start += (page_mask + 1) * PAGE_SIZE;
	}
}

int mlock_fixup(vm_area_struct *vma, vm_area_struct **prev, unsigned long start, unsigned long end,
		vm_flags_t newflags)
{
	mm_struct *mm = vma->vm_mm;
	unsigned long old_flags = vma->vm_flags;
	int ret = 0;
	// Such mappings never get "locked" and are not counted.
	if (newflags == vma->vm_flags || (vma->vm_flags & (VM_SPECIAL | VM_HUGETLB)) ||
	    vma == get_gate_vma(static_cast<mm_struct *>(current->mm)) || vma_is_dax(vma))
		goto out;
	{
		unsigned long pgoff = vma->vm_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT);
		*prev = vma_merge(mm, *prev, start, end, newflags, vma->anon_vma, vma->vm_file, pgoff, vma->vm_policy,
				  vma->vm_userfaultfd_ctx);
		if (*prev) {
			vma = *prev;
			goto success;
		}
	}
	if (start != vma->vm_start) {
		ret = split_vma(mm, vma, start, 1);
		if (ret)
			goto out;
	}
	if (end != vma->vm_end) {
		ret = split_vma(mm, vma, end, 0);
		if (ret)
			goto out;
	}
success:
	{
		int nr_pages = static_cast<int>((end - start) >> PAGE_SHIFT);
		bool lock = newflags & VM_LOCKED;
		if (!lock)
			nr_pages = -nr_pages;
		else if (old_flags & VM_LOCKED)
			nr_pages = 0;
		mm->locked_vm += static_cast<unsigned long>(static_cast<long>(nr_pages));
		if (lock)
			vma->vm_flags = newflags;
		else
			munlock_vma_pages_range(vma, start, end);
	}
out:
	*prev = vma;
	return ret;
}
