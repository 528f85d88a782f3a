// INTERIM (docs/interim.md): object caches as thin wrappers over kmalloc
// until the slab allocator exists. Every object is fresh memory, so the
// constructor runs on each allocation, which gives callers the state a
// constructed cache would.
#include <korva/bug.h>
#include <korva/kernel.h>
#include <korva/slab.h>

struct kmem_cache {
	const char *name;
	size_t size;
	size_t align;
	unsigned long flags;
	void (*ctor)(void *);
};

kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align, unsigned long flags,
			      void (*ctor)(void *))
{
	auto *s = static_cast<kmem_cache *>(kzalloc(sizeof(kmem_cache), GFP_KERNEL));
	if (!s) {
		if (flags & SLAB_PANIC)
			panic("kmem_cache_create: Failed to create slab '%s'", name);
		return nullptr;
	}
	s->name = name;
	s->size = size;
	s->align = align;
	s->flags = flags;
	s->ctor = ctor;
	return s;
}

void kmem_cache_destroy(kmem_cache *s) { kfree(s); }

void *kmem_cache_alloc(kmem_cache *s, gfp_t flags)
{
	void *p = kmalloc(s->size, flags);
	if (p && s->ctor)
		s->ctor(p);
	return p;
}

void kmem_cache_free(kmem_cache *s, void *obj) { kfree(obj); }
