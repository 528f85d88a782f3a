// The mapping tree of an address space: a list in address order plus a
// red-black tree keyed by address whose nodes carry the largest free gap of
// their subtree, and the one place where mapping bounds change
// (__vma_adjust), with splitting and insertion built on it.
#include <korva/bug.h>
#include <korva/errno.h>
#include <korva/mmap.h>
#include <korva/rbtree_augmented.h>
#include <korva/rmap.h>
#include <korva/sched.h>
#include "mmap_file_interim.h"
#include "mmap_internal.h"

namespace {
vm_area_struct *vma_of(rb_node *n) { return rb_entry(n, vm_area_struct, vm_rb); }

// The free space between the predecessor and this mapping's guarded start.
unsigned long vma_compute_gap(vm_area_struct *vma)
{
	unsigned long gap = vm_start_gap(vma);
	if (vma->vm_prev) {
		unsigned long prev_end = vm_end_gap(vma->vm_prev);
		gap = gap > prev_end ? gap - prev_end : 0;
	}
	return gap;
}

void gap_propagate(rb_node *rb, rb_node *stop)
{
	while (rb != stop) {
		vm_area_struct *vma = vma_of(rb);
		unsigned long augmented = vma_compute_subtree_gap(vma);
		if (vma->rb_subtree_gap == augmented)
			break;
		vma->rb_subtree_gap = augmented;
		rb = rb_parent(&vma->vm_rb);
	}
}

void gap_copy(rb_node *rb_old, rb_node *rb_new) { vma_of(rb_new)->rb_subtree_gap = vma_of(rb_old)->rb_subtree_gap; }

void vma_gap_callbacks_rotate(rb_node *rb_old, rb_node *rb_new)
{
	vm_area_struct *old = vma_of(rb_old);
	vma_of(rb_new)->rb_subtree_gap = old->rb_subtree_gap;
	old->rb_subtree_gap = vma_compute_subtree_gap(old);
}

const rb_augment_callbacks vma_gap_callbacks = {gap_propagate, gap_copy, vma_gap_callbacks_rotate};

// Unlinks vma from tree and list; its predecessor is prev when has_prev.
void __vma_unlink_common(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev, bool has_prev)
{
	__vma_rb_erase(vma, &mm->mm_rb);
	vm_area_struct *next = vma->vm_next;
	if (has_prev) {
		prev->vm_next = next;
	} else {
		prev = vma->vm_prev;
		if (prev)
			prev->vm_next = next;
		else
			mm->mmap = next;
	}
	if (next)
		next->vm_prev = prev;
	vmacache_invalidate(mm);
}

void __vma_link(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev, rb_node **rb_link, rb_node *rb_parent)
{
	__vma_link_list(mm, vma, prev, rb_parent);
	__vma_link_rb(mm, vma, rb_link, rb_parent);
}

// Links a mapping that the caller knows not to overlap anything.
void __insert_vm_struct(mm_struct *mm, vm_area_struct *vma)
{
	vm_area_struct *prev;
	rb_node **rb_link, *rb_parent;
	if (find_vma_links(mm, vma->vm_start, vma->vm_end, &prev, &rb_link, &rb_parent))
		BUG();
	__vma_link(mm, vma, prev, rb_link, rb_parent);
	mm->map_count++;
}
} // namespace

void vma_init(vm_area_struct *vma, mm_struct *mm)
{
	*vma = vm_area_struct{};
	vma->vm_mm = mm;
	INIT_LIST_HEAD(&vma->anon_vma_chain);
}

unsigned long vma_compute_subtree_gap(vm_area_struct *vma)
{
	unsigned long max = vma_compute_gap(vma);
	if (vma->vm_rb.rb_left) {
		unsigned long g = vma_of(vma->vm_rb.rb_left)->rb_subtree_gap;
		if (g > max)
			max = g;
	}
	if (vma->vm_rb.rb_right) {
		unsigned long g = vma_of(vma->vm_rb.rb_right)->rb_subtree_gap;
		if (g > max)
			max = g;
	}
	return max;
}

void vma_gap_update(vm_area_struct *vma) { gap_propagate(&vma->vm_rb, nullptr); }

void __vma_rb_erase(vm_area_struct *vma, rb_root *root) { rb_erase_augmented(&vma->vm_rb, root, &vma_gap_callbacks); }

void __vma_link_rb(mm_struct *mm, vm_area_struct *vma, rb_node **rb_link, rb_node *rb_parent)
{
	// The successor's gap now starts at this mapping's end.
	if (vma->vm_next)
		vma_gap_update(vma->vm_next);
	else
		mm->highest_vm_end = vm_end_gap(vma);
	rb_link_node(&vma->vm_rb, rb_parent, rb_link);
	vma->rb_subtree_gap = 0;
	vma_gap_update(vma);
	rb_insert_augmented(&vma->vm_rb, &mm->mm_rb, &vma_gap_callbacks);
}

void __vma_link_file(vm_area_struct *vma)
{
	if (vma->vm_file)
		vma_file_link_interim(vma);
}

void vma_link(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev, rb_node **rb_link, rb_node *rb_parent)
{
	__vma_link(mm, vma, prev, rb_link, rb_parent);
	__vma_link_file(vma);
	mm->map_count++;
}

void unlink_file_vma(vm_area_struct *vma)
{
	if (vma->vm_file)
		vma_file_unlink_interim(vma);
}

vm_area_struct *find_vma(mm_struct *mm, unsigned long addr)
{
	vm_area_struct *vma = vmacache_find(mm, addr);
	if (vma)
		return vma;
	rb_node *n = mm->mm_rb.rb_node;
	while (n) {
		vm_area_struct *tmp = vma_of(n);
		if (tmp->vm_end > addr) {
			vma = tmp;
			if (tmp->vm_start <= addr)
				break;
			n = n->rb_left;
		} else {
			n = n->rb_right;
		}
	}
	if (vma)
		vmacache_update(addr, vma);
	return vma;
}

vm_area_struct *find_vma_prev(mm_struct *mm, unsigned long addr, vm_area_struct **pprev)
{
	vm_area_struct *vma = find_vma(mm, addr);
	if (vma) {
		*pprev = vma->vm_prev;
	} else {
		rb_node *rb = rb_last(&mm->mm_rb);
		*pprev = rb ? vma_of(rb) : nullptr;
	}
	return vma;
}

vm_area_struct *find_vma_intersection(mm_struct *mm, unsigned long start, unsigned long end)
{
	vm_area_struct *vma = find_vma(mm, start);
	if (vma && end <= vma->vm_start)
		vma = nullptr;
	return vma;
}

int find_vma_links(mm_struct *mm, unsigned long addr, unsigned long end, vm_area_struct **pprev,
		   rb_node ***rb_link, rb_node **rb_parent)
{
	rb_node **link = &mm->mm_rb.rb_node, *parent = nullptr, *rb_prev = nullptr;
	while (*link) {
		parent = *link;
		vm_area_struct *tmp = vma_of(parent);
		if (tmp->vm_end > addr) {
			if (tmp->vm_start < end)
				return -ENOMEM;
			link = &parent->rb_left;
		} else {
			rb_prev = parent;
			link = &parent->rb_right;
		}
	}
	*pprev = rb_prev ? vma_of(rb_prev) : nullptr;
	*rb_link = link;
	*rb_parent = parent;
	return 0;
}

int __vma_adjust(vm_area_struct *vma, unsigned long start, unsigned long end, unsigned long pgoff,
		 vm_area_struct *insert, vm_area_struct *expand)
{
	mm_struct *mm = vma->vm_mm;
	vm_area_struct *next = vma->vm_next, *orig_vma = vma;
	file *filp = vma->vm_file;
	bool start_changed = false, end_changed = false;
	long adjust_next = 0;
	int remove_next = 0;

	if (next && !insert) {
		vm_area_struct *exporter = nullptr, *importer = nullptr;
		if (end >= next->vm_end) {
			if (next == expand) {
				// next grows down over vma, which goes.
				remove_next = 3;
				WARN_ON(end != next->vm_end);
				vm_area_struct *t = vma;
				vma = next;
				next = t;
			} else {
				remove_next = 1 + (end > next->vm_end);
				WARN_ON(remove_next == 2 && end != next->vm_next->vm_end);
				// The first pass of a double removal stops at next's end.
				end = next->vm_end;
			}
			exporter = next;
			importer = vma;
			if (remove_next == 2 && !next->anon_vma)
				exporter = next->vm_next;
		} else if (end > next->vm_start) {
			adjust_next = static_cast<long>((end - next->vm_start) >> PAGE_SHIFT);
			exporter = next;
			importer = vma;
		} else if (end < vma->vm_end) {
			adjust_next = -static_cast<long>((vma->vm_end - end) >> PAGE_SHIFT);
			exporter = vma;
			importer = next;
		}
		// The importer may take pages of the exporter: it needs its anon_vma.
		if (exporter && exporter->anon_vma && !importer->anon_vma) {
			importer->anon_vma = exporter->anon_vma;
			int error = anon_vma_clone(importer, exporter);
			if (error) {
				importer->anon_vma = nullptr;
				return error;
			}
		}
	}
again:
	if (filp && insert)
		__vma_link_file(insert);

	anon_vma *anon = vma->anon_vma;
	if (!anon && adjust_next)
		anon = next->anon_vma;
	if (anon) {
		anon_vma_lock_write(anon);
		anon_vma_interval_tree_pre_update_vma(vma);
		if (adjust_next)
			anon_vma_interval_tree_pre_update_vma(next);
	}
	if (filp) {
		vma_file_unlink_interim(vma);
		if (adjust_next)
			vma_file_unlink_interim(next);
	}

	if (start != vma->vm_start) {
		vma->vm_start = start;
		start_changed = true;
	}
	if (end != vma->vm_end) {
		vma->vm_end = end;
		end_changed = true;
	}
	vma->vm_pgoff = pgoff;
	if (adjust_next) {
		next->vm_start += static_cast<unsigned long>(adjust_next) << PAGE_SHIFT;
		next->vm_pgoff += static_cast<unsigned long>(adjust_next);
	}

	if (filp) {
		if (adjust_next)
			vma_file_link_interim(next);
		vma_file_link_interim(vma);
	}

	if (remove_next) {
		// After the swap vma is not before next: unlink through next's own predecessor.
		if (remove_next != 3)
			__vma_unlink_common(mm, next, vma, true);
		else
			__vma_unlink_common(mm, next, nullptr, false);
		if (filp)
			vma_file_unlink_interim(next);
	} else if (insert) {
		__insert_vm_struct(mm, insert);
	} else {
		if (start_changed)
			vma_gap_update(vma);
		if (end_changed) {
			if (!next)
				mm->highest_vm_end = vm_end_gap(vma);
			else if (!adjust_next)
				vma_gap_update(next);
		}
	}

	if (anon) {
		anon_vma_interval_tree_post_update_vma(vma);
		if (adjust_next)
			anon_vma_interval_tree_post_update_vma(next);
		anon_vma_unlock_write(anon);
	}

	if (remove_next) {
		if (filp)
			fput(filp);
		if (next->anon_vma)
			unlink_anon_vmas(next);
		mm->map_count--;
		vm_area_free(next);
		next = remove_next != 3 ? vma->vm_next : vma;
		if (remove_next == 2) {
			remove_next = 1;
			end = next->vm_end;
			goto again;
		}
		if (next)
			vma_gap_update(next);
		else
			WARN_ON(mm->highest_vm_end != vm_end_gap(vma));
	}
	(void)orig_vma;
	return 0;
}

int __split_vma(mm_struct *mm, vm_area_struct *vma, unsigned long addr, int new_below)
{
	(void)mm;
	if (vma->vm_ops && vma->vm_ops->split) {
		int err = vma->vm_ops->split(vma, addr);
		if (err)
			return err;
	}
	vm_area_struct *n = vm_area_dup(vma);
	if (!n)
		return -ENOMEM;
	if (new_below) {
		n->vm_end = addr;
	} else {
		n->vm_start = addr;
		n->vm_pgoff += (addr - vma->vm_start) >> PAGE_SHIFT;
	}
	int err = anon_vma_clone(n, vma);
	if (err)
		goto out_free;
	if (n->vm_file)
		get_file(n->vm_file);
	if (n->vm_ops && n->vm_ops->open)
		n->vm_ops->open(n);
	if (new_below)
		err = vma_adjust(vma, addr, vma->vm_end, vma->vm_pgoff + ((addr - n->vm_start) >> PAGE_SHIFT), n);
	else
		err = vma_adjust(vma, vma->vm_start, addr, vma->vm_pgoff, n);
	if (!err)
		return 0;
	if (n->vm_ops && n->vm_ops->close)
		n->vm_ops->close(n);
	if (n->vm_file)
		fput(n->vm_file);
	unlink_anon_vmas(n);
out_free:
	vm_area_free(n);
	return err;
}

int split_vma(mm_struct *mm, vm_area_struct *vma, unsigned long addr, int new_below)
{
	if (mm->map_count >= sysctl_max_map_count)
		return -ENOMEM;
	return __split_vma(mm, vma, addr, new_below);
}

int insert_vm_struct(mm_struct *mm, vm_area_struct *vma)
{
	vm_area_struct *prev;
	rb_node **rb_link, *rb_parent;
	if (find_vma_links(mm, vma->vm_start, vma->vm_end, &prev, &rb_link, &rb_parent))
		return -ENOMEM;
	if ((vma->vm_flags & VM_ACCOUNT) && security_vm_enough_memory_mm(mm, static_cast<long>(vma_pages(vma))))
		return -ENOMEM;
	if (vma_is_anonymous(vma)) {
		BUG_ON(vma->anon_vma);
		vma->vm_pgoff = vma->vm_start >> PAGE_SHIFT;
	}
	vma_link(mm, vma, prev, rb_link, rb_parent);
	return 0;
}
