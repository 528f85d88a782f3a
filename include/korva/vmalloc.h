#pragma once
// Kernel virtual mappings: a 32 TiB window of virtually contiguous areas
// built from scattered pages (vmalloc, vmap), device mappings and per-CPU
// chunk areas. Ranges (vmap_area) live in an address tree and an
// address-ordered list; freed ranges are purged lazily so that one TLB
// flush serves many frees.
#include <korva/gfp.h>
#include <korva/list.h>
#include <korva/llist.h>
#include <korva/rbtree.h>
#include <korva/rcupdate.h>
#include <korva/types.h>

struct page;
struct notifier_block;

// vm_struct flags.
constexpr unsigned long VM_IOREMAP = 0x1;
constexpr unsigned long VM_ALLOC = 0x2;
constexpr unsigned long VM_MAP = 0x4;
constexpr unsigned long VM_USERMAP = 0x8;
constexpr unsigned long VM_UNINITIALIZED = 0x20;
constexpr unsigned long VM_NO_GUARD = 0x40;

// vmap_area flags.
constexpr unsigned long VM_LAZY_FREE = 0x2;
constexpr unsigned long VM_VM_AREA = 0x4;

constexpr unsigned long VMALLOC_WINDOW_SIZE = 32ul << 40;
constexpr unsigned long IOREMAP_MAX_ORDER = 30;

struct vm_struct {
	vm_struct *next;
	void *addr;
	unsigned long size; // guard page included
	unsigned long flags;
	page **pages;
	unsigned int nr_pages;
	phys_addr_t phys_addr;
	const void *caller;
};

struct vmap_area {
	unsigned long va_start;
	unsigned long va_end;
	unsigned long flags;
	::rb_node rb_node;
	list_head list;
	llist_node purge_list;
	vm_struct *vm;
	rcu_head callback_head;
};

// The window: [VMALLOC_START, VMALLOC_END), its last byte VMALLOC_END.
extern unsigned long vmalloc_base;
inline unsigned long vmalloc_start(void) { return vmalloc_base; }
inline unsigned long vmalloc_end(void) { return vmalloc_base + VMALLOC_WINDOW_SIZE - 1; }
#define VMALLOC_START vmalloc_start()
#define VMALLOC_END vmalloc_end()
constexpr unsigned long MODULES_VADDR = 0xffffffffc0000000ul;
constexpr unsigned long MODULES_END = 0xffffffffff000000ul;

inline bool is_vmalloc_addr(const void *x)
{
	unsigned long a = reinterpret_cast<unsigned long>(x);
	return a >= VMALLOC_START && a < VMALLOC_END;
}
inline bool is_vmalloc_or_module_addr(const void *x)
{
	unsigned long a = reinterpret_cast<unsigned long>(x);
	return (a >= MODULES_VADDR && a < MODULES_END) || is_vmalloc_addr(x);
}

inline size_t get_vm_area_size(const vm_struct *area)
{
	return (area->flags & VM_NO_GUARD) ? area->size : area->size - 4096;
}

// Ranges (also the host-testable core).
vmap_area *alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart,
			   unsigned long vend, int node, gfp_t gfp_mask);
vmap_area *find_vmap_area(unsigned long addr);
void free_vmap_area_noflush(vmap_area *va);
void free_vmap_area(vmap_area *va);
bool __purge_vmap_area_lazy(unsigned long start, unsigned long end);
void purge_vmap_area_lazy(void);
void try_purge_vmap_area_lazy(void);
unsigned long lazy_max_pages(void);
void set_iounmap_nonlazy(void);
int vmap_lazy_pages(void);
int register_vmap_purge_notifier(notifier_block *nb);
int unregister_vmap_purge_notifier(notifier_block *nb);
void setup_vmalloc_vm(vm_struct *vm, vmap_area *va, unsigned long flags, const void *caller);
void vmap_area_reset_for_test(unsigned long base);
unsigned long vmap_pcpu_hole(void);
vm_struct **pcpu_get_vm_areas(const unsigned long *offsets, const size_t *sizes, int nr_vms,
			      size_t align);
void pcpu_free_vm_areas(vm_struct **vms, int nr_vms);
void vmap_area_insert_early(vmap_area *va, vm_struct *vm);
vm_struct *vmap_area_detach_vm(vmap_area *va);
void vmap_area_walk(void (*fn)(vmap_area *va, void *arg), void *arg);

// Hooks the window code calls (the architecture and the block layer of
// small mappings provide them).
void flush_tlb_kernel_range(unsigned long start, unsigned long end);
void purge_fragmented_blocks_allcpus(void);
void purge_vmap_area_lazy_range(unsigned long start, unsigned long end, bool flush);
void vmap_block_init(void);

// Areas.
vm_struct *__get_vm_area_node(unsigned long size, unsigned long align, unsigned long flags,
			      unsigned long start, unsigned long end, int node, gfp_t gfp_mask,
			      const void *caller);
vm_struct *__get_vm_area(unsigned long size, unsigned long flags, unsigned long start,
			 unsigned long end);
vm_struct *__get_vm_area_caller(unsigned long size, unsigned long flags, unsigned long start,
				unsigned long end, const void *caller);
vm_struct *get_vm_area(unsigned long size, unsigned long flags);
vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags, const void *caller);
vm_struct *find_vm_area(const void *addr);
vm_struct *remove_vm_area(const void *addr);
void free_vm_area(vm_struct *area);
// An area with page tables but no pages; with ptes, its last-level entries
// are stored there in address order.
vm_struct *alloc_vm_area(size_t size, u64 **ptes);

// Page tables.
int map_vm_area(vm_struct *area, u64 prot, page **pages);
int map_kernel_range_noflush(unsigned long addr, unsigned long size, u64 prot, page **pages);
void unmap_kernel_range_noflush(unsigned long addr, unsigned long size);
void unmap_kernel_range(unsigned long addr, unsigned long size);
int ioremap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys, u64 prot);
// Gives an empty kernel page-table entry a zeroed next-level table (false
// when no page is free); a table another CPU installed first is kept.
bool kernel_pgtable_populate(u64 *entry);
page *vmalloc_to_page(const void *addr);
unsigned long vmalloc_to_pfn(const void *addr);

// Early areas.
void vm_area_add_early(vm_struct *vm);
void vm_area_register_early(vm_struct *vm, size_t align);
bool vm_area_remove_early(const void *addr);
void vmalloc_init(void);
extern bool vmap_initialized;

// Allocation.
void *__vmalloc_node_range(unsigned long size, unsigned long align, unsigned long start,
			   unsigned long end, gfp_t gfp_mask, u64 prot, unsigned long vm_flags,
			   int node, const void *caller);
void *__vmalloc_node_flags_caller(unsigned long size, int node, gfp_t flags, const void *caller);
void *__vmalloc(unsigned long size, gfp_t gfp_mask, u64 prot);
void *vmalloc(unsigned long size);
void *vzalloc(unsigned long size);
void *vmalloc_node(unsigned long size, int node);
void *vzalloc_node(unsigned long size, int node);
void *vmalloc_user(unsigned long size);
void *vmalloc_32(unsigned long size);
void *vmalloc_32_user(unsigned long size);
void *vmalloc_exec(unsigned long size);
void vfree(const void *addr);
void vfree_atomic(const void *addr);
void vunmap(const void *addr);
void *vmap(page **pages, unsigned int count, unsigned long flags, u64 prot);

// Small mappings from per-CPU blocks.
void *vm_map_ram(page **pages, unsigned int count, int node, u64 prot);
void vm_unmap_ram(const void *mem, unsigned int count);
void vm_unmap_aliases(void);

// Page protections for the table above (the architecture's bits).
u64 vmalloc_prot_kernel(void);
u64 vmalloc_prot_kernel_exec(void);

// Reading and writing the window through its page tables (holes read as
// zeros); mapping a user-mappable area into a user mapping; the report of
// every area ("vmallocinfo").
struct vm_area_struct;
struct seq_buf;
long vread(char *buf, char *addr, unsigned long count);
long vwrite(char *buf, char *addr, unsigned long count);
int remap_vmalloc_range_partial(vm_area_struct *vma, unsigned long uaddr, void *kaddr,
				unsigned long pgoff, unsigned long size);
int remap_vmalloc_range(vm_area_struct *vma, void *addr, unsigned long pgoff);
void vmallocinfo_show(seq_buf *m);
