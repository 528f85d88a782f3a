#pragma once
// The slab layer's own types and state, shared by the allocation paths, the
// cache management and the size classes.
#include <korva/bitops.h>
#include <korva/list.h>
#include <korva/mm_types.h>
#include <korva/mutex.h>
#include <korva/nodemask.h>
#include <korva/slab.h>
#include <korva/spinlock.h>

// A CPU's current slab. freelist and tid change together in one 16-byte
// compare-and-exchange, so they lead the record and it is 16-byte aligned.
struct alignas(16) kmem_cache_cpu {
	void **freelist;
	unsigned long tid;
	::page *page;
};
static_assert(__builtin_offsetof(kmem_cache_cpu, tid) == 8);

struct kmem_cache_node {
	raw_spinlock_t list_lock;
	unsigned long nr_partial;
	list_head partial;
};

// Page order in the high 16 bits, objects per slab in the low 16.
struct kmem_cache_order_objects {
	unsigned int x;
};
inline unsigned int oo_order(kmem_cache_order_objects x) { return x.x >> 16; }
inline unsigned int oo_objects(kmem_cache_order_objects x) { return x.x & 0xffff; }

struct kmem_cache {
	kmem_cache_cpu *cpu_slab; // per-CPU handle
	slab_flags_t flags;
	unsigned long min_partial;
	unsigned int size;
	unsigned int object_size;
	unsigned int offset;
	kmem_cache_order_objects oo;
	kmem_cache_order_objects max;
	kmem_cache_order_objects min;
	gfp_t allocflags;
	int refcount;
	void (*ctor)(void *);
	unsigned int inuse;
	unsigned int align;
	unsigned int red_left_pad;
	const char *name;
	list_head list;
	list_head root_caches_node;
	unsigned int remote_node_defrag_ratio;
	unsigned int useroffset;
	unsigned int usersize;
	kmem_cache_node *node[MAX_NUMNODES];
};

enum slab_state_t { DOWN, PARTIAL, PARTIAL_NODE, UP, FULL };
extern slab_state_t slab_state;
extern mutex slab_mutex;
extern list_head slab_caches;
extern list_head slab_caches_to_rcu_destroy;
struct work_struct;
extern work_struct slab_caches_to_rcu_destroy_work;
extern list_head slab_root_caches;
extern kmem_cache *kmem_cache_cache; // the cache of cache descriptors
extern kmem_cache *kmalloc_caches[KMALLOC_SHIFT_HIGH + 1];
extern bool slab_nomerge;
extern bool usercopy_fallback;
extern int slub_min_order, slub_max_order, slub_min_objects;
extern gfp_t gfp_allowed_mask;

// Class index for request sizes 1..192 in steps of 8.
extern u8 size_index[24];

// The size class of 1..KMALLOC_MAX_CACHE_SIZE bytes: a table below 193
// bytes, the next power of two above.
__always_inline unsigned int kmalloc_index(size_t size)
{
	if (size <= 192)
		return size_index[(size - 1) / 8];
	return static_cast<unsigned int>(fls64(size - 1));
}

struct kmalloc_info_struct {
	const char *name;
	unsigned int size;
};
extern const kmalloc_info_struct kmalloc_info[];

constexpr unsigned int MAX_OBJS_PER_PAGE = 32767;
constexpr unsigned long TID_STEP = 8192;
constexpr slab_flags_t SLAB_NEVER_MERGE = 0x00a90c00u;
constexpr slab_flags_t SLAB_MERGE_SAME = 0x0402c000u;
constexpr slab_flags_t SLAB_CREATE_MASK = 0x048ee000u;
constexpr slab_flags_t SLAB_PERMITTED_BAD = 0xfb4012ffu;

// Cache management (slub_cache.cpp).
int __kmem_cache_create(kmem_cache *s, slab_flags_t flags);
int calculate_sizes(kmem_cache *s, int forced_order);
int calculate_order(unsigned int size);
int __kmem_cache_shrink(kmem_cache *s);
int __kmem_cache_shutdown(kmem_cache *s);
void __kmem_cache_release(kmem_cache *s);
kmem_cache *__kmem_cache_alias(const char *name, unsigned int size, unsigned int align,
			       slab_flags_t flags, void (*ctor)(void *));
void flush_all(kmem_cache *s);
int slub_cpu_dead(unsigned int cpu);

// Common layer (slab_common.cpp).
void create_boot_cache(kmem_cache *s, const char *name, unsigned int size, slab_flags_t flags,
		       unsigned int useroffset, unsigned int usersize);
void create_kmalloc_caches(slab_flags_t flags);
void setup_kmalloc_cache_index_table(void);
unsigned int calculate_alignment(slab_flags_t flags, unsigned int align, unsigned int size);
kmem_cache *find_mergeable(unsigned int size, unsigned int align, slab_flags_t flags,
			   const char *name, void (*ctor)(void *));
bool slab_unmergeable(kmem_cache *s);
void slab_kmem_cache_release(kmem_cache *s);
void slab_reset_for_test(void);

// Allocation paths (slub.cpp) used by the cache management.
page *new_slab(kmem_cache *s, gfp_t flags, int node);
void deactivate_slab(kmem_cache *s, page *pg, void *freelist, kmem_cache_cpu *c);
void discard_slab(kmem_cache *s, page *pg);
void slub_free_list_drain_cpu(unsigned int cpu);
void slub_free_lists_init(void);
bool slub_has_cmpxchg16b(void);
inline kmem_cache_node *get_node(kmem_cache *s, int node) { return s->node[node]; }
inline unsigned int order_objects(unsigned int order, unsigned int size)
{
	return static_cast<unsigned int>((PAGE_SIZE << order) / size);
}
inline kmem_cache_order_objects oo_make(unsigned int order, unsigned int size)
{
	return {(order << 16) + order_objects(order, size)};
}
inline void *get_freepointer(kmem_cache *s, void *object)
{
	return *reinterpret_cast<void **>(static_cast<char *>(object) + s->offset);
}
inline void set_freepointer(kmem_cache *s, void *object, void *fp)
{
	*reinterpret_cast<void **>(static_cast<char *>(object) + s->offset) = fp;
}
inline kmem_cache_node *init_kmem_cache_node(kmem_cache_node *n)
{
	n->nr_partial = 0;
	raw_spin_lock_init(&n->list_lock);
	INIT_LIST_HEAD(&n->partial);
	return n;
}

#ifdef KORVA_HOST
// Host tests: run between the fast paths' transaction-id read and their
// compare-and-exchange, standing in for whatever a preempting task or an
// interrupt would do on this CPU there.
extern void (*slub_fastpath_window_hook)(kmem_cache *s);
#endif
size_t slab_object_usable_size(kmem_cache *s);
void __kmem_cache_free_bulk(kmem_cache *s, size_t nr, void **p);
int __kmem_cache_alloc_bulk(kmem_cache *s, gfp_t flags, size_t nr, void **p);
