#pragma once
// Kernel object allocation: slab caches and the kmalloc size classes.
#include <korva/compiler.h>
#include <korva/gfp.h>
#include <korva/types.h>
#include <korva/user_ptr.h>

// Cache flags.
using slab_flags_t = unsigned int;
constexpr slab_flags_t SLAB_DEBUG_CHECKS = 0x00000100u;
constexpr slab_flags_t SLAB_DEBUG_REDZONE = 0x00000400u;
constexpr slab_flags_t SLAB_DEBUG_POISON = 0x00000800u;
constexpr slab_flags_t SLAB_HWCACHE_ALIGN = 0x00002000u;
constexpr slab_flags_t SLAB_ZONE_DMA = 0x00004000u;
constexpr slab_flags_t SLAB_ZONE_DMA32 = 0x00008000u;
constexpr slab_flags_t SLAB_DEBUG_STORE_USER = 0x00010000u;
constexpr slab_flags_t SLAB_RECLAIM_ACCOUNT = 0x00020000u;
constexpr slab_flags_t SLAB_PANIC_ON_FAIL = 0x00040000u;
constexpr slab_flags_t SLAB_DESTROY_BY_RCU = 0x00080000u;
constexpr slab_flags_t SLAB_SPREAD_PAGES = 0x00100000u;
constexpr slab_flags_t SLAB_DEBUG_TRACE = 0x00200000u;
constexpr slab_flags_t SLAB_NO_LEAK_TRACE = 0x00800000u;
constexpr slab_flags_t SLAB_MEMCG_ACCOUNT = 0x04000000u;
constexpr slab_flags_t SLAB_CMPXCHG_DOUBLE = 0x40000000u;
// Older spelling used across the tree.
constexpr slab_flags_t SLAB_PANIC = SLAB_PANIC_ON_FAIL;

// Requests of 0 bytes get this address; every free routine ignores it.
#define ZERO_SIZE_PTR (reinterpret_cast<void *>(16))
inline bool ZERO_OR_NULL_PTR(const void *p) { return reinterpret_cast<unsigned long>(p) <= 16; }

// The size classes: 8 to 8192 bytes; larger requests take whole pages.
constexpr unsigned KMALLOC_SHIFT_LOW = 3;
constexpr unsigned KMALLOC_SHIFT_HIGH = 13;
constexpr unsigned long KMALLOC_MAX_CACHE_SIZE = 1ul << KMALLOC_SHIFT_HIGH;
constexpr unsigned KMALLOC_MIN_SIZE = 8;

struct kmem_cache;
struct page;

void *__kmalloc(size_t size, gfp_t flags);
void *__kmalloc_node(size_t size, gfp_t flags, int node);
void *__kmalloc_track_caller(size_t size, gfp_t flags, unsigned long caller);
void *__kmalloc_node_track_caller(size_t size, gfp_t flags, int node, unsigned long caller);
void *kmalloc_large_node(size_t size, gfp_t flags, int node);
void *kmalloc_order(size_t size, gfp_t flags, unsigned int order);
void *kmalloc_order_trace(size_t size, gfp_t flags, unsigned int order);
void kfree(const void *p);
size_t ksize(const void *p);
void *krealloc(const void *p, size_t new_size, gfp_t flags);
void *__krealloc(const void *p, size_t new_size, gfp_t flags);
void kzfree(const void *p);

inline void *kmalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags); }
inline void *kzalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags | __GFP_ZERO); }
inline void *kmalloc_node(size_t size, gfp_t flags, int node) { return __kmalloc_node(size, flags, node); }
inline void *kzalloc_node(size_t size, gfp_t flags, int node)
{
	return __kmalloc_node(size, flags | __GFP_ZERO, node);
}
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
// len bytes of s and a terminating zero; null for a null s.
char *kmemdup_nul(const char *s, size_t len, gfp_t gfp);
// Copies of user memory: the copy, or an error pointer (-ENOMEM, -EFAULT;
// -EINVAL for a string longer than n).
void *memdup_user(user_ptr<const void> src, size_t len);
char *memdup_user_nul(user_ptr<const void> src, size_t len);
void *vmemdup_user(user_ptr<const void> src, size_t len);
char *strndup_user(user_ptr<const char> s, long n);

void *vmalloc(size_t size);
void *vzalloc(size_t size);
void *vzalloc_node(size_t size, int node);
void vfree(const void *p);
void *kvmalloc_node(size_t size, gfp_t flags, int node);
inline void *kvmalloc(size_t size, gfp_t flags) { return kvmalloc_node(size, flags, -1); }
inline void *kvzalloc(size_t size, gfp_t flags) { return kvmalloc_node(size, flags | __GFP_ZERO, -1); }
void kvfree(const void *p);
// Wipes len bytes (a wipe never optimised away) before kvfree.
void kvfree_sensitive(const void *addr, size_t len);

// Object caches.
kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align,
			      slab_flags_t flags, void (*ctor)(void *));
kmem_cache *kmem_cache_create_usercopy(const char *name, unsigned int size, unsigned int align,
				       slab_flags_t flags, unsigned int useroffset,
				       unsigned int usersize, void (*ctor)(void *));
void kmem_cache_destroy(kmem_cache *s);
int kmem_cache_shrink(kmem_cache *s);
unsigned int kmem_cache_size(kmem_cache *s);
void *kmem_cache_alloc(kmem_cache *s, gfp_t flags);

// Forced slab allocation failures: the key is on only while a test image's
// hook is armed, and `should_failslab` (0 unless a test image overrides it)
// then decides for each call from its caller's address.
struct static_key_false;
extern static_key_false failslab_key;
bool should_failslab(kmem_cache *s, gfp_t flags, unsigned long caller);
void *kmem_cache_alloc_node(kmem_cache *s, gfp_t flags, int node);
void *kmem_cache_alloc_trace(kmem_cache *s, gfp_t flags, size_t size);
void *kmem_cache_alloc_node_trace(kmem_cache *s, gfp_t flags, int node, size_t size);
inline void *kmem_cache_zalloc(kmem_cache *s, gfp_t flags) { return kmem_cache_alloc(s, flags | __GFP_ZERO); }
void kmem_cache_free(kmem_cache *s, void *obj);
int kmem_cache_alloc_bulk(kmem_cache *s, gfp_t flags, size_t nr, void **p);
void kmem_cache_free_bulk(kmem_cache *s, size_t nr, void **p);
kmem_cache *kmalloc_slab(size_t size, gfp_t flags);

void kmem_cache_init(void);
void kmem_cache_init_late(void);

// Hardened user copy: aborts a copy that leaves a slab object's user region.
__attribute__((access(none, 1))) void __check_heap_object(const void *ptr, unsigned long n, page *pg, bool to_user);
