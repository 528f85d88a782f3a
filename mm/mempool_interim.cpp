// INTERIM (docs/interim.md): memory pools without waiting. With no
// scheduler an allocation that may block cannot wait for a freed element, so
// it fails like a non-blocking one once the reserve is empty. The allocator
// subsystem replaces this file.
#include <korva/bug.h>
#include <korva/mempool.h>

mempool_t *mempool_create(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
			  void *pool_data)
{
	auto *pool = static_cast<mempool_t *>(kzalloc(sizeof(mempool_t), GFP_KERNEL));
	if (!pool)
		return nullptr;
	pool->elements = static_cast<void **>(kmalloc_array(min_nr ? min_nr : 1, sizeof(void *), GFP_KERNEL));
	if (!pool->elements) {
		kfree(pool);
		return nullptr;
	}
	pool->min_nr = min_nr;
	pool->pool_data = pool_data;
	pool->alloc = alloc_fn;
	pool->free = free_fn;
	while (pool->curr_nr < min_nr) {
		void *element = alloc_fn(GFP_KERNEL, pool_data);
		if (!element) {
			mempool_destroy(pool);
			return nullptr;
		}
		pool->elements[pool->curr_nr++] = element;
	}
	return pool;
}

void mempool_destroy(mempool_t *pool)
{
	if (!pool)
		return;
	while (pool->curr_nr)
		pool->free(pool->elements[--pool->curr_nr], pool->pool_data);
	kfree(pool->elements);
	kfree(pool);
}

void *mempool_alloc(mempool_t *pool, gfp_t gfp_mask)
{
	void *element = pool->alloc(gfp_mask | __GFP_NOWARN, pool->pool_data);
	if (element)
		return element;
	if (pool->curr_nr)
		return pool->elements[--pool->curr_nr];
	return nullptr;
}

void mempool_free(void *element, mempool_t *pool)
{
	if (!element)
		return;
	if (pool->curr_nr < pool->min_nr) {
		pool->elements[pool->curr_nr++] = element;
		return;
	}
	pool->free(element, pool->pool_data);
}

void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data)
{
	return kmem_cache_alloc(static_cast<kmem_cache *>(pool_data), gfp_mask);
}

void mempool_free_slab(void *element, void *pool_data)
{
	kmem_cache_free(static_cast<kmem_cache *>(pool_data), element);
}
