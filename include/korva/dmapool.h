#pragma once
// DMA pools: equal blocks of coherent DMA memory of one device.
#include <korva/gfp.h>
#include <korva/list.h>
#include <korva/spinlock.h>
#include <korva/types.h>

struct device;

struct dma_pool {
	list_head page_list; // buffers, newest first
	spinlock_t lock;
	size_t size;
	device *dev;
	size_t allocation; // bytes of each buffer
	size_t boundary;   // blocks never straddle a multiple of this
	char name[32];
	list_head pools; // on the device's dma_pools
};

// Blocks of size bytes (at least 4, a multiple of align) that never cross
// a multiple of boundary (0: the buffer size); null for a bad geometry.
dma_pool *dma_pool_create(const char *name, device *dev, size_t size, size_t align, size_t boundary);
void dma_pool_destroy(dma_pool *pool);
void *dma_pool_alloc(dma_pool *pool, gfp_t mem_flags, dma_addr_t *handle);
inline void *dma_pool_zalloc(dma_pool *pool, gfp_t mem_flags, dma_addr_t *handle)
{
	return dma_pool_alloc(pool, mem_flags | __GFP_ZERO, handle);
}
void dma_pool_free(dma_pool *pool, void *vaddr, dma_addr_t dma);
// Managed: destroyed with the device's resources.
dma_pool *dmam_pool_create(const char *name, device *dev, size_t size, size_t align, size_t allocation);
void dmam_pool_destroy(dma_pool *pool);
// INTERIM (docs/interim.md): what the device model will do when a device
// goes: destroy its managed pools, newest first.
void dmam_pool_release_all(device *dev);
// INTERIM (docs/interim.md): the body of the device's "pools" file.
size_t show_pools(device *dev, char *buf, size_t size);
