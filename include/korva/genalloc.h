#pragma once
// General-purpose memory pools: a sub-allocator for address ranges that the
// page and slab allocators do not manage (on-chip or device memory, reserved
// buffers). A pool is a list of chunks; each chunk has a bitmap with one bit
// per allocation unit of 2^min_alloc_order bytes. Allocation and freeing
// change bitmaps only by compare-and-exchange under RCU, so they take no
// lock and may run in any context; the lock only orders adding chunks.
#include <korva/atomic.h>
#include <korva/list.h>
#include <korva/spinlock.h>
#include <korva/types.h>

struct gen_pool;

// Returns the first bit of a free run of nr bits at or after start in a
// map of size bits, or a value >= size when there is none.
typedef unsigned long (*genpool_algo_t)(unsigned long *map, unsigned long size,
					unsigned long start, unsigned int nr, void *data,
					gen_pool *pool, unsigned long start_addr);

struct gen_pool {
	spinlock_t lock;
	list_head chunks;
	int min_alloc_order;
	genpool_algo_t algo;
	void *data;
	const char *name;
};

struct gen_pool_chunk {
	list_head next_chunk;
	atomic_long_t avail;
	phys_addr_t phys_addr; // all ones when unknown
	unsigned long start_addr;
	unsigned long end_addr; // the last byte, inclusive
	unsigned long bits[];	// 1 = unit in use
};

struct genpool_data_align {
	int align; // bytes
};

struct genpool_data_fixed {
	unsigned long offset; // bytes from the chunk start
};

gen_pool *gen_pool_create(int min_alloc_order, int nid);
int gen_pool_add_virt(gen_pool *pool, unsigned long virt, phys_addr_t phys, size_t size, int nid);
inline int gen_pool_add(gen_pool *pool, unsigned long addr, size_t size, int nid)
{
	return gen_pool_add_virt(pool, addr, ~static_cast<phys_addr_t>(0), size, nid);
}
void gen_pool_destroy(gen_pool *pool);
unsigned long gen_pool_alloc(gen_pool *pool, size_t size);
unsigned long gen_pool_alloc_algo(gen_pool *pool, size_t size, genpool_algo_t algo, void *data);
void *gen_pool_dma_alloc(gen_pool *pool, size_t size, dma_addr_t *dma);
void gen_pool_free(gen_pool *pool, unsigned long addr, size_t size);
phys_addr_t gen_pool_virt_to_phys(gen_pool *pool, unsigned long addr);
bool addr_in_gen_pool(gen_pool *pool, unsigned long start, size_t size);
size_t gen_pool_avail(gen_pool *pool);
size_t gen_pool_size(gen_pool *pool);
void gen_pool_for_each_chunk(gen_pool *pool,
			     void (*func)(gen_pool *pool, gen_pool_chunk *chunk, void *data),
			     void *data);
void gen_pool_set_algo(gen_pool *pool, genpool_algo_t algo, void *data);

unsigned long gen_pool_first_fit(unsigned long *map, unsigned long size, unsigned long start,
				 unsigned int nr, void *data, gen_pool *pool,
				 unsigned long start_addr);
unsigned long gen_pool_first_fit_align(unsigned long *map, unsigned long size,
				       unsigned long start, unsigned int nr, void *data,
				       gen_pool *pool, unsigned long start_addr);
unsigned long gen_pool_first_fit_order_align(unsigned long *map, unsigned long size,
					     unsigned long start, unsigned int nr, void *data,
					     gen_pool *pool, unsigned long start_addr);
unsigned long gen_pool_best_fit(unsigned long *map, unsigned long size, unsigned long start,
				unsigned int nr, void *data, gen_pool *pool,
				unsigned long start_addr);
unsigned long gen_pool_fixed_alloc(unsigned long *map, unsigned long size, unsigned long start,
				   unsigned int nr, void *data, gen_pool *pool,
				   unsigned long start_addr);
