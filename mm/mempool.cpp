// Memory pools: a guaranteed reserve for allocations that must eventually
// succeed. Elements in flight are bound to come back, so a caller that may
// sleep waits for one instead of failing.
#include <korva/bug.h>
#include <korva/mempool.h>
#include <korva/errno.h>
#include <korva/mm_types.h>
#include <korva/mmzone.h>
#include <korva/string.h>

namespace {
void add_element(mempool_t *pool, void *element)
{
	BUG_ON(pool->curr_nr >= pool->min_nr);
	pool->elements[pool->curr_nr++] = element;
}

void *remove_element(mempool_t *pool)
{
	BUG_ON(pool->curr_nr <= 0);
	return pool->elements[--pool->curr_nr];
}
} // namespace

void mempool_exit(mempool_t *pool)
{
	while (pool->curr_nr)
		pool->free(remove_element(pool), pool->pool_data);
	kfree(pool->elements);
	pool->elements = nullptr;
}

void mempool_destroy(mempool_t *pool)
{
	if (!pool)
		return;
	mempool_exit(pool);
	kfree(pool);
}

int mempool_init_node(mempool_t *pool, int min_nr, mempool_alloc_t *alloc_fn,
		      mempool_free_t *free_fn, void *pool_data, gfp_t gfp_mask, int node_id)
{
	spin_lock_init(&pool->lock);
	init_waitqueue_head(&pool->wait);
	pool->min_nr = min_nr;
	pool->pool_data = pool_data;
	pool->alloc = alloc_fn;
	pool->free = free_fn;
	pool->elements = min_nr < 0 ? nullptr
				    : static_cast<void **>(kmalloc_node(
					      static_cast<size_t>(min_nr) * sizeof(void *), gfp_mask, node_id));
	if (!pool->elements)
		return -ENOMEM;
	while (pool->curr_nr < pool->min_nr) {
		void *element = pool->alloc(gfp_mask, pool->pool_data);
		if (unlikely(!element)) {
			mempool_exit(pool);
			return -ENOMEM;
		}
		add_element(pool, element);
	}
	return 0;
}

int mempool_init(mempool_t *pool, int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
		 void *pool_data)
{
	return mempool_init_node(pool, min_nr, alloc_fn, free_fn, pool_data, GFP_KERNEL, NUMA_NO_NODE);
}

mempool_t *mempool_create_node(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
			       void *pool_data, gfp_t gfp_mask, int node_id)
{
	auto *pool = static_cast<mempool_t *>(kzalloc_node(sizeof(mempool_t), gfp_mask, node_id));
	if (!pool)
		return nullptr;
	if (mempool_init_node(pool, min_nr, alloc_fn, free_fn, pool_data, gfp_mask, node_id)) {
		kfree(pool);
		return nullptr;
	}
	return pool;
}

mempool_t *mempool_create(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
			  void *pool_data)
{
	return mempool_create_node(min_nr, alloc_fn, free_fn, pool_data, GFP_KERNEL, NUMA_NO_NODE);
}

int mempool_resize(mempool_t *pool, int new_min_nr)
{
	BUG_ON(new_min_nr <= 0);
	unsigned long flags;
	spin_lock_irqsave(&pool->lock, flags);
	if (new_min_nr <= pool->min_nr) {
		while (new_min_nr < pool->curr_nr) {
			void *element = remove_element(pool);
			spin_unlock_irqrestore(&pool->lock, flags);
			pool->free(element, pool->pool_data);
			spin_lock_irqsave(&pool->lock, flags);
		}
		pool->min_nr = new_min_nr;
		goto out_unlock;
	}
	spin_unlock_irqrestore(&pool->lock, flags);
	{
		auto **new_elements = static_cast<void **>(kmalloc_array(static_cast<size_t>(new_min_nr),
									 sizeof(void *), GFP_KERNEL));
		if (!new_elements)
			return -ENOMEM;
		spin_lock_irqsave(&pool->lock, flags);
		if (unlikely(new_min_nr <= pool->min_nr)) {
			spin_unlock_irqrestore(&pool->lock, flags);
			kfree(new_elements);
			return 0;
		}
		memcpy(new_elements, pool->elements, static_cast<size_t>(pool->curr_nr) * sizeof(void *));
		kfree(pool->elements);
		pool->elements = new_elements;
		pool->min_nr = new_min_nr;
	}
	while (pool->curr_nr < pool->min_nr) {
		spin_unlock_irqrestore(&pool->lock, flags);
		void *element = pool->alloc(GFP_KERNEL, pool->pool_data);
		if (!element)
			return 0;
		spin_lock_irqsave(&pool->lock, flags);
		if (pool->curr_nr < pool->min_nr) {
			add_element(pool, element);
		} else {
			spin_unlock_irqrestore(&pool->lock, flags);
			pool->free(element, pool->pool_data);
			return 0;
		}
	}
out_unlock:
	spin_unlock_irqrestore(&pool->lock, flags);
	return 0;
}

constexpr long MEMPOOL_WAIT_TICKS = 1250; // 5 s at 250 Hz

void *mempool_alloc(mempool_t *pool, gfp_t gfp_mask)
{
	gfp_mask |= __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN;
	gfp_t gfp_temp = gfp_mask & ~(__GFP_DIRECT_RECLAIM | __GFP_IO);
	for (;;) {
		void *element = pool->alloc(gfp_temp, pool->pool_data);
		if (likely(element))
			return element;
		unsigned long flags;
		spin_lock_irqsave(&pool->lock, flags);
		if (likely(pool->curr_nr)) {
			element = remove_element(pool);
			spin_unlock_irqrestore(&pool->lock, flags);
			__atomic_thread_fence(__ATOMIC_RELEASE);
			return element;
		}
		if (gfp_temp != gfp_mask) {
			spin_unlock_irqrestore(&pool->lock, flags);
			gfp_temp = gfp_mask;
			continue;
		}
		if (!(gfp_mask & __GFP_DIRECT_RECLAIM)) {
			spin_unlock_irqrestore(&pool->lock, flags);
			return nullptr;
		}
		// Releases the lock.
		mempool_wait(pool, &flags, MEMPOOL_WAIT_TICKS);
	}
}

void mempool_free(void *element, mempool_t *pool)
{
	if (unlikely(!element))
		return;
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	if (unlikely(READ_ONCE(pool->curr_nr) < pool->min_nr)) {
		unsigned long flags;
		spin_lock_irqsave(&pool->lock, flags);
		if (likely(pool->curr_nr < pool->min_nr)) {
			add_element(pool, element);
			spin_unlock_irqrestore(&pool->lock, flags);
			mempool_wake(pool);
			return;
		}
		spin_unlock_irqrestore(&pool->lock, flags);
	}
	pool->free(element, pool->pool_data);
}

#ifdef KORVA_HOST
// Host threads have no wait queues: a waiter gives the lock up and retries.
void mempool_wait(mempool_t *pool, unsigned long *irq_flags, long)
{
	spin_unlock_irqrestore(&pool->lock, *irq_flags);
}
void mempool_wake(mempool_t *) {}
#endif

void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data)
{
	return kmem_cache_alloc(static_cast<kmem_cache *>(pool_data), gfp_mask);
}

void mempool_free_slab(void *element, void *pool_data)
{
	kmem_cache_free(static_cast<kmem_cache *>(pool_data), element);
}

void *mempool_kmalloc(gfp_t gfp_mask, void *pool_data)
{
	return kmalloc(reinterpret_cast<size_t>(pool_data), gfp_mask);
}

void mempool_kfree(void *element, void *) { kfree(element); }

void *mempool_alloc_pages(gfp_t gfp_mask, void *pool_data)
{
	return alloc_pages(gfp_mask, static_cast<unsigned>(reinterpret_cast<unsigned long>(pool_data)));
}

void mempool_free_pages(void *element, void *pool_data)
{
	__free_pages(static_cast<page *>(element), static_cast<unsigned>(reinterpret_cast<unsigned long>(pool_data)));
}
