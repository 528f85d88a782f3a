// Small mappings (vm_map_ram) carved out of 1 MiB blocks kept on per-CPU
// queues, so that the common case never takes the window's tree lock.
// Freed pieces are only recorded as a dirty range per block; their TLB
// entries go in bulk at the next purge or vm_unmap_aliases.
#include <korva/bitops.h>
#include <korva/bug.h>
#include <korva/errno.h>
#include <korva/kernel.h>
#include <korva/kstd.h>
#include <korva/mmzone.h>
#include <korva/mutex.h>
#include <korva/percpu.h>
#include <korva/radix-tree.h>
#include <korva/rculist.h>
#include <korva/rcupdate.h>
#include <korva/sched.h>
#include <korva/slab.h>
#include <korva/spinlock.h>
#include <korva/vmalloc.h>

namespace {
constexpr unsigned long PAGE_SZ = 4096;
constexpr unsigned long VMAP_BBMAP_BITS = 256; // pages per block
constexpr unsigned long VMAP_BLOCK_SIZE = VMAP_BBMAP_BITS * PAGE_SZ;
constexpr unsigned VMAP_MAX_ALLOC = 64;
constexpr gfp_t GFP_RECLAIM_MASK = __GFP_RECLAIM | __GFP_HIGH | __GFP_IO | __GFP_FS | __GFP_NOWARN |
				   __GFP_RETRY_MAYFAIL | __GFP_NOFAIL | __GFP_NORETRY;

struct vmap_block_queue {
	spinlock_t lock;
	list_head free;
};

struct vmap_block {
	spinlock_t lock;
	vmap_area *va;
	unsigned long free, dirty;
	unsigned long dirty_min, dirty_max; // [min, max) freed, not yet flushed
	list_head free_list;
	rcu_head callback_head;
	list_head purge;
};

DEFINE_PER_CPU(vmap_block_queue, vmap_block_queues);
// Updates of the block tree; lookups run under RCU. The tree allocates its
// nodes while this (sleeping) lock is held.
DEFINE_MUTEX(vmap_block_tree_lock);
RADIX_TREE(vmap_block_tree, GFP_KERNEL);
bool vmap_blocks_ready;

unsigned long addr_to_vb_idx(unsigned long addr)
{
	addr -= VMALLOC_START & ~(VMAP_BLOCK_SIZE - 1);
	return addr / VMAP_BLOCK_SIZE;
}

// A thread pinned to its CPU (it may still sleep on the sleeping locks).
struct pin_guard {
	pin_guard() { migrate_disable(); }
	~pin_guard() { migrate_enable(); }
	pin_guard(const pin_guard &) = delete;
	pin_guard &operator=(const pin_guard &) = delete;
};

void *new_vmap_block(unsigned order, gfp_t gfp_mask)
{
	int node = numa_node_id();
	auto *vb = static_cast<vmap_block *>(kmalloc_node(sizeof(vmap_block), gfp_mask & GFP_RECLAIM_MASK, node));
	if (unlikely(!vb))
		return ERR_PTR(-ENOMEM);
	vmap_area *va = alloc_vmap_area(VMAP_BLOCK_SIZE, VMAP_BLOCK_SIZE, VMALLOC_START, VMALLOC_END, node,
					gfp_mask);
	if (IS_ERR(va)) {
		kfree(vb);
		return va;
	}
	spin_lock_init(&vb->lock);
	vb->va = va;
	// The request comes first; what is left stays at the block's top.
	BUG_ON(VMAP_BBMAP_BITS <= (1ul << order));
	vb->free = VMAP_BBMAP_BITS - (1ul << order);
	vb->dirty = 0;
	vb->dirty_min = VMAP_BBMAP_BITS;
	vb->dirty_max = 0;
	INIT_LIST_HEAD(&vb->free_list);
	INIT_LIST_HEAD(&vb->purge);

	unsigned long vb_idx = addr_to_vb_idx(va->va_start);
	int err;
	{
		mutex_guard g(&vmap_block_tree_lock);
		err = radix_tree_insert(&vmap_block_tree, vb_idx, vb);
	}
	BUG_ON(err);

	vmap_block_queue *vbq = this_cpu_ptr(&vmap_block_queues);
	spin_guard g(&vbq->lock);
	list_add_tail_rcu(&vb->free_list, &vbq->free);
	return reinterpret_cast<void *>(va->va_start);
}

void free_vb_rcu(rcu_head *head) { kfree(container_of(head, vmap_block, callback_head)); }

void free_vmap_block(vmap_block *vb)
{
	vmap_block *tmp;
	{
		mutex_guard g(&vmap_block_tree_lock);
		tmp = static_cast<vmap_block *>(radix_tree_delete(&vmap_block_tree, addr_to_vb_idx(vb->va->va_start)));
	}
	BUG_ON(tmp != vb);
	free_vmap_area_noflush(vb->va);
	call_rcu(&vb->callback_head, free_vb_rcu);
}

void purge_fragmented_blocks(unsigned cpu)
{
	LIST_HEAD(purge);
	vmap_block_queue *vbq = per_cpu_ptr(&vmap_block_queues, cpu);
	rcu_read_lock();
	vmap_block *vb;
	list_for_each_entry_rcu(vb, &vbq->free, &vmap_block::free_list) {
		if (!(vb->free + vb->dirty == VMAP_BBMAP_BITS && vb->dirty != VMAP_BBMAP_BITS))
			continue;
		spin_lock(&vb->lock);
		if (vb->free + vb->dirty == VMAP_BBMAP_BITS && vb->dirty != VMAP_BBMAP_BITS) {
			// Nothing in it is mapped any more: retire it.
			vb->free = 0;
			vb->dirty = VMAP_BBMAP_BITS;
			vb->dirty_min = 0;
			vb->dirty_max = VMAP_BBMAP_BITS;
			{
				spin_guard g(&vbq->lock);
				list_del_rcu(&vb->free_list);
			}
			spin_unlock(&vb->lock);
			list_add_tail(&vb->purge, &purge);
		} else {
			spin_unlock(&vb->lock);
		}
	}
	rcu_read_unlock();
	vmap_block *n;
	list_for_each_entry_safe(vb, n, &purge, &vmap_block::purge) {
		list_del(&vb->purge);
		free_vmap_block(vb);
	}
}

void *vb_alloc(unsigned long size, gfp_t gfp_mask)
{
	BUG_ON((size & (PAGE_SZ - 1)) || size > PAGE_SZ * VMAP_MAX_ALLOC);
	if (WARN_ON(size == 0))
		return nullptr;
	unsigned order = static_cast<unsigned>(ilog2(roundup_pow_of_two(size / PAGE_SZ)));
	void *vaddr = nullptr;
	pin_guard pin;
	rcu_read_lock();
	vmap_block_queue *vbq = this_cpu_ptr(&vmap_block_queues);
	vmap_block *vb;
	list_for_each_entry_rcu(vb, &vbq->free, &vmap_block::free_list) {
		spin_lock(&vb->lock);
		if (vb->free < (1ul << order)) {
			spin_unlock(&vb->lock);
			continue;
		}
		unsigned long pages_off = VMAP_BBMAP_BITS - vb->free;
		vaddr = reinterpret_cast<void *>(vb->va->va_start + pages_off * PAGE_SZ);
		vb->free -= 1ul << order;
		if (vb->free == 0) {
			spin_guard g(&vbq->lock);
			list_del_rcu(&vb->free_list);
		}
		spin_unlock(&vb->lock);
		break;
	}
	rcu_read_unlock();
	if (!vaddr)
		vaddr = new_vmap_block(order, gfp_mask);
	return vaddr;
}

void vb_free(const void *addr, unsigned long size)
{
	BUG_ON((size & (PAGE_SZ - 1)) || size > PAGE_SZ * VMAP_MAX_ALLOC);
	unsigned long a = reinterpret_cast<unsigned long>(addr);
	unsigned order = static_cast<unsigned>(ilog2(roundup_pow_of_two(size / PAGE_SZ)));
	unsigned long offset = (a & (VMAP_BLOCK_SIZE - 1)) / PAGE_SZ;
	rcu_read_lock();
	auto *vb = static_cast<vmap_block *>(radix_tree_lookup(&vmap_block_tree, addr_to_vb_idx(a)));
	rcu_read_unlock();
	BUG_ON(!vb);
	unmap_kernel_range_noflush(a, size);
	spin_lock(&vb->lock);
	vb->dirty_min = kstd::min(vb->dirty_min, offset);
	vb->dirty_max = kstd::max(vb->dirty_max, offset + (1ul << order));
	vb->dirty += 1ul << order;
	if (vb->dirty == VMAP_BBMAP_BITS) {
		BUG_ON(vb->free);
		spin_unlock(&vb->lock);
		free_vmap_block(vb);
	} else {
		spin_unlock(&vb->lock);
	}
}
} // namespace

void vmap_block_init(void)
{
	unsigned cpu;
	for_each_possible_cpu(cpu) {
		vmap_block_queue *vbq = per_cpu_ptr(&vmap_block_queues, cpu);
		spin_lock_init(&vbq->lock);
		INIT_LIST_HEAD(&vbq->free);
	}
	vmap_blocks_ready = true;
}

void purge_fragmented_blocks_allcpus(void)
{
	if (!vmap_blocks_ready)
		return;
	unsigned cpu;
	for_each_possible_cpu(cpu)
		purge_fragmented_blocks(cpu);
}

void *vm_map_ram(page **pages, unsigned int count, int node, u64 prot)
{
	unsigned long size = static_cast<unsigned long>(count) * PAGE_SZ;
	unsigned long addr;
	if (likely(count <= VMAP_MAX_ALLOC)) {
		void *mem = vb_alloc(size, GFP_KERNEL);
		if (IS_ERR_OR_NULL(mem))
			return nullptr;
		addr = reinterpret_cast<unsigned long>(mem);
	} else {
		vmap_area *va = alloc_vmap_area(size, PAGE_SZ, VMALLOC_START, VMALLOC_END, node, GFP_KERNEL);
		if (IS_ERR(va))
			return nullptr;
		addr = va->va_start;
	}
	void *mem = reinterpret_cast<void *>(addr);
	if (map_kernel_range_noflush(addr, size, prot, pages) < 0) {
		vm_unmap_ram(mem, count);
		return nullptr;
	}
	return mem;
}

void vm_unmap_ram(const void *mem, unsigned int count)
{
	unsigned long size = static_cast<unsigned long>(count) * PAGE_SZ;
	unsigned long addr = reinterpret_cast<unsigned long>(mem);
	BUG_ON(!addr || addr < VMALLOC_START || addr > VMALLOC_END || (addr & (PAGE_SZ - 1)));
	if (likely(count <= VMAP_MAX_ALLOC)) {
		vb_free(mem, size);
		return;
	}
	vmap_area *va = find_vmap_area(addr);
	BUG_ON(!va);
	unmap_kernel_range_noflush(va->va_start, va->va_end - va->va_start);
	free_vmap_area_noflush(va);
}

void vm_unmap_aliases(void)
{
	if (unlikely(!vmap_initialized))
		return;
	unsigned long start = ~0ul, end = 0;
	bool flush = false;
	unsigned cpu;
	for_each_possible_cpu(cpu) {
		vmap_block_queue *vbq = per_cpu_ptr(&vmap_block_queues, cpu);
		rcu_read_lock();
		vmap_block *vb;
		list_for_each_entry_rcu(vb, &vbq->free, &vmap_block::free_list) {
			spin_guard g(&vb->lock);
			if (vb->dirty) {
				unsigned long va_start = vb->va->va_start;
				start = kstd::min(start, va_start + vb->dirty_min * PAGE_SZ);
				end = kstd::max(end, va_start + vb->dirty_max * PAGE_SZ);
				flush = true;
			}
		}
		rcu_read_unlock();
	}
	purge_vmap_area_lazy_range(start, end, flush);
}
