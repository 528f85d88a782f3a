#pragma once
// INTERIM (docs/interim.md): the part of a user mapping that the kernel's
// own mappers touch, until address spaces exist. vm_insert_page records the
// page for the address in `inserted` (one slot per page of the mapping)
// instead of writing a user page table. The address-space record holds only
// its top table, and the kernel's (`init_mm`) is the only one there is.
#include <korva/atomic.h>
#include <korva/rbtree.h>
#include <korva/rcu_types.h>
#include <korva/types.h>

struct page;

struct vm_area_struct;
struct mm_struct {
	u64 *pgd;
	vm_area_struct *mmap; // the areas in address order
	unsigned long total_vm; // pages mapped

	// Lifecycle (tasks): users of the mappings, references to the record,
	// the owning task, address-space flags (dumpability in bits 0-1),
	// peak sizes and the namespace the space was made in.
	atomic_t mm_users;
	atomic_t mm_count;
	struct task_struct *owner;
	unsigned long flags;
	unsigned long def_flags;
	unsigned long hiwater_rss, hiwater_vm;
	long rss_stat[4];
	struct user_namespace *user_ns;
	rcu_head delayed_drop;
};
extern mm_struct init_mm;

// Called for every last-level entry of the range with the table page that
// holds it; a nonzero return stops the walk and is returned.
using pte_fn_t = int (*)(u64 *pte, page *table, unsigned long addr, void *data);
// Makes sure page tables exist for [addr, addr + size) and calls fn for each
// of its last-level entries in order: 0, -EINVAL (an empty or wrapping
// range, an address space other than the kernel's, a huge mapping on the
// way), -ENOMEM or the first nonzero return of fn.
int apply_to_page_range(mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn, void *data);

constexpr unsigned long VM_DONTEXPAND = 0x00040000;
constexpr unsigned long VM_DONTDUMP = 0x04000000;

struct vm_area_struct {
	unsigned long vm_start;
	unsigned long vm_end;
	unsigned long vm_flags;
	page **inserted;
	vm_area_struct *vm_next, *vm_prev;
	rb_node vm_rb;
};

// Links vma into mm's address-ordered list after prev (first when prev is
// null; its successor is then the area of the tree parent, if any).
void __vma_link_list(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev, rb_node *rb_parent);

int vm_insert_page(vm_area_struct *vma, unsigned long addr, page *pg);
