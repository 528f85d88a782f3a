#pragma once
// Kernel object allocation.
#include <korva/compiler.h>
#include <korva/gfp.h>
#include <korva/types.h>

void *__kmalloc(size_t size, gfp_t flags);
void kfree(const void *p);
size_t ksize(const void *p);

inline void *kmalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags); }
inline void *kzalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags | __GFP_ZERO); }
inline void *kmalloc_array(size_t n, size_t size, gfp_t flags)
{
	size_t bytes;
	if (__builtin_mul_overflow(n, size, &bytes))
		return nullptr;
	return __kmalloc(bytes, flags);
}
inline void *kcalloc(size_t n, size_t size, gfp_t flags)
{
	return kmalloc_array(n, size, flags | __GFP_ZERO);
}

char *kstrdup(const char *s, gfp_t gfp);
char *kstrndup(const char *s, size_t max, gfp_t gfp);
const char *kstrdup_const(const char *s, gfp_t gfp);
void kfree_const(const void *p);
void *kmemdup(const void *src, size_t len, gfp_t gfp);

// INTERIM (docs/interim.md): one memory node, so a node request changes
// nothing until the allocators place memory per node.
inline void *kmalloc_node(size_t size, gfp_t flags, int node) { return __kmalloc(size, flags); }
void *vzalloc(size_t size);
inline void *vzalloc_node(size_t size, int node) { return vzalloc(size); }

void *vmalloc(size_t size);
void *vzalloc(size_t size);
void vfree(const void *p);
void *kvmalloc(size_t size, gfp_t flags);
void kvfree(const void *p);

// Object caches.
constexpr unsigned long SLAB_HWCACHE_ALIGN = 0x2000ul;
constexpr unsigned long SLAB_RECLAIM_ACCOUNT = 0x20000ul;
constexpr unsigned long SLAB_PANIC = 0x40000ul;

struct kmem_cache;
kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align, unsigned long flags,
			      void (*ctor)(void *));
void kmem_cache_destroy(kmem_cache *s);
void *kmem_cache_alloc(kmem_cache *s, gfp_t flags);
void kmem_cache_free(kmem_cache *s, void *obj);
