// Address ranges of the kernel virtual mapping window: an address tree and
// an address-ordered list of vmap_area records, a search cache that lets
// same-shaped requests continue after the last one, lazily freed ranges
// that wait on a lock-free list until enough pages justify one TLB flush,
// and the congruent area sets of the per-CPU allocator, found scanning
// down from the top of the window.
#include <korva/atomic.h>
#include <korva/bitops.h>
#include <korva/bug.h>
#include <korva/cpumask.h>
#include <korva/errno.h>
#include <korva/kernel.h>
#include <korva/kstd.h>
#include <korva/mutex.h>
#include <korva/notifier.h>
#include <korva/printk.h>
#include <korva/rculist.h>
#include <korva/slab.h>
#include <korva/spinlock.h>
#include <korva/vmalloc.h>

// The window's base; the architecture may move it before vmalloc_init.
unsigned long vmalloc_base = 0xffffc90000000000ul;

namespace {
constexpr unsigned long PAGE_SZ = 4096;
constexpr gfp_t GFP_RECLAIM_MASK = __GFP_RECLAIM | __GFP_HIGH | __GFP_IO | __GFP_FS | __GFP_NOWARN |
				   __GFP_RETRY_MAYFAIL | __GFP_NOFAIL | __GFP_NORETRY |
				   __GFP_MEMALLOC | __GFP_NOMEMALLOC | __GFP_ATOMIC;

DEFINE_SPINLOCK(vmap_area_lock);
DEFINE_MUTEX(vmap_purge_lock);
LIST_HEAD(vmap_area_list);
llist_head vmap_purge_list;
rb_root vmap_area_root;
atomic_t vmap_lazy_nr;
BLOCKING_NOTIFIER_HEAD(vmap_notify_list);

rb_node *free_vmap_cache;
unsigned long cached_hole_size;
unsigned long cached_vstart;
unsigned long cached_align;
unsigned long vmap_area_pcpu_hole;

vmap_area *node_to_va(rb_node *n) { return n ? rb_entry(n, vmap_area, rb_node) : nullptr; }

void __insert_vmap_area(vmap_area *va)
{
	rb_node **p = &vmap_area_root.rb_node;
	rb_node *parent = nullptr;
	while (*p) {
		parent = *p;
		vmap_area *tmp = rb_entry(parent, vmap_area, rb_node);
		if (va->va_start < tmp->va_end)
			p = &(*p)->rb_left;
		else if (va->va_end > tmp->va_start)
			p = &(*p)->rb_right;
		else
			BUG();
	}
	rb_link_node(&va->rb_node, parent, p);
	rb_insert_color(&va->rb_node, &vmap_area_root);

	// The list follows the tree: the new area goes right after its
	// predecessor in address order.
	rb_node *prev = rb_prev(&va->rb_node);
	if (prev)
		list_add_rcu(&va->list, &rb_entry(prev, vmap_area, rb_node)->list);
	else
		list_add_rcu(&va->list, &vmap_area_list);
}

void free_va_rcu(rcu_head *head) { kfree(container_of(head, vmap_area, callback_head)); }

void __free_vmap_area(vmap_area *va)
{
	BUG_ON(RB_EMPTY_NODE(&va->rb_node));
	if (free_vmap_cache) {
		if (va->va_end < cached_vstart) {
			free_vmap_cache = nullptr;
		} else {
			vmap_area *cache = rb_entry(free_vmap_cache, vmap_area, rb_node);
			if (va->va_start <= cache->va_start)
				free_vmap_cache = rb_prev(&va->rb_node);
		}
	}
	rb_erase(&va->rb_node, &vmap_area_root);
	RB_CLEAR_NODE(&va->rb_node);
	list_del_rcu(&va->list);

	// A freed range at the top of the window is where the per-CPU chunk
	// search may start next.
	if (va->va_end > VMALLOC_START && va->va_end <= VMALLOC_END)
		vmap_area_pcpu_hole = kstd::max(vmap_area_pcpu_hole, va->va_end);
	call_rcu(&va->callback_head, free_va_rcu);
}
} // namespace

unsigned long lazy_max_pages(void)
{
	unsigned int cpus = num_online_cpus();
	return static_cast<unsigned long>(fls(static_cast<int>(cpus ? cpus : 1))) * (32ul << 20) / PAGE_SZ;
}

void set_iounmap_nonlazy(void) { atomic_set(&vmap_lazy_nr, static_cast<int>(lazy_max_pages() + 1)); }

int vmap_lazy_pages(void) { return atomic_read(&vmap_lazy_nr); }

unsigned long vmap_pcpu_hole(void) { return vmap_area_pcpu_hole; }

int register_vmap_purge_notifier(notifier_block *nb)
{
	return blocking_notifier_chain_register(&vmap_notify_list, nb);
}

int unregister_vmap_purge_notifier(notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&vmap_notify_list, nb);
}

vmap_area *alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart,
			   unsigned long vend, int node, gfp_t gfp_mask)
{
	BUG_ON(!size);
	BUG_ON(size & (PAGE_SZ - 1));
	BUG_ON(!is_power_of_2(align));

	auto *va = static_cast<vmap_area *>(kmalloc_node(sizeof(vmap_area), gfp_mask & GFP_RECLAIM_MASK, node));
	if (unlikely(!va))
		return static_cast<vmap_area *>(ERR_PTR(-ENOMEM));

	bool purged = false;
	unsigned long addr;
	vmap_area *first;
retry:
	spin_lock(&vmap_area_lock);
	if (!free_vmap_cache || size < cached_hole_size || vstart < cached_vstart ||
	    align < cached_align) {
nocache:
		cached_hole_size = 0;
		free_vmap_cache = nullptr;
	}
	cached_vstart = vstart;
	cached_align = align;

	if (free_vmap_cache) {
		first = rb_entry(free_vmap_cache, vmap_area, rb_node);
		addr = ALIGN_UP(first->va_end, align);
		if (addr < vstart)
			goto nocache;
		if (addr + size < addr)
			goto overflow;
	} else {
		addr = ALIGN_UP(vstart, align);
		if (addr + size < addr)
			goto overflow;
		rb_node *n = vmap_area_root.rb_node;
		first = nullptr;
		while (n) {
			vmap_area *tmp = rb_entry(n, vmap_area, rb_node);
			if (tmp->va_end >= addr) {
				first = tmp;
				if (tmp->va_start <= addr)
					break;
				n = n->rb_left;
			} else {
				n = n->rb_right;
			}
		}
		if (!first)
			goto found;
	}

	// Past every area the range would overlap, noting the largest hole
	// skipped so that a smaller request can drop the cache and use it.
	while (addr + size > first->va_start && addr + size <= vend) {
		if (addr + cached_hole_size < first->va_start)
			cached_hole_size = first->va_start - addr;
		addr = ALIGN_UP(first->va_end, align);
		if (addr + size < addr)
			goto overflow;
		if (list_is_last(&first->list, &vmap_area_list))
			goto found;
		first = list_next_entry(first, &vmap_area::list);
	}

found:
	// A huge alignment can wrap addr to 0.
	if (addr + size > vend || addr < vstart)
		goto overflow;
	va->va_start = addr;
	va->va_end = addr + size;
	va->flags = 0;
	va->vm = nullptr;
	__insert_vmap_area(va);
	free_vmap_cache = &va->rb_node;
	spin_unlock(&vmap_area_lock);
	return va;

overflow:
	spin_unlock(&vmap_area_lock);
	if (!purged) {
		purge_vmap_area_lazy();
		purged = true;
		goto retry;
	}
	if (gfp_mask & __GFP_DIRECT_RECLAIM) {
		unsigned long freed = 0;
		blocking_notifier_call_chain(&vmap_notify_list, 0, &freed);
		if (freed > 0) {
			purged = false;
			goto retry;
		}
	}
	if (!(gfp_mask & __GFP_NOWARN) && printk_ratelimit())
		pr_warn("vmap allocation for size %lu failed: use vmalloc=<size> to increase size\n", size);
	kfree(va);
	return static_cast<vmap_area *>(ERR_PTR(-EBUSY));
}

void free_vmap_area(vmap_area *va)
{
	spin_lock(&vmap_area_lock);
	__free_vmap_area(va);
	spin_unlock(&vmap_area_lock);
}

vmap_area *find_vmap_area(unsigned long addr)
{
	spin_lock(&vmap_area_lock);
	rb_node *n = vmap_area_root.rb_node;
	vmap_area *found = nullptr;
	while (n) {
		vmap_area *va = rb_entry(n, vmap_area, rb_node);
		if (addr < va->va_start) {
			n = n->rb_left;
		} else if (addr >= va->va_end) {
			n = n->rb_right;
		} else {
			found = va;
			break;
		}
	}
	spin_unlock(&vmap_area_lock);
	return found;
}

bool __purge_vmap_area_lazy(unsigned long start, unsigned long end)
{
	llist_node *valist = llist_del_all(&vmap_purge_list);
	if (!valist)
		return false;
	vmap_area *va, *n_va;
	llist_for_each_entry(va, valist, &vmap_area::purge_list) {
		start = kstd::min(start, va->va_start);
		end = kstd::max(end, va->va_end);
	}
	flush_tlb_kernel_range(start, end);

	spin_lock(&vmap_area_lock);
	llist_for_each_entry_safe(va, n_va, valist, &vmap_area::purge_list) {
		int nr = static_cast<int>((va->va_end - va->va_start) / PAGE_SZ);
		__free_vmap_area(va);
		atomic_sub(nr, &vmap_lazy_nr);
	}
	spin_unlock(&vmap_area_lock);
	return true;
}

void purge_vmap_area_lazy(void)
{
	mutex_lock(&vmap_purge_lock);
	purge_fragmented_blocks_allcpus();
	__purge_vmap_area_lazy(~0ul, 0);
	mutex_unlock(&vmap_purge_lock);
}

// vm_unmap_aliases: the blocks' dirty range joins the purge, and is
// flushed on its own when nothing else was waiting.
void purge_vmap_area_lazy_range(unsigned long start, unsigned long end, bool flush)
{
	mutex_lock(&vmap_purge_lock);
	purge_fragmented_blocks_allcpus();
	if (!__purge_vmap_area_lazy(start, end) && flush)
		flush_tlb_kernel_range(start, end);
	mutex_unlock(&vmap_purge_lock);
}

// The lazy path never waits for a purge another thread runs.
void try_purge_vmap_area_lazy(void)
{
	if (mutex_trylock(&vmap_purge_lock)) {
		__purge_vmap_area_lazy(~0ul, 0);
		mutex_unlock(&vmap_purge_lock);
	}
}

// From here on the range may be freed at any time.
void free_vmap_area_noflush(vmap_area *va)
{
	int nr = static_cast<int>((va->va_end - va->va_start) / PAGE_SZ);
	int nr_lazy = atomic_add_return(nr, &vmap_lazy_nr);
	llist_add(&va->purge_list, &vmap_purge_list);
	if (unlikely(static_cast<unsigned long>(nr_lazy) > lazy_max_pages()))
		try_purge_vmap_area_lazy();
}

void setup_vmalloc_vm(vm_struct *vm, vmap_area *va, unsigned long flags, const void *caller)
{
	spin_lock(&vmap_area_lock);
	vm->flags = flags;
	vm->addr = reinterpret_cast<void *>(va->va_start);
	vm->size = va->va_end - va->va_start;
	vm->caller = caller;
	va->vm = vm;
	va->flags |= VM_VM_AREA;
	spin_unlock(&vmap_area_lock);
}

// An area registered before the tree existed, with its vm_struct.
void vmap_area_insert_early(vmap_area *va, vm_struct *vm)
{
	spin_lock(&vmap_area_lock);
	va->flags = VM_VM_AREA;
	va->vm = vm;
	__insert_vmap_area(va);
	spin_unlock(&vmap_area_lock);
}

// The owned area becomes a lazily freed range without its vm_struct.
vm_struct *vmap_area_detach_vm(vmap_area *va)
{
	spin_lock(&vmap_area_lock);
	vm_struct *vm = va->vm;
	va->vm = nullptr;
	va->flags &= ~VM_VM_AREA;
	va->flags |= VM_LAZY_FREE;
	spin_unlock(&vmap_area_lock);
	return vm;
}

void vmap_area_walk(void (*fn)(vmap_area *va, void *arg), void *arg)
{
	spin_lock(&vmap_area_lock);
	vmap_area *va;
	list_for_each_entry(va, &vmap_area_list, &vmap_area::list)
		fn(va, arg);
	spin_unlock(&vmap_area_lock);
}

// Start-up, and tests that drive the range code on a window of their own:
// the records of the old tree are freed (their vm_structs stay with their
// owners).
void vmap_area_reset_for_test(unsigned long base)
{
	vmap_area *va, *n;
	list_for_each_entry_safe(va, n, &vmap_area_list, &vmap_area::list)
		kfree(va);
	vmalloc_base = base;
	vmap_area_root = rb_root{};
	INIT_LIST_HEAD(&vmap_area_list);
	init_llist_head(&vmap_purge_list);
	atomic_set(&vmap_lazy_nr, 0);
	free_vmap_cache = nullptr;
	cached_hole_size = cached_vstart = cached_align = 0;
	vmap_area_pcpu_hole = VMALLOC_END;
}

// Congruent areas for the per-CPU allocator.
namespace {
// The areas around end: next is the lowest area ending above end, prev the
// highest ending at or below it. False for an empty tree.
bool pvm_find_next_prev(unsigned long end, vmap_area **pnext, vmap_area **pprev)
{
	rb_node *n = vmap_area_root.rb_node;
	vmap_area *va = nullptr;
	while (n) {
		va = rb_entry(n, vmap_area, rb_node);
		if (end < va->va_end)
			n = n->rb_left;
		else if (end > va->va_end)
			n = n->rb_right;
		else
			break;
	}
	if (!va)
		return false;
	if (va->va_end > end) {
		*pnext = va;
		*pprev = node_to_va(rb_prev(&va->rb_node));
	} else {
		*pprev = va;
		*pnext = node_to_va(rb_next(&va->rb_node));
	}
	return true;
}

// The highest aligned end below next (or the window end) that no previous
// area reaches above; the neighbours move down with it.
unsigned long pvm_determine_end(vmap_area **pnext, vmap_area **pprev, unsigned long align)
{
	const unsigned long window_end = VMALLOC_END & ~(align - 1);
	unsigned long addr = *pnext ? kstd::min((*pnext)->va_start & ~(align - 1), window_end) : window_end;
	while (*pprev && (*pprev)->va_end > addr) {
		*pnext = *pprev;
		*pprev = node_to_va(rb_prev(&(*pnext)->rb_node));
	}
	return addr;
}
} // namespace

vm_struct **pcpu_get_vm_areas(const unsigned long *offsets, const size_t *sizes, int nr_vms,
			      size_t align)
{
	const unsigned long window_start = ALIGN_UP(VMALLOC_START, align);
	const unsigned long window_end = VMALLOC_END & ~(align - 1);
	BUG_ON((align & (PAGE_SZ - 1)) || !is_power_of_2(align));

	int last_area = 0;
	for (int area = 0; area < nr_vms; area++) {
		unsigned long start = offsets[area], end = start + sizes[area];
		BUG_ON(!IS_ALIGNED(offsets[area], align));
		BUG_ON(!IS_ALIGNED(sizes[area], align));
		if (start > offsets[last_area])
			last_area = area;
		for (int area2 = area + 1; area2 < nr_vms; area2++) {
			unsigned long start2 = offsets[area2], end2 = start2 + sizes[area2];
			BUG_ON(start2 < end && start < end2);
		}
	}
	unsigned long last_end = offsets[last_area] + sizes[last_area];
	if (window_end - window_start < last_end) {
		WARN_ON(true);
		return nullptr;
	}

	auto **vms = static_cast<vm_struct **>(kcalloc(static_cast<size_t>(nr_vms), sizeof(vm_struct *), GFP_KERNEL));
	auto **vas = static_cast<vmap_area **>(kcalloc(static_cast<size_t>(nr_vms), sizeof(vmap_area *), GFP_KERNEL));
	bool purged = false;
	int area, term_area;
	unsigned long base, start, end;
	vmap_area *prev = nullptr, *next = nullptr;
	if (!vas || !vms)
		goto err_free2;
	for (area = 0; area < nr_vms; area++) {
		vas[area] = static_cast<vmap_area *>(kzalloc(sizeof(vmap_area), GFP_KERNEL));
		vms[area] = static_cast<vm_struct *>(kzalloc(sizeof(vm_struct), GFP_KERNEL));
		if (!vas[area] || !vms[area])
			goto err_free;
	}
retry:
	spin_lock(&vmap_area_lock);
	area = term_area = last_area;
	start = offsets[area];
	end = start + sizes[area];
	if (!pvm_find_next_prev(vmap_area_pcpu_hole, &next, &prev)) {
		base = window_end - last_end;
		goto found;
	}
	base = pvm_determine_end(&next, &prev, align) - end;

	for (;;) {
		BUG_ON(next && next->va_end <= base + end);
		BUG_ON(prev && prev->va_end > base + end);
		// Below the window, also by wrapping around.
		if (base + last_end < window_start + last_end) {
			spin_unlock(&vmap_area_lock);
			if (!purged) {
				purge_vmap_area_lazy();
				purged = true;
				goto retry;
			}
			goto err_free;
		}
		if (next && next->va_start < base + end) {
			base = pvm_determine_end(&next, &prev, align) - end;
			term_area = area;
			continue;
		}
		if (prev && prev->va_end > base + start) {
			next = prev;
			prev = node_to_va(rb_prev(&next->rb_node));
			base = pvm_determine_end(&next, &prev, align) - end;
			term_area = area;
			continue;
		}
		area = (area + nr_vms - 1) % nr_vms;
		if (area == term_area)
			break;
		start = offsets[area];
		end = start + sizes[area];
		pvm_find_next_prev(base + end, &next, &prev);
	}
found:
	for (area = 0; area < nr_vms; area++) {
		vmap_area *va = vas[area];
		va->va_start = base + offsets[area];
		va->va_end = va->va_start + sizes[area];
		__insert_vmap_area(va);
	}
	vmap_area_pcpu_hole = base + offsets[last_area];
	spin_unlock(&vmap_area_lock);

	for (area = 0; area < nr_vms; area++)
		setup_vmalloc_vm(vms[area], vas[area], VM_ALLOC, reinterpret_cast<const void *>(&pcpu_get_vm_areas));
	kfree(vas);
	return vms;

err_free:
	for (area = 0; area < nr_vms; area++) {
		kfree(vas[area]);
		kfree(vms[area]);
	}
err_free2:
	kfree(vas);
	kfree(vms);
	return nullptr;
}
