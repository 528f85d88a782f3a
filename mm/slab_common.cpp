// The common layer above the slab caches: the cache registry, creation with
// merging, destruction, the kmalloc size classes and their boot-time
// creation, krealloc and kzfree.
//
// INTERIM (docs/interim.md): no memory-cgroup copies of caches, no trace
// events, and no CPU-hotplug or memory-hotplug locks around slab_mutex.
#include <asm/cpufeature.h>
#include <korva/bug.h>
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/kernel.h>
#include <korva/memblock.h>
#include <korva/mmzone.h>
#include <korva/moduleparam.h>
#include <korva/panic.h>
#include <korva/printk.h>
#include <korva/rcupdate.h>
#include <korva/string.h>
#include <korva/workqueue.h>
#include "internal.h"
#include "slab.h"

slab_state_t slab_state;
DEFINE_MUTEX(slab_mutex);
LIST_HEAD(slab_caches);
LIST_HEAD(slab_root_caches);
kmem_cache *kmem_cache_cache;
kmem_cache *kmalloc_caches[KMALLOC_SHIFT_HIGH + 1];
bool slab_nomerge;
bool usercopy_fallback = true;

static int __init setup_slab_nomerge(char *)
{
	slab_nomerge = true;
	return 1;
}
__setup("slab_nomerge", setup_slab_nomerge);

static int __init setup_slub_nomerge(char *str) { return setup_slab_nomerge(str); }
__setup("slub_nomerge", setup_slub_nomerge);
module_param_named(usercopy_fallback, usercopy_fallback, bool, 0400);

const kmalloc_info_struct kmalloc_info[] = {
	{nullptr, 0},		  {"kmalloc-96", 96},	      {"kmalloc-192", 192},
	{"kmalloc-8", 8},	  {"kmalloc-16", 16},	      {"kmalloc-32", 32},
	{"kmalloc-64", 64},	  {"kmalloc-128", 128},	      {"kmalloc-256", 256},
	{"kmalloc-512", 512},	  {"kmalloc-1024", 1024},     {"kmalloc-2048", 2048},
	{"kmalloc-4096", 4096},	  {"kmalloc-8192", 8192},     {"kmalloc-16384", 16384},
	{"kmalloc-32768", 32768}, {"kmalloc-65536", 65536},   {"kmalloc-131072", 131072},
	{"kmalloc-262144", 262144}, {"kmalloc-524288", 524288}, {"kmalloc-1048576", 1048576},
	{"kmalloc-2097152", 2097152}, {"kmalloc-4194304", 4194304}, {"kmalloc-8388608", 8388608},
	{"kmalloc-16777216", 16777216}, {"kmalloc-33554432", 33554432},
	{"kmalloc-67108864", 67108864},
};
static_assert(sizeof(kmalloc_info) / sizeof(kmalloc_info[0]) == 27);

// Class index of request sizes 8i+1 .. 8i+8, up to 192 bytes.
u8 size_index[24] = {3, 4, 5, 5, 6, 6, 6, 6, 1, 1, 1, 1, 7, 7, 7, 7, 2, 2, 2, 2, 2, 2, 2, 2};

void slab_reset_for_test(void)
{
	slab_state = DOWN;
	slab_is_available_flag = false;
	INIT_LIST_HEAD(&slab_caches);
	INIT_LIST_HEAD(&slab_root_caches);
	memset(kmalloc_caches, 0, sizeof(kmalloc_caches));
}

bool slab_is_up(void) { return slab_state >= UP; }

// ---- size classes ----------------------------------------------------------------

kmem_cache *kmalloc_slab(size_t size, gfp_t)
{
	if (!size)
		return static_cast<kmem_cache *>(ZERO_SIZE_PTR);
	if (WARN_ON_ONCE(size > KMALLOC_MAX_CACHE_SIZE))
		return nullptr;
	return kmalloc_caches[kmalloc_index(size)];
}

void setup_kmalloc_cache_index_table(void)
{
	// The smallest class is 8 bytes, so the table already fits.
	static_assert(KMALLOC_MIN_SIZE == 8);
}

unsigned int calculate_alignment(slab_flags_t flags, unsigned int align, unsigned int size)
{
	if (flags & SLAB_HWCACHE_ALIGN) {
#ifdef KORVA_HOST
		unsigned int ralign = 64;
#else
		unsigned int ralign = boot_cpu_data.x86_cache_alignment ? boot_cpu_data.x86_cache_alignment : 64;
#endif
		while (size <= ralign / 2)
			ralign /= 2;
		align = kstd::max(align, ralign);
	}
	if (align < 8)
		align = 8;
	return ALIGN_UP(align, static_cast<unsigned int>(sizeof(void *)));
}

void create_boot_cache(kmem_cache *s, const char *name, unsigned int size, slab_flags_t flags,
		       unsigned int useroffset, unsigned int usersize)
{
	s->name = name;
	s->size = s->object_size = size;
	s->align = calculate_alignment(flags, 8, size);
	s->useroffset = useroffset;
	s->usersize = usersize;
	int err = __kmem_cache_create(s, flags);
	if (err)
		panic("Creation of kmalloc slab %s size=%u failed. Reason %d\n", name, size, err);
	s->refcount = -1;
}

static kmem_cache *create_kmalloc_cache(const char *name, unsigned int size, slab_flags_t flags,
					unsigned int useroffset, unsigned int usersize)
{
	auto *s = static_cast<kmem_cache *>(kmem_cache_zalloc(kmem_cache_cache, GFP_NOWAIT));
	if (!s)
		panic("Out of memory when creating slab %s\n", name);
	create_boot_cache(s, name, size, flags, useroffset, usersize);
	list_add(&s->list, &slab_caches);
	list_add(&s->root_caches_node, &slab_root_caches);
	s->refcount = 1;
	return s;
}

static void new_kmalloc_cache(unsigned int idx, slab_flags_t flags)
{
	kmalloc_caches[idx] = create_kmalloc_cache(kmalloc_info[idx].name, kmalloc_info[idx].size, flags, 0,
						   kmalloc_info[idx].size);
}

void create_kmalloc_caches(slab_flags_t flags)
{
	for (unsigned int i = KMALLOC_SHIFT_LOW; i <= KMALLOC_SHIFT_HIGH; i++) {
		if (!kmalloc_caches[i])
			new_kmalloc_cache(i, flags);
		if (i == 6 && !kmalloc_caches[1])
			new_kmalloc_cache(1, flags);
		if (i == 7 && !kmalloc_caches[2])
			new_kmalloc_cache(2, flags);
	}
	slab_state = UP;
	slab_is_available_flag = true;
}

// ---- merging ------------------------------------------------------------------------

bool slab_unmergeable(kmem_cache *s)
{
	if (slab_nomerge || (s->flags & SLAB_NEVER_MERGE))
		return true;
	if (s->ctor || s->usersize)
		return true;
	return s->refcount < 0;
}

kmem_cache *find_mergeable(unsigned int size, unsigned int align, slab_flags_t flags,
			   const char *, void (*ctor)(void *))
{
	if (slab_nomerge || ctor)
		return nullptr;
	size = ALIGN_UP(size, static_cast<unsigned int>(sizeof(void *)));
	align = calculate_alignment(flags, align, size);
	size = ALIGN_UP(size, align);
	if (flags & SLAB_NEVER_MERGE)
		return nullptr;
	kmem_cache *s;
	list_for_each_entry_reverse(s, &slab_root_caches, &kmem_cache::root_caches_node) {
		if (slab_unmergeable(s))
			continue;
		if (size > s->size)
			continue;
		if ((flags & SLAB_MERGE_SAME) != (s->flags & SLAB_MERGE_SAME))
			continue;
		if ((s->size & ~(align - 1)) != s->size)
			continue;
		if (s->size - size >= sizeof(void *))
			continue;
		return s;
	}
	return nullptr;
}

// ---- creation and destruction -------------------------------------------------------

static kmem_cache *create_cache(const char *name, unsigned int object_size, unsigned int align,
				slab_flags_t flags, unsigned int useroffset, unsigned int usersize,
				void (*ctor)(void *), int *errp)
{
	auto *s = static_cast<kmem_cache *>(kmem_cache_zalloc(kmem_cache_cache, GFP_KERNEL));
	if (!s) {
		*errp = -ENOMEM;
		return nullptr;
	}
	s->name = name;
	s->size = s->object_size = object_size;
	s->align = align;
	s->ctor = ctor;
	s->useroffset = useroffset;
	s->usersize = usersize;
	int err = __kmem_cache_create(s, flags);
	if (err) {
		kmem_cache_free(kmem_cache_cache, s);
		*errp = err;
		return nullptr;
	}
	s->refcount = 1;
	list_add(&s->list, &slab_caches);
	list_add(&s->root_caches_node, &slab_root_caches);
	return s;
}

kmem_cache *kmem_cache_create_usercopy(const char *name, unsigned int size, unsigned int align,
				       slab_flags_t flags, unsigned int useroffset,
				       unsigned int usersize, void (*ctor)(void *))
{
	kmem_cache *s = nullptr;
	int err = 0;
#ifdef KORVA_HOST
	// Host programs boot the slab layer with the first cache they make.
	if (slab_state == DOWN)
		kmem_cache_init();
#endif
	mutex_lock(&slab_mutex);
	if (flags & SLAB_PERMITTED_BAD) {
		err = -EINVAL;
		goto out_unlock;
	}
	flags &= SLAB_CREATE_MASK;
	if (WARN_ON(!usersize && useroffset) || WARN_ON(size < usersize || size - usersize < useroffset))
		usersize = useroffset = 0;
	if (!usersize)
		s = __kmem_cache_alias(name, size, align, flags, ctor);
	if (s)
		goto out_unlock;
	{
		const char *cache_name = kstrdup_const(name, GFP_KERNEL);
		if (!cache_name) {
			err = -ENOMEM;
			goto out_unlock;
		}
		s = create_cache(cache_name, size, calculate_alignment(flags, align, size), flags, useroffset,
				 usersize, ctor, &err);
		if (!s)
			kfree_const(cache_name);
	}
out_unlock:
	mutex_unlock(&slab_mutex);
	if (err) {
		if (flags & SLAB_PANIC_ON_FAIL)
			panic("kmem_cache_create: Failed to create slab '%s'. Error %d\n", name, err);
		WARN(1, "kmem_cache_create(%s) failed with error %d\n", name, err);
		return nullptr;
	}
	return s;
}

kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align,
			      slab_flags_t flags, void (*ctor)(void *))
{
	return kmem_cache_create_usercopy(name, size, align, flags, 0, 0, ctor);
}

void slab_kmem_cache_release(kmem_cache *s)
{
	__kmem_cache_release(s);
	kfree_const(s->name);
	kmem_cache_free(kmem_cache_cache, s);
}

// Slabs of an RCU cache are freed by callbacks that still use the
// descriptor, so its release waits for them all; the wait happens here,
// outside slab_mutex, so that destroying never holds up the other caches.
static void slab_caches_to_rcu_destroy_workfn(work_struct *);
LIST_HEAD(slab_caches_to_rcu_destroy);
DECLARE_WORK(slab_caches_to_rcu_destroy_work, slab_caches_to_rcu_destroy_workfn);

static void slab_caches_to_rcu_destroy_workfn(work_struct *)
{
	LIST_HEAD(to_destroy);
	mutex_lock(&slab_mutex);
	list_splice_init(&slab_caches_to_rcu_destroy, &to_destroy);
	mutex_unlock(&slab_mutex);
	if (list_empty(&to_destroy))
		return;
	rcu_barrier();
	kmem_cache *s, *tmp;
	list_for_each_entry_safe(s, tmp, &to_destroy, &kmem_cache::list) {
		list_del(&s->list);
		slab_kmem_cache_release(s);
	}
}

static int shutdown_cache(kmem_cache *s)
{
	if (__kmem_cache_shutdown(s) != 0)
		return -EBUSY;
	list_del(&s->root_caches_node);
	list_del(&s->list);
	if (s->flags & SLAB_DESTROY_BY_RCU) {
		list_add_tail(&s->list, &slab_caches_to_rcu_destroy);
		schedule_work(&slab_caches_to_rcu_destroy_work);
	} else {
		slab_kmem_cache_release(s);
	}
	return 0;
}

void kmem_cache_destroy(kmem_cache *s)
{
	if (!s)
		return;
	mutex_lock(&slab_mutex);
	s->refcount--;
	if (s->refcount) {
		mutex_unlock(&slab_mutex);
		return;
	}
	if (shutdown_cache(s)) {
		pr_err("kmem_cache_destroy %s: Slab cache still has objects\n", s->name);
		dump_stack();
	}
	mutex_unlock(&slab_mutex);
}

int kmem_cache_shrink(kmem_cache *s) { return __kmem_cache_shrink(s); }

unsigned int kmem_cache_size(kmem_cache *s) { return s->object_size; }

// ---- resizing -------------------------------------------------------------------------

static void *do_krealloc(const void *p, size_t new_size, gfp_t flags)
{
	size_t ks = 0;
	if (p)
		ks = ksize(p);
	if (ks >= new_size)
		return const_cast<void *>(p);
	void *ret = __kmalloc_track_caller(new_size, flags, reinterpret_cast<unsigned long>(__builtin_return_address(0)));
	if (ret && p)
		memcpy(ret, p, ks);
	return ret;
}

void *__krealloc(const void *p, size_t new_size, gfp_t flags)
{
	if (unlikely(!new_size))
		return ZERO_SIZE_PTR;
	return do_krealloc(p, new_size, flags);
}

void *krealloc(const void *p, size_t new_size, gfp_t flags)
{
	if (unlikely(!new_size)) {
		kfree(p);
		return ZERO_SIZE_PTR;
	}
	void *ret = do_krealloc(p, new_size, flags);
	if (ret && p != ret)
		kfree(p);
	return ret;
}

void kzfree(const void *p)
{
	if (unlikely(ZERO_OR_NULL_PTR(p)))
		return;
	size_t ks = ksize(p);
	memzero_explicit(const_cast<void *>(p), ks);
	kfree(p);
}
