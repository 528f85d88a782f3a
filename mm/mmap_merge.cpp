// Merging a new or changed range with its neighbours, the compatibility
// tests behind it, and the copy of a mapping that a move makes.
#include <korva/bug.h>
#include <korva/errno.h>
#include <korva/mmap.h>
#include <korva/rmap.h>
#include "mmap_file_interim.h"
#include "mmap_internal.h"

namespace {
bool is_mergeable_vma(vm_area_struct *vma, file *filp, unsigned long vm_flags)
{
	if (vma->vm_flags != vm_flags)
		return false;
	if (vma->vm_file != filp)
		return false;
	if (vma->vm_ops && vma->vm_ops->close)
		return false;
	return true;
}

// Either missing with a mapping of at most one chain, or the same.
bool is_mergeable_anon_vma(anon_vma *anon1, anon_vma *anon2, vm_area_struct *vma)
{
	if ((!anon1 || !anon2) && (!vma || list_is_singular(&vma->anon_vma_chain)))
		return true;
	return anon1 == anon2;
}

bool can_vma_merge_after(vm_area_struct *vma, unsigned long vm_flags, anon_vma *anon, file *filp,
			 unsigned long vm_pgoff)
{
	if (is_mergeable_vma(vma, filp, vm_flags) && is_mergeable_anon_vma(anon, vma->anon_vma, vma)) {
		if (vma->vm_pgoff + vma_pages(vma) == vm_pgoff)
			return true;
	}
	return false;
}

// a and b may lend each other their anon_vma when a lies just before b.
bool anon_vma_compatible_ordered(vm_area_struct *a, vm_area_struct *b)
{
	return a->vm_end == b->vm_start && a->vm_policy == b->vm_policy && a->vm_file == b->vm_file &&
	       !((a->vm_flags ^ b->vm_flags) & ~VM_ACCESS_FLAGS) &&
	       b->vm_pgoff == a->vm_pgoff + ((b->vm_start - a->vm_start) >> PAGE_SHIFT);
}

anon_vma *reusable_anon_vma(vm_area_struct *old, vm_area_struct *a, vm_area_struct *b)
{
	if (anon_vma_compatible_ordered(a, b)) {
		anon_vma *av = READ_ONCE(old->anon_vma);
		if (av && list_is_singular(&old->anon_vma_chain))
			return av;
	}
	return nullptr;
}
} // namespace

bool anon_vma_compatible(vm_area_struct *a, vm_area_struct *b) { return anon_vma_compatible_ordered(a, b); }

anon_vma *find_mergeable_anon_vma(vm_area_struct *vma)
{
	anon_vma *av = nullptr;
	if (vma->vm_next) {
		av = reusable_anon_vma(vma->vm_next, vma, vma->vm_next);
		if (av)
			return av;
	}
	if (vma->vm_prev)
		av = reusable_anon_vma(vma->vm_prev, vma->vm_prev, vma);
	return av;
}

bool can_vma_merge_before(vm_area_struct *vma, unsigned long vm_flags, anon_vma *anon, file *filp,
			  unsigned long vm_pgoff, vm_userfaultfd_ctx)
{
	return is_mergeable_vma(vma, filp, vm_flags) && is_mergeable_anon_vma(anon, vma->anon_vma, vma) &&
	       vma->vm_pgoff == vm_pgoff;
}

vm_area_struct *vma_merge(mm_struct *mm, vm_area_struct *prev, unsigned long addr, unsigned long end,
			  unsigned long vm_flags, anon_vma *anon, file *filp, unsigned long pgoff, mempolicy *policy,
			  vm_userfaultfd_ctx uffd_ctx)
{
	unsigned long pglen = (end - addr) >> PAGE_SHIFT;
	if (vm_flags & VM_SPECIAL)
		return nullptr;
	vm_area_struct *next = prev ? prev->vm_next : mm->mmap;
	vm_area_struct *area = next;
	// The request covers area completely: the candidate is the one after.
	if (area && area->vm_end == end)
		next = next->vm_next;

	if (prev && prev->vm_end == addr && prev->vm_policy == policy &&
	    can_vma_merge_after(prev, vm_flags, anon, filp, pgoff)) {
		int err;
		if (next && end == next->vm_start && next->vm_policy == policy &&
		    can_vma_merge_before(next, vm_flags, anon, filp, pgoff + pglen, uffd_ctx) &&
		    is_mergeable_anon_vma(prev->anon_vma, next->anon_vma, nullptr))
			err = __vma_adjust(prev, prev->vm_start, next->vm_end, prev->vm_pgoff, nullptr, prev);
		else
			err = __vma_adjust(prev, prev->vm_start, end, prev->vm_pgoff, nullptr, prev);
		return err ? nullptr : prev;
	}

	if (next && end == next->vm_start && next->vm_policy == policy &&
	    can_vma_merge_before(next, vm_flags, anon, filp, pgoff + pglen, uffd_ctx)) {
		int err;
		if (prev && addr < prev->vm_end) // the tail of prev
			err = __vma_adjust(prev, prev->vm_start, addr, prev->vm_pgoff, nullptr, next);
		else
			err = __vma_adjust(area, addr, next->vm_end, next->vm_pgoff - pglen, nullptr, next);
		return err ? nullptr : next;
	}
	return nullptr;
}

vm_area_struct *copy_vma(vm_area_struct **vmap, unsigned long addr, unsigned long len, unsigned long pgoff,
			 bool *need_rmap_locks)
{
	vm_area_struct *vma = *vmap;
	unsigned long vma_start = vma->vm_start;
	mm_struct *mm = vma->vm_mm;
	bool faulted_in_anon_vma = true;

	// A never-faulted anonymous mapping takes the page offset of its new place.
	if (!vma->vm_file && !vma->anon_vma) {
		pgoff = addr >> PAGE_SHIFT;
		faulted_in_anon_vma = false;
	}
	vm_area_struct *prev;
	rb_node **rb_link, *rb_parent;
	if (find_vma_links(mm, addr, addr + len, &prev, &rb_link, &rb_parent))
		return nullptr;
	vm_area_struct *n = vma_merge(mm, prev, addr, addr + len, vma->vm_flags, vma->anon_vma, vma->vm_file, pgoff,
				      vma->vm_policy, vma->vm_userfaultfd_ctx);
	if (n) {
		if (n->vm_start <= vma_start && vma_start < n->vm_end) {
			// Only a never-faulted source can lie inside what it merged into.
			WARN_ON(faulted_in_anon_vma);
			*vmap = vma = n;
		}
		*need_rmap_locks = n->vm_pgoff <= vma->vm_pgoff;
		return n;
	}
	n = vm_area_dup(vma);
	if (!n)
		return nullptr;
	n->vm_start = addr;
	n->vm_end = addr + len;
	n->vm_pgoff = pgoff;
	if (anon_vma_clone(n, vma)) {
		vm_area_free(n);
		return nullptr;
	}
	if (n->vm_file)
		get_file(n->vm_file);
	if (n->vm_ops && n->vm_ops->open)
		n->vm_ops->open(n);
	vma_link(mm, n, prev, rb_link, rb_parent);
	*need_rmap_locks = false;
	return n;
}
