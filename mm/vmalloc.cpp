// vmalloc: virtually contiguous kernel memory from single pages, mapped in
// the kernel's page tables inside the window; vmap of given pages; areas
// reserved before the allocator runs; frees from interrupt context handed to
// the system work queue.
#include <asm/pgtable.h>
#include <asm/setup.h>
#include <korva/bug.h>
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/kernel.h>
#include <korva/kstd.h>
#include <korva/workqueue.h>
#include <korva/mm_types.h>
#include <korva/mmzone.h>
#include <korva/nodemask.h>
#include <korva/percpu.h>
#include <korva/preempt.h>
#include <korva/printk.h>
#include <korva/sched.h>
#include <korva/sched/wake_q.h>
#include <korva/slab.h>
#include <korva/smp_call.h>
#include <korva/spinlock.h>
#include <korva/string.h>
#include <korva/vmalloc.h>
#include "internal.h"

extern "C" u64 init_top_pgt[512];

namespace {
constexpr unsigned long PAGE_SZ = 4096;
constexpr u64 TABLE_FLAGS = 0x063;
constexpr u64 PSE = 0x080;
constexpr u64 PRESENT = 0x001;

u64 *table_of(u64 entry) { return static_cast<u64 *>(__va(entry & PTE_ADDR_MASK)); }

// Installing a missing page table races with another CPU mapping next to
// the same address: the table is allocated outside the lock and dropped if
// the other CPU won.
DEFINE_RAW_SPINLOCK(kernel_pgtable_lock);

bool populate_entry(u64 *entry)
{
	if (READ_ONCE(*entry) & PRESENT)
		return true;
	unsigned long table = get_zeroed_page(GFP_KERNEL);
	if (!table)
		return false;
	unsigned long flags;
	raw_spin_lock_irqsave(&kernel_pgtable_lock, flags);
	bool installed = !(*entry & PRESENT);
	if (installed)
		WRITE_ONCE(*entry, __pa(reinterpret_cast<void *>(table)) | TABLE_FLAGS);
	raw_spin_unlock_irqrestore(&kernel_pgtable_lock, flags);
	if (!installed)
		free_page(table);
	return true;
}

// The last-level entry of addr, making missing tables on the way.
u64 *pte_alloc_kernel(unsigned long addr)
{
	u64 *e = &init_top_pgt[(addr >> 39) & 511];
	for (int shift = 30; shift >= 12; shift -= 9) {
		if (!populate_entry(e))
			return nullptr;
		if (*e & PSE)
			return nullptr;
		e = &table_of(*e)[(addr >> shift) & 511];
	}
	return e;
}

// The last-level entry of addr, or null where a table is missing. A huge
// entry on the way is reported through huge.
u64 *pte_lookup_kernel(unsigned long addr, bool *huge)
{
	*huge = false;
	u64 *e = &init_top_pgt[(addr >> 39) & 511];
	for (int shift = 30; shift >= 12; shift -= 9) {
		u64 v = READ_ONCE(*e);
		if (!(v & PRESENT))
			return nullptr;
		if (shift != 30 && (v & PSE)) {
			*huge = true;
			return e;
		}
		e = &table_of(v)[(addr >> shift) & 511];
	}
	return e;
}

int vmap_page_range_noflush(unsigned long start, unsigned long end, u64 prot, page **pages)
{
	int nr = 0;
	for (unsigned long addr = start; addr < end; addr += PAGE_SZ, nr++) {
		u64 *pte = pte_alloc_kernel(addr);
		if (!pte)
			return -ENOMEM;
		page *pg = pages[nr];
		if (WARN_ON(READ_ONCE(*pte) != 0) || WARN_ON(!pg))
			return -ENOMEM;
		WRITE_ONCE(*pte, (static_cast<u64>(page_to_pfn(pg)) << 12) | prot);
	}
	return nr;
}

void vunmap_page_range(unsigned long start, unsigned long end)
{
	for (unsigned long addr = start; addr < end;) {
		u64 *e = &init_top_pgt[(addr >> 39) & 511];
		bool done = false;
		for (int shift = 30; shift >= 21; shift -= 9) {
			if (!(READ_ONCE(*e) & PRESENT)) {
				// Nothing mapped below this entry: skip its span.
				unsigned long span = 1ul << (shift + 9);
				addr = (addr & ~(span - 1)) + span;
				done = true;
				break;
			}
			e = &table_of(*e)[(addr >> shift) & 511];
			if (*e & PSE) {
				WRITE_ONCE(*e, 0);
				addr = (addr & ~((1ul << shift) - 1)) + (1ul << shift);
				done = true;
				break;
			}
		}
		if (done) {
			if (addr == 0)
				break;
			continue;
		}
		if (!(READ_ONCE(*e) & PRESENT)) {
			addr += 1ul << 21;
			addr &= ~((1ul << 21) - 1);
			continue;
		}
		u64 *pte = &table_of(*e)[(addr >> 12) & 511];
		u64 v = READ_ONCE(*pte);
		WARN_ON(v && !(v & PRESENT));
		WRITE_ONCE(*pte, 0);
		addr += PAGE_SZ;
	}
}

void free_unmap_vmap_area(vmap_area *va)
{
	vunmap_page_range(va->va_start, va->va_end);
	free_vmap_area_noflush(va);
}

u64 prot_kernel() { return (PAGE_KERNEL_FLAGS | pte_nx_mask()) & __default_kernel_pte_mask; }
} // namespace

u64 vmalloc_prot_kernel(void) { return prot_kernel(); }
u64 vmalloc_prot_kernel_exec(void) { return PAGE_KERNEL_FLAGS & __default_kernel_pte_mask; }

int map_kernel_range_noflush(unsigned long addr, unsigned long size, u64 prot, page **pages)
{
	return vmap_page_range_noflush(addr, addr + size, prot, pages);
}

void unmap_kernel_range_noflush(unsigned long addr, unsigned long size)
{
	vunmap_page_range(addr, addr + size);
}

void unmap_kernel_range(unsigned long addr, unsigned long size)
{
	vunmap_page_range(addr, addr + size);
	flush_tlb_kernel_range(addr, addr + size);
}

int map_vm_area(vm_struct *area, u64 prot, page **pages)
{
	unsigned long addr = reinterpret_cast<unsigned long>(area->addr);
	int err = vmap_page_range_noflush(addr, addr + get_vm_area_size(area), prot, pages);
	return err > 0 ? 0 : err;
}

bool kernel_pgtable_populate(u64 *entry) { return populate_entry(entry); }

page *vmalloc_to_page(const void *vmalloc_addr)
{
	unsigned long addr = reinterpret_cast<unsigned long>(vmalloc_addr);
	bool huge;
	u64 *pte = pte_lookup_kernel(addr, &huge);
	if (!pte)
		return nullptr;
	if (huge) {
		WARN_ON_ONCE(true);
		return nullptr;
	}
	u64 v = READ_ONCE(*pte);
	if (!(v & PRESENT))
		return nullptr;
	return pfn_to_page((v & PTE_ADDR_MASK) >> 12);
}

unsigned long vmalloc_to_pfn(const void *addr)
{
	page *pg = vmalloc_to_page(addr);
	return pg ? page_to_pfn(pg) : 0;
}

// Areas registered before vmalloc_init.
static vm_struct *vmlist;
static unsigned long vm_early_offset;
bool vmap_initialized;

void vm_area_add_early(vm_struct *vm)
{
	BUG_ON(vmap_initialized);
	vm_struct **p, *tmp;
	for (p = &vmlist; (tmp = *p) != nullptr; p = &tmp->next) {
		if (tmp->addr >= vm->addr) {
			BUG_ON(static_cast<char *>(tmp->addr) < static_cast<char *>(vm->addr) + vm->size);
			break;
		}
		BUG_ON(static_cast<char *>(tmp->addr) + tmp->size > vm->addr);
	}
	vm->next = *p;
	*p = vm;
}

void vm_area_register_early(vm_struct *vm, size_t align)
{
	unsigned long addr = ALIGN_UP(VMALLOC_START + vm_early_offset, align);
	vm_early_offset = addr + vm->size - VMALLOC_START;
	vm_early_offset = ALIGN_UP(vm_early_offset, PAGE_SZ);
	vm->addr = reinterpret_cast<void *>(addr);
	vm_area_add_early(vm);
}

// Removes an early area again (device mappings undone during start-up).
bool vm_area_remove_early(const void *addr)
{
	for (vm_struct **p = &vmlist; *p; p = &(*p)->next) {
		if ((*p)->addr == addr) {
			*p = (*p)->next;
			return true;
		}
	}
	return false;
}

void __vunmap(const void *addr, int deallocate_pages);

// Deferred frees: the freed memory itself links the list, so queueing one
// needs no allocation and works from any interrupt context.
struct vfree_deferred_queue {
	llist_head list;
	work_struct wq;
};
static DEFINE_PER_CPU(vfree_deferred_queue, vfree_deferred);

static void free_work(work_struct *w)
{
	auto *p = container_of(w, vfree_deferred_queue, wq);
	llist_node *t = llist_del_all(&p->list);
	while (t) {
		llist_node *next = llist_next(t);
		__vunmap(t, 1);
		t = next;
	}
}

void __init vmalloc_init(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		vfree_deferred_queue *p = &per_cpu(vfree_deferred, cpu);
		init_llist_head(&p->list);
		INIT_WORK(&p->wq, free_work);
	}

	// Every top-level entry of the window exists from now on, so address
	// spaces that copy the kernel half see every later vmalloc mapping.
	for (unsigned long a = VMALLOC_START; a < VMALLOC_END && a >= VMALLOC_START; a += 1ul << 39)
		if (!populate_entry(&init_top_pgt[(a >> 39) & 511]))
			panic("vmalloc: no memory for the window's page tables");

	vmap_block_init();
	vmap_area_reset_for_test(vmalloc_base);
	for (vm_struct *tmp = vmlist; tmp; tmp = tmp->next) {
		auto *va = static_cast<vmap_area *>(kzalloc(sizeof(vmap_area), GFP_NOWAIT));
		BUG_ON(!va);
		va->va_start = reinterpret_cast<unsigned long>(tmp->addr);
		va->va_end = va->va_start + tmp->size;
		vmap_area_insert_early(va, tmp);
	}
	vmap_initialized = true;
}

vm_struct *__get_vm_area_node(unsigned long size, unsigned long align, unsigned long flags,
			      unsigned long start, unsigned long end, int node, gfp_t gfp_mask,
			      const void *caller)
{
	BUG_ON(in_interrupt());
	size = ALIGN_UP(size, PAGE_SZ);
	if (unlikely(!size))
		return nullptr;
	if (flags & VM_IOREMAP) {
		unsigned long order = static_cast<unsigned long>(fls64(roundup_pow_of_two(size)) - 1);
		align = 1ul << kstd::clamp(order, 12ul, IOREMAP_MAX_ORDER);
	}
	auto *area = static_cast<vm_struct *>(kzalloc_node(sizeof(vm_struct), gfp_mask & ~__GFP_ZERO, node));
	if (unlikely(!area))
		return nullptr;
	if (!(flags & VM_NO_GUARD))
		size += PAGE_SZ;
	vmap_area *va = alloc_vmap_area(size, align, start, end, node, gfp_mask);
	if (IS_ERR(va)) {
		kfree(area);
		return nullptr;
	}
	setup_vmalloc_vm(area, va, flags, caller);
	return area;
}

vm_struct *__get_vm_area(unsigned long size, unsigned long flags, unsigned long start, unsigned long end)
{
	return __get_vm_area_node(size, 1, flags, start, end, NUMA_NO_NODE, GFP_KERNEL,
				  __builtin_return_address(0));
}

vm_struct *__get_vm_area_caller(unsigned long size, unsigned long flags, unsigned long start,
				unsigned long end, const void *caller)
{
	return __get_vm_area_node(size, 1, flags, start, end, NUMA_NO_NODE, GFP_KERNEL, caller);
}

vm_struct *get_vm_area(unsigned long size, unsigned long flags)
{
	return __get_vm_area_node(size, 1, flags, VMALLOC_START, VMALLOC_END, NUMA_NO_NODE, GFP_KERNEL,
				  __builtin_return_address(0));
}

vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags, const void *caller)
{
	return __get_vm_area_node(size, 1, flags, VMALLOC_START, VMALLOC_END, NUMA_NO_NODE, GFP_KERNEL,
				  caller);
}

vm_struct *find_vm_area(const void *addr)
{
	vmap_area *va = find_vmap_area(reinterpret_cast<unsigned long>(addr));
	if (va && (va->flags & VM_VM_AREA))
		return va->vm;
	return nullptr;
}

vm_struct *remove_vm_area(const void *addr)
{
	vmap_area *va = find_vmap_area(reinterpret_cast<unsigned long>(addr));
	if (!va || !(va->flags & VM_VM_AREA))
		return nullptr;
	vm_struct *vm = vmap_area_detach_vm(va);
	free_unmap_vmap_area(va);
	return vm;
}

void free_vm_area(vm_struct *area)
{
	vm_struct *ret = remove_vm_area(area->addr);
	BUG_ON(ret != area);
	kfree(area);
}

void pcpu_free_vm_areas(vm_struct **vms, int nr_vms)
{
	for (int i = 0; i < nr_vms; i++)
		free_vm_area(vms[i]);
	kfree(vms);
}

void __vunmap(const void *addr, int deallocate_pages)
{
	if (!addr)
		return;
	if (WARN(reinterpret_cast<unsigned long>(addr) & (PAGE_SZ - 1), "Trying to vfree() bad address (%p)\n",
		 addr))
		return;
	vm_struct *area = find_vm_area(addr);
	if (unlikely(!area)) {
		WARN(1, KERN_ERR "Trying to vfree() nonexistent vm area (%p)\n", addr);
		return;
	}
	remove_vm_area(addr);
	if (deallocate_pages) {
		for (unsigned int i = 0; i < area->nr_pages; i++) {
			page *pg = area->pages[i];
			BUG_ON(!pg);
			__free_pages(pg, 0);
		}
		kvfree(area->pages);
	}
	kfree(area);
}

static void __vfree_deferred(const void *addr)
{
	// Pinned while it picks a CPU's list; any CPU's list would do, and the
	// work item of that list drains it wherever it runs.
	preempt_disable();
	vfree_deferred_queue *p = this_cpu_ptr(&vfree_deferred);
	auto *n = static_cast<llist_node *>(const_cast<void *>(addr));
	if (llist_add(n, &p->list))
		schedule_work(&p->wq);
	preempt_enable();
}

void vfree_atomic(const void *addr)
{
	BUG_ON(in_nmi());
	if (!addr)
		return;
	__vfree_deferred(addr);
}

void vfree(const void *addr)
{
	BUG_ON(in_nmi());
	if (!addr)
		return;
	if (unlikely(in_interrupt()))
		__vfree_deferred(addr);
	else
		__vunmap(addr, 1);
}

void vunmap(const void *addr)
{
	BUG_ON(in_interrupt());
	if (addr)
		__vunmap(addr, 0);
}

void *vmap(page **pages, unsigned int count, unsigned long flags, u64 prot)
{
	if (count > totalram_pages)
		return nullptr;
	vm_struct *area = get_vm_area_caller(static_cast<unsigned long>(count) << 12, flags,
					     __builtin_return_address(0));
	if (!area)
		return nullptr;
	if (map_vm_area(area, prot, pages)) {
		vunmap(area->addr);
		return nullptr;
	}
	return area->addr;
}

static void *__vmalloc_area_node(vm_struct *area, gfp_t gfp_mask, u64 prot, int node)
{
	const gfp_t nested_gfp = (gfp_mask & (__GFP_RECLAIM | __GFP_IO | __GFP_FS | __GFP_NOWARN |
					      __GFP_NORETRY | __GFP_RETRY_MAYFAIL | __GFP_NOFAIL)) |
				 __GFP_ZERO;
	const gfp_t alloc_mask = gfp_mask | __GFP_NOWARN;
	unsigned int nr_pages = static_cast<unsigned int>(get_vm_area_size(area) >> 12);
	unsigned long array_size = static_cast<unsigned long>(nr_pages) * sizeof(page *);

	area->nr_pages = nr_pages;
	page **pages;
	if (array_size > PAGE_SZ)
		pages = static_cast<page **>(__vmalloc_node_range(array_size, 1, VMALLOC_START, VMALLOC_END,
								  nested_gfp, prot_kernel(), 0, node,
								  area->caller));
	else
		pages = static_cast<page **>(kmalloc_node(array_size, nested_gfp, node));
	area->pages = pages;
	if (!pages) {
		remove_vm_area(area->addr);
		kfree(area);
		return nullptr;
	}

	for (unsigned int i = 0; i < nr_pages; i++) {
		page *pg = node == NUMA_NO_NODE ? alloc_page(alloc_mask) : alloc_pages_node(node, alloc_mask, 0);
		if (unlikely(!pg)) {
			area->nr_pages = i;
			goto fail;
		}
		pages[i] = pg;
	}
	if (map_vm_area(area, prot, pages))
		goto fail;
	return area->addr;

fail:
	warn_alloc(gfp_mask, nullptr, "vmalloc: allocation failure, allocated %ld of %ld bytes",
		   static_cast<long>(area->nr_pages) * static_cast<long>(PAGE_SZ),
		   static_cast<long>(area->size));
	vfree(area->addr);
	return nullptr;
}

void *__vmalloc_node_range(unsigned long size, unsigned long align, unsigned long start,
			   unsigned long end, gfp_t gfp_mask, u64 prot, unsigned long vm_flags,
			   int node, const void *caller)
{
	unsigned long real_size = size;
	size = ALIGN_UP(size, PAGE_SZ);
	if (!size || (size >> 12) > totalram_pages) {
		warn_alloc(gfp_mask, nullptr, "vmalloc: allocation failure: %lu bytes", real_size);
		return nullptr;
	}
	vm_struct *area = __get_vm_area_node(size, align, VM_ALLOC | VM_UNINITIALIZED | vm_flags, start, end,
					     node, gfp_mask, caller);
	if (!area) {
		warn_alloc(gfp_mask, nullptr, "vmalloc: allocation failure: %lu bytes", real_size);
		return nullptr;
	}
	void *addr = __vmalloc_area_node(area, gfp_mask, prot, node);
	if (!addr)
		return nullptr;
	// The window's top-level entries are shared by every address space,
	// so nothing needs propagating. Readers of pages pair with this
	// barrier before they trust the array.
	smp_wmb();
	area->flags &= ~VM_UNINITIALIZED;
	return addr;
}

static void *__vmalloc_node(unsigned long size, unsigned long align, gfp_t gfp_mask, u64 prot, int node,
			    const void *caller)
{
	return __vmalloc_node_range(size, align, VMALLOC_START, VMALLOC_END, gfp_mask, prot, 0, node, caller);
}

void *__vmalloc(unsigned long size, gfp_t gfp_mask, u64 prot)
{
	return __vmalloc_node(size, 1, gfp_mask, prot, NUMA_NO_NODE, __builtin_return_address(0));
}

void *__vmalloc_node_flags_caller(unsigned long size, int node, gfp_t flags, const void *caller)
{
	return __vmalloc_node(size, 1, flags, prot_kernel(), node, caller);
}

void *vmalloc(unsigned long size)
{
	return __vmalloc_node(size, 1, GFP_KERNEL, prot_kernel(), NUMA_NO_NODE, __builtin_return_address(0));
}

void *vzalloc(unsigned long size)
{
	return __vmalloc_node(size, 1, GFP_KERNEL | __GFP_ZERO, prot_kernel(), NUMA_NO_NODE,
			      __builtin_return_address(0));
}

void *vmalloc_node(unsigned long size, int node)
{
	return __vmalloc_node(size, 1, GFP_KERNEL, prot_kernel(), node, __builtin_return_address(0));
}

void *vzalloc_node(unsigned long size, int node)
{
	return __vmalloc_node(size, 1, GFP_KERNEL | __GFP_ZERO, prot_kernel(), node,
			      __builtin_return_address(0));
}

static void mark_usermap(void *ret)
{
	if (ret) {
		vm_struct *area = find_vm_area(ret);
		area->flags |= VM_USERMAP;
	}
}

void *vmalloc_user(unsigned long size)
{
	void *ret = __vmalloc_node_range(size, 4096, VMALLOC_START, VMALLOC_END, GFP_KERNEL | __GFP_ZERO,
					 prot_kernel(), VM_USERMAP, NUMA_NO_NODE,
					 __builtin_return_address(0));
	return ret;
}

void *vmalloc_32(unsigned long size)
{
	return __vmalloc_node(size, 1, GFP_KERNEL | GFP_DMA32, prot_kernel(), NUMA_NO_NODE,
			      __builtin_return_address(0));
}

void *vmalloc_32_user(unsigned long size)
{
	void *ret = __vmalloc_node(size, 1, GFP_KERNEL | GFP_DMA32 | __GFP_ZERO, prot_kernel(),
				   NUMA_NO_NODE, __builtin_return_address(0));
	mark_usermap(ret);
	return ret;
}

void *vmalloc_exec(unsigned long size)
{
	return __vmalloc_node(size, 1, GFP_KERNEL, vmalloc_prot_kernel_exec(), NUMA_NO_NODE,
			      __builtin_return_address(0));
}
