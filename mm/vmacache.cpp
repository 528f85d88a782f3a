// The per-task cache of recently found mappings: four slots chosen by
// address bits 21-22, invalidated wholesale when the address space's
// sequence number moves (a mapping was removed or changed).
#include <korva/mmap.h>
#include <korva/sched.h>

namespace {
constexpr unsigned VMACACHE_SHIFT = 21;
unsigned vmacache_hash(unsigned long addr) { return (addr >> VMACACHE_SHIFT) & (VMACACHE_SIZE - 1); }

// Only a user task looking at its own address space uses the cache.
bool vmacache_valid_mm(mm_struct *mm) { return current->mm == mm && !(current->flags & PF_KTHREAD); }

void vmacache_flush(task_struct *tsk)
{
	for (auto &v : tsk->vmacache.vmas)
		v = nullptr;
}

bool vmacache_valid(mm_struct *mm)
{
	if (!vmacache_valid_mm(mm))
		return false;
	task_struct *curr = current;
	if (mm->vmacache_seqnum != curr->vmacache.seqnum) {
		// Another thread changed the mappings: start over.
		curr->vmacache.seqnum = mm->vmacache_seqnum;
		vmacache_flush(curr);
		return false;
	}
	return true;
}
} // namespace

void vmacache_update(unsigned long addr, vm_area_struct *newvma)
{
	if (vmacache_valid_mm(newvma->vm_mm))
		current->vmacache.vmas[vmacache_hash(addr)] = newvma;
}

vm_area_struct *vmacache_find(mm_struct *mm, unsigned long addr)
{
	if (!vmacache_valid(mm))
		return nullptr;
	unsigned idx = vmacache_hash(addr);
	for (int i = 0; i < VMACACHE_SIZE; i++) {
		vm_area_struct *vma = current->vmacache.vmas[idx];
		if (vma && vma->vm_start <= addr && vma->vm_end > addr)
			return vma;
		if (++idx == VMACACHE_SIZE)
			idx = 0;
	}
	return nullptr;
}
