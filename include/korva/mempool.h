#pragma once
// Memory pools: a reserve of min_nr elements that allocation falls back on
// when the underlying allocator fails.
#include <korva/slab.h>

typedef void *mempool_alloc_t(gfp_t gfp_mask, void *pool_data);
typedef void mempool_free_t(void *element, void *pool_data);

struct mempool_t {
	int min_nr;
	int curr_nr;
	void **elements;
	void *pool_data;
	mempool_alloc_t *alloc;
	mempool_free_t *free;
};

mempool_t *mempool_create(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
			  void *pool_data);
void mempool_destroy(mempool_t *pool);
void *mempool_alloc(mempool_t *pool, gfp_t gfp_mask);
void mempool_free(void *element, mempool_t *pool);

void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data);
void mempool_free_slab(void *element, void *pool_data);
