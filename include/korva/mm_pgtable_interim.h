#pragma once
// INTERIM (docs/interim.md): the page-table calls of the kernel's own
// mappers until user page tables exist (M1-03). apply_to_page_range walks
// the kernel's address space (init_mm) only; vm_insert_page records the
// page in the page array at the mapping's vm_private_data (one slot per
// page) instead of writing a user page table.
#include <korva/mm_struct.h>

// Called for every last-level entry of the range with the table page that
// holds it; a nonzero return stops the walk and is returned.
using pte_fn_t = int (*)(u64 *pte, page *table, unsigned long addr, void *data);
// Makes sure page tables exist for [addr, addr + size) and calls fn for each
// of its last-level entries in order: 0, -EINVAL (an empty or wrapping
// range, an address space other than the kernel's, a huge mapping on the
// way), -ENOMEM or the first nonzero return of fn.
int apply_to_page_range(mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn, void *data);

int vm_insert_page(vm_area_struct *vma, unsigned long addr, page *pg);
