// DMA pools: equal blocks carved from coherent buffers of one device, so
// that drivers get many small descriptors with known bus addresses. A free
// block holds, in its first four bytes, the offset of the next free block
// of its buffer; a block never crosses a multiple of the pool's boundary.
//
// INTERIM (docs/interim.md): until the DMA mapping layer exists, coherent
// memory comes from the page allocator on the device's node and its bus
// address is its physical address; until the device model exists, the
// "pools" file is a text written into a buffer by `show_pools`, and a
// managed pool's slot sits on a list of this file, released by
// `dmam_pool_release_all`.
#include <korva/bitops.h>
#include <korva/bug.h>
#include <korva/device.h>
#include <korva/dmapool.h>
#include <korva/kernel.h>
#include <korva/mutex.h>
#include <korva/printk.h>
#include <korva/slab.h>
#include <korva/sprintf.h>
#include <korva/string.h>
#include "internal.h"

struct dma_page {
	list_head page_list;
	void *vaddr;
	dma_addr_t dma;
	unsigned int in_use;
	unsigned int offset;
};

// A device's error message, or a plain one for a pool without a device.
__printf(2, 3) static void dev_err_or_plain(device *dev, const char *fmt, ...)
{
	char msg[160];
	va_list args;
	va_start(args, fmt);
	vscnprintf(msg, sizeof(msg), fmt, args);
	va_end(args);
	if (dev)
		pr_err("%s: %s", dev_name(dev), msg);
	else
		pr_err("%s", msg);
}

static DEFINE_MUTEX(pools_lock);
static DEFINE_MUTEX(pools_reg_lock);

static list_head *dev_pools(device *dev)
{
	// A device record made before it learnt about pools.
	if (!dev->dma_pools.next)
		INIT_LIST_HEAD(&dev->dma_pools);
	return &dev->dma_pools;
}

static void *dma_coherent_alloc(device *dev, size_t size, dma_addr_t *dma, gfp_t gfp)
{
	void *v = alloc_pages_exact_nid(dev_to_node(dev), size, gfp | __GFP_ZERO);
	if (v)
		*dma = __pa(v);
	return v;
}

static void dma_coherent_free(device *, size_t size, void *vaddr, dma_addr_t)
{
	free_pages_exact(vaddr, size);
}

size_t show_pools(device *dev, char *buf, size_t size)
{
	size_t len = scnprintf(buf, size, "poolinfo - 0.1\n");
	mutex_lock(&pools_lock);
	dma_pool *pool;
	list_for_each_entry(pool, dev_pools(dev), &dma_pool::pools) {
		unsigned pages = 0, blocks = 0;
		spin_lock(&pool->lock);
		dma_page *page;
		list_for_each_entry(page, &pool->page_list, &dma_page::page_list) {
			pages++;
			blocks += page->in_use;
		}
		spin_unlock(&pool->lock);
		len += scnprintf(buf + len, size - len, "%-16s %4u %4zu %4zu %2u\n", pool->name, blocks,
				 static_cast<size_t>(pages) * (pool->allocation / pool->size), pool->size, pages);
	}
	mutex_unlock(&pools_lock);
	return len;
}

dma_pool *dma_pool_create(const char *name, device *dev, size_t size, size_t align, size_t boundary)
{
	if (align == 0)
		align = 1;
	else if (align & (align - 1))
		return nullptr;
	if (size == 0)
		return nullptr;
	if (size < 4)
		size = 4;
	size = ALIGN_UP(size, align);
	size_t allocation = kstd::max(size, static_cast<size_t>(PAGE_SIZE));
	if (!boundary)
		boundary = allocation;
	else if (boundary < size || (boundary & (boundary - 1)))
		return nullptr;
	if (!dev)
		return nullptr;

	dma_pool *retval = static_cast<dma_pool *>(__kmalloc_node(sizeof(*retval), GFP_KERNEL, dev_to_node(dev)));
	if (!retval)
		return nullptr;
	strscpy(retval->name, name, sizeof(retval->name));
	retval->dev = dev;
	INIT_LIST_HEAD(&retval->page_list);
	spin_lock_init(&retval->lock);
	retval->size = size;
	retval->boundary = boundary;
	retval->allocation = allocation;
	INIT_LIST_HEAD(&retval->pools);

	// The device's "pools" file exists while it has a pool; it stands
	// for itself here (see show_pools).
	mutex_lock(&pools_reg_lock);
	mutex_lock(&pools_lock);
	list_add(&retval->pools, dev_pools(dev));
	mutex_unlock(&pools_lock);
	mutex_unlock(&pools_reg_lock);
	return retval;
}

// The free list of a new buffer: each block points at the next one, or
// at the next boundary when the block after it would cross that.
static void pool_initialise_page(dma_pool *pool, dma_page *page)
{
	unsigned int offset = 0;
	unsigned int next_boundary = static_cast<unsigned>(pool->boundary);
	do {
		unsigned int next = offset + static_cast<unsigned>(pool->size);
		if (unlikely(next + pool->size >= next_boundary)) {
			next = next_boundary;
			next_boundary += static_cast<unsigned>(pool->boundary);
		}
		*reinterpret_cast<unsigned int *>(static_cast<char *>(page->vaddr) + offset) = next;
		offset = next;
	} while (offset < pool->allocation);
}

static dma_page *pool_alloc_page(dma_pool *pool, gfp_t mem_flags)
{
	dma_page *page = static_cast<dma_page *>(kmalloc(sizeof(*page), mem_flags));
	if (!page)
		return nullptr;
	page->vaddr = dma_coherent_alloc(pool->dev, pool->allocation, &page->dma,
					 mem_flags & ~(GFP_DMA | __GFP_HIGHMEM | GFP_DMA32));
	if (!page->vaddr) {
		kfree(page);
		return nullptr;
	}
	pool_initialise_page(pool, page);
	page->in_use = 0;
	page->offset = 0;
	return page;
}

static bool is_page_busy(const dma_page *page) { return page->in_use != 0; }

static void pool_free_page(dma_pool *pool, dma_page *page)
{
	dma_coherent_free(pool->dev, pool->allocation, page->vaddr, page->dma);
	list_del(&page->page_list);
	kfree(page);
}

void dma_pool_destroy(dma_pool *pool)
{
	if (unlikely(!pool))
		return;
	mutex_lock(&pools_reg_lock);
	mutex_lock(&pools_lock);
	list_del(&pool->pools);
	mutex_unlock(&pools_lock);
	mutex_unlock(&pools_reg_lock);

	while (!list_empty(&pool->page_list)) {
		dma_page *page = list_first_entry(&pool->page_list, &dma_page::page_list);
		if (is_page_busy(page)) {
			// The device may still use it: leak the buffer, drop
			// only the record.
			dev_err_or_plain(pool->dev, "dma_pool_destroy %s, %p busy\n", pool->name, page->vaddr);
			list_del(&page->page_list);
			kfree(page);
		} else {
			pool_free_page(pool, page);
		}
	}
	kfree(pool);
}

void *dma_pool_alloc(dma_pool *pool, gfp_t mem_flags, dma_addr_t *handle)
{
	dma_page *page;
	spin_lock(&pool->lock);
	list_for_each_entry(page, &pool->page_list, &dma_page::page_list) {
		if (page->offset < pool->allocation)
			goto ready;
	}
	// The new buffer may sleep for memory: not under the pool's lock.
	spin_unlock(&pool->lock);
	page = pool_alloc_page(pool, mem_flags & ~__GFP_ZERO);
	if (!page)
		return nullptr;
	spin_lock(&pool->lock);
	list_add(&page->page_list, &pool->page_list);
ready:
	page->in_use++;
	unsigned int offset = page->offset;
	page->offset = *reinterpret_cast<unsigned int *>(static_cast<char *>(page->vaddr) + offset);
	void *retval = static_cast<char *>(page->vaddr) + offset;
	*handle = page->dma + offset;
	spin_unlock(&pool->lock);
	if (mem_flags & __GFP_ZERO)
		memset(retval, 0, pool->size);
	return retval;
}

static dma_page *pool_find_page(dma_pool *pool, dma_addr_t dma)
{
	dma_page *page;
	list_for_each_entry(page, &pool->page_list, &dma_page::page_list) {
		if (dma < page->dma)
			continue;
		if ((dma - page->dma) < pool->allocation)
			return page;
	}
	return nullptr;
}

void dma_pool_free(dma_pool *pool, void *vaddr, dma_addr_t dma)
{
	spin_lock(&pool->lock);
	dma_page *page = pool_find_page(pool, dma);
	if (!page) {
		spin_unlock(&pool->lock);
		dev_err_or_plain(pool->dev, "dma_pool_free %s, %p/%lx (bad dma)\n", pool->name, vaddr,
				 static_cast<unsigned long>(dma));
		return;
	}
	unsigned int offset = static_cast<unsigned>(static_cast<char *>(vaddr) - static_cast<char *>(page->vaddr));
	page->in_use--;
	*reinterpret_cast<unsigned int *>(vaddr) = page->offset;
	page->offset = offset;
	// Empty buffers stay until the pool goes.
	spin_unlock(&pool->lock);
}

// --- Managed pools ---

namespace {
struct dmam_slot {
	list_head link;
	device *dev;
	dma_pool *pool;
};
LIST_HEAD(dmam_slots);
DEFINE_MUTEX(dmam_slots_lock);
} // namespace

static void dmam_pool_release(dmam_slot *slot) { dma_pool_destroy(slot->pool); }
static bool dmam_pool_match(const dmam_slot *slot, const dma_pool *pool) { return slot->pool == pool; }

dma_pool *dmam_pool_create(const char *name, device *dev, size_t size, size_t align, size_t allocation)
{
	dmam_slot *slot = static_cast<dmam_slot *>(kmalloc(sizeof(*slot), GFP_KERNEL));
	if (!slot)
		return nullptr;
	dma_pool *pool = dma_pool_create(name, dev, size, align, allocation);
	if (!pool) {
		kfree(slot);
		return nullptr;
	}
	slot->dev = dev;
	slot->pool = pool;
	mutex_lock(&dmam_slots_lock);
	list_add_tail(&slot->link, &dmam_slots);
	mutex_unlock(&dmam_slots_lock);
	return pool;
}

void dmam_pool_destroy(dma_pool *pool)
{
	dmam_slot *found = nullptr, *slot;
	mutex_lock(&dmam_slots_lock);
	list_for_each_entry(slot, &dmam_slots, &dmam_slot::link) {
		if (slot->dev == pool->dev && dmam_pool_match(slot, pool)) {
			list_del(&slot->link);
			found = slot;
			break;
		}
	}
	mutex_unlock(&dmam_slots_lock);
	if (WARN_ON(!found))
		return;
	dmam_pool_release(found);
	kfree(found);
}

void dmam_pool_release_all(device *dev)
{
	for (;;) {
		dmam_slot *found = nullptr, *slot;
		mutex_lock(&dmam_slots_lock);
		// The newest first, as resources unwind.
		list_for_each_entry_reverse(slot, &dmam_slots, &dmam_slot::link) {
			if (slot->dev == dev) {
				list_del(&slot->link);
				found = slot;
				break;
			}
		}
		mutex_unlock(&dmam_slots_lock);
		if (!found)
			return;
		dmam_pool_release(found);
		kfree(found);
	}
}
