// Special mappings: pages the kernel supplies (the vDSO and its data)
// mapped into an address space, faulted from a page array or a callback.
#include <korva/bug.h>
#include <korva/errno.h>
#include <korva/kernel.h>
#include <korva/mmap.h>
#include <korva/sched.h>
#include "mmap_internal.h"

namespace {
void special_mapping_close(vm_area_struct *) {}

const char *special_mapping_name(vm_area_struct *vma)
{
	return static_cast<const vm_special_mapping *>(vma->vm_private_data)->name;
}

int special_mapping_mremap(vm_area_struct *new_vma)
{
	auto *sm = static_cast<const vm_special_mapping *>(new_vma->vm_private_data);
	if (WARN_ON_ONCE(current->mm != new_vma->vm_mm))
		return -EFAULT;
	if (sm->mremap)
		return sm->mremap(sm, new_vma);
	return 0;
}

vm_fault_t special_mapping_fault(vm_fault *vmf);

const vm_operations_struct special_mapping_vmops = {
	.close = special_mapping_close,
	.mremap = special_mapping_mremap,
	.fault = special_mapping_fault,
	.name = special_mapping_name,
};

const vm_operations_struct legacy_special_mapping_vmops = {
	.close = special_mapping_close,
	.fault = special_mapping_fault,
};

vm_fault_t special_mapping_fault(vm_fault *vmf)
{
	vm_area_struct *vma = vmf->vma;
	page **pages;
	if (vma->vm_ops == &legacy_special_mapping_vmops) {
		pages = static_cast<page **>(vma->vm_private_data);
	} else {
		auto *sm = static_cast<const vm_special_mapping *>(vma->vm_private_data);
		if (sm->fault)
			return sm->fault(sm, vmf->vma, vmf);
		pages = sm->pages;
	}
	// Offsets past the array's end are a bus error.
	unsigned long pgoff;
	for (pgoff = vmf->pgoff; pgoff && *pages; ++pages)
		pgoff--;
	if (*pages) {
		page *pg = *pages;
		get_page(pg);
		vmf->page = pg;
		return 0;
	}
	return VM_FAULT_SIGBUS;
}
} // namespace

vm_area_struct *__install_special_mapping(mm_struct *mm, unsigned long addr, unsigned long len,
					  unsigned long vm_flags, void *priv, const vm_operations_struct *ops)
{
	vm_area_struct *vma = vm_area_alloc(mm);
	if (!vma)
		return ERR_PTR<vm_area_struct>(-ENOMEM);
	vma->vm_start = addr;
	vma->vm_end = addr + len;
	vma->vm_flags = vm_flags | mm->def_flags | VM_DONTEXPAND;
	vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
	vma->vm_ops = ops;
	vma->vm_private_data = priv;
	int ret = insert_vm_struct(mm, vma);
	if (ret) {
		vm_area_free(vma);
		return ERR_PTR<vm_area_struct>(ret);
	}
	vm_stat_account(mm, vma->vm_flags, static_cast<long>(len >> PAGE_SHIFT));
	perf_event_mmap(vma);
	return vma;
}

bool vma_is_special_mapping(const vm_area_struct *vma, const vm_special_mapping *sm)
{
	return vma->vm_private_data == sm &&
	       (vma->vm_ops == &special_mapping_vmops || vma->vm_ops == &legacy_special_mapping_vmops);
}

vm_area_struct *_install_special_mapping(mm_struct *mm, unsigned long addr, unsigned long len,
					 unsigned long vm_flags, const vm_special_mapping *spec)
{
	return __install_special_mapping(mm, addr, len, vm_flags, const_cast<vm_special_mapping *>(spec),
					 &special_mapping_vmops);
}

int install_special_mapping(mm_struct *mm, unsigned long addr, unsigned long len, unsigned long vm_flags,
			    page **pages)
{
	vm_area_struct *vma = __install_special_mapping(mm, addr, len, vm_flags, pages, &legacy_special_mapping_vmops);
	return IS_ERR(vma) ? static_cast<int>(PTR_ERR(vma)) : 0;
}
