#pragma once
// INTERIM (docs/interim.md): the part of a user mapping that the kernel's
// own mappers touch, until address spaces exist. vm_insert_page records the
// page for the address in `inserted` (one slot per page of the mapping)
// instead of writing a user page table.
#include <korva/types.h>

struct page;

constexpr unsigned long VM_DONTEXPAND = 0x00040000;
constexpr unsigned long VM_DONTDUMP = 0x04000000;

struct vm_area_struct {
	unsigned long vm_start;
	unsigned long vm_end;
	unsigned long vm_flags;
	page **inserted;
};

int vm_insert_page(vm_area_struct *vma, unsigned long addr, page *pg);
