// Reading and writing another address space (debuggers, /proc memory
// files): page by page through pinned pages, or through the mapping's
// access operation where pages cannot be pinned. Only a short count tells
// of a failure.
#include <korva/kernel.h>
#include <korva/kstd.h>
#include <korva/mmap.h>
#include <korva/sched.h>
#include <korva/string.h>
#include "mmap_internal.h"

int __access_remote_vm(task_struct *tsk, mm_struct *mm, unsigned long addr, void *buf, int len,
		       unsigned int gup_flags)
{
	int write = gup_flags & FOLL_WRITE;
	char *p = static_cast<char *>(buf);
	if (down_read_killable(&mm->mmap_sem))
		return 0;
	while (len) {
		page *pg = nullptr;
		vm_area_struct *vma = nullptr;
		long ret = get_user_pages_remote(tsk, mm, addr, 1, gup_flags, &pg, &vma, nullptr);
		int bytes;
		if (ret <= 0) {
			// Mappings whose pages cannot be pinned may read themselves.
			vma = find_vma(mm, addr);
			if (!vma || vma->vm_start > addr)
				break;
			if (!vma->vm_ops || !vma->vm_ops->access)
				break;
			bytes = vma->vm_ops->access(vma, addr, p, len, write);
			if (bytes <= 0)
				break;
		} else {
			int offset = static_cast<int>(addr & (PAGE_SIZE - 1));
			bytes = kstd::min(len, static_cast<int>(PAGE_SIZE) - offset);
			char *maddr = static_cast<char *>(page_address(pg));
			if (write) {
				memcpy(maddr + offset, p, static_cast<size_t>(bytes));
				set_page_dirty_lock(pg);
			} else {
				memcpy(p, maddr + offset, static_cast<size_t>(bytes));
			}
			put_page(pg);
		}
		len -= bytes;
		p += bytes;
		addr += static_cast<unsigned long>(bytes);
	}
	up_read(&mm->mmap_sem);
	return static_cast<int>(p - static_cast<char *>(buf));
}

int access_remote_vm(mm_struct *mm, unsigned long addr, void *buf, int len, unsigned int gup_flags)
{
	return __access_remote_vm(nullptr, mm, addr, buf, len, gup_flags);
}

int access_process_vm(task_struct *tsk, unsigned long addr, void *buf, int len, unsigned int gup_flags)
{
	mm_struct *mm = get_task_mm(tsk);
	if (!mm)
		return 0;
	int ret = __access_remote_vm(tsk, mm, addr, buf, len, gup_flags);
	mmput(mm);
	return ret;
}
