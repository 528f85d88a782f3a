// The search for a free range over the gap-augmented mapping tree: a
// descent that skips every subtree whose largest gap cannot hold the
// request, lowest address first or highest first.
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/kstrtox.h>
#include <korva/mmap.h>
#include <korva/sched.h>

unsigned long stack_guard_gap = 256ul << PAGE_SHIFT;

namespace {
vm_area_struct *vma_of(rb_node *n) { return rb_entry(n, vm_area_struct, vm_rb); }
unsigned long subtree_gap(rb_node *n) { return vma_of(n)->rb_subtree_gap; }
unsigned long prev_end_gap(vm_area_struct *vma) { return vma->vm_prev ? vm_end_gap(vma->vm_prev) : 0; }
constexpr unsigned long ENOMEM_ADDR = static_cast<unsigned long>(-ENOMEM);

int cmdline_parse_stack_guard_gap(char *p)
{
	char *endp;
	unsigned long val = simple_strtoul(p, &endp, 10);
	if (!*endp)
		stack_guard_gap = val << PAGE_SHIFT;
	return 1;
}
__setup("stack_guard_gap=", cmdline_parse_stack_guard_gap);
} // namespace

unsigned long mm_unmapped_area(mm_struct *mm, const vm_unmapped_area_info *info)
{
	// Every gap of at least length + align_mask holds an aligned block.
	unsigned long length = info->length + info->align_mask;
	if (length < info->length)
		return ENOMEM_ADDR;
	if (info->high_limit < length)
		return ENOMEM_ADDR;
	unsigned long high_limit = info->high_limit - length;
	if (info->low_limit > high_limit)
		return ENOMEM_ADDR;
	unsigned long low_limit = info->low_limit + length;
	unsigned long gap_start, gap_end;

	if (RB_EMPTY_ROOT(&mm->mm_rb))
		goto check_highest;
	{
		vm_area_struct *vma = vma_of(mm->mm_rb.rb_node);
		if (vma->rb_subtree_gap < length)
			goto check_highest;
		for (;;) {
			gap_end = vm_start_gap(vma);
			// Gaps of the left subtree end at or below this mapping's
			// start, not its guard-lowered one: a stack's guard gap
			// may reach below gaps that still fit.
			if (vma->vm_start >= low_limit && vma->vm_rb.rb_left &&
			    subtree_gap(vma->vm_rb.rb_left) >= length) {
				vma = vma_of(vma->vm_rb.rb_left);
				continue;
			}
			gap_start = prev_end_gap(vma);
check_current:
			if (gap_start > high_limit)
				return ENOMEM_ADDR;
			if (gap_end >= low_limit && gap_end > gap_start && gap_end - gap_start >= length)
				goto found;
			if (vma->vm_rb.rb_right && subtree_gap(vma->vm_rb.rb_right) >= length) {
				vma = vma_of(vma->vm_rb.rb_right);
				continue;
			}
			// Climb until coming up from a left child.
			for (;;) {
				rb_node *prev = &vma->vm_rb;
				if (!rb_parent(prev))
					goto check_highest;
				vma = vma_of(rb_parent(prev));
				if (prev == vma->vm_rb.rb_left) {
					gap_start = prev_end_gap(vma);
					gap_end = vm_start_gap(vma);
					goto check_current;
				}
			}
		}
	}
check_highest:
	gap_start = mm->highest_vm_end;
	if (gap_start > high_limit)
		return ENOMEM_ADDR;
found:
	if (gap_start < info->low_limit)
		gap_start = info->low_limit;
	gap_start += (info->align_offset - gap_start) & info->align_mask;
	return gap_start;
}

unsigned long mm_unmapped_area_topdown(mm_struct *mm, const vm_unmapped_area_info *info)
{
	unsigned long length = info->length + info->align_mask;
	if (length < info->length)
		return ENOMEM_ADDR;
	if (info->high_limit < length)
		return ENOMEM_ADDR;
	unsigned long high_limit = info->high_limit - length;
	if (info->low_limit > high_limit)
		return ENOMEM_ADDR;
	unsigned long low_limit = info->low_limit + length;
	unsigned long gap_start, gap_end;

	gap_start = mm->highest_vm_end;
	if (gap_start <= high_limit) {
		gap_end = info->high_limit;
		goto found_highest;
	}
	if (RB_EMPTY_ROOT(&mm->mm_rb))
		return ENOMEM_ADDR;
	{
		vm_area_struct *vma = vma_of(mm->mm_rb.rb_node);
		if (vma->rb_subtree_gap < length)
			return ENOMEM_ADDR;
		for (;;) {
			gap_start = prev_end_gap(vma);
			if (gap_start <= high_limit && vma->vm_rb.rb_right &&
			    subtree_gap(vma->vm_rb.rb_right) >= length) {
				vma = vma_of(vma->vm_rb.rb_right);
				continue;
			}
check_current:
			// Everything further left ends below this mapping's start.
			if (vma->vm_start < low_limit)
				return ENOMEM_ADDR;
			gap_end = vm_start_gap(vma);
			if (gap_start <= high_limit && gap_end > gap_start && gap_end - gap_start >= length)
				goto found;
			if (vma->vm_rb.rb_left && subtree_gap(vma->vm_rb.rb_left) >= length) {
				vma = vma_of(vma->vm_rb.rb_left);
				continue;
			}
			// Climb until coming up from a right child.
			for (;;) {
				rb_node *prev = &vma->vm_rb;
				if (!rb_parent(prev))
					return ENOMEM_ADDR;
				vma = vma_of(rb_parent(prev));
				if (prev == vma->vm_rb.rb_right) {
					gap_start = prev_end_gap(vma);
					goto check_current;
				}
			}
		}
	}
found:
	if (gap_end > info->high_limit)
		gap_end = info->high_limit;
found_highest:
	gap_end -= info->length;
	gap_end -= (gap_end - info->align_offset) & info->align_mask;
	return gap_end;
}

static mm_struct *current_mm_of_task() { return static_cast<mm_struct *>(current->mm); }

unsigned long unmapped_area(const vm_unmapped_area_info *info) { return mm_unmapped_area(current_mm_of_task(), info); }
unsigned long unmapped_area_topdown(const vm_unmapped_area_info *info)
{
	return mm_unmapped_area_topdown(current_mm_of_task(), info);
}
