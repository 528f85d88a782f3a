// Slab caches: slab sizing, the kmalloc classes, merging, the partial-list
// rules of freeing, constructors and the per-CPU areas the caches sit on.
#include <korva/ktest.h>
#include <korva/mmzone.h>
#include <korva/percpu_alloc.h>
#include <korva/slab.h>
#include <korva/string.h>
#include <korva/mutex.h>
#include <korva/workqueue.h>
#include "../slab.h"

namespace {
// A cache of our own, made on the host on a fresh slab layer.
kmem_cache *make_cache(const char *name, unsigned size, slab_flags_t flags = 0,
		       void (*ctor)(void *) = nullptr)
{
	return kmem_cache_create(name, size, 0, flags, ctor);
}
} // namespace

KTEST(slab, order_and_objects_per_slab)
{
	// The automatic minimum is 4 x (fls(CPUs) + 1) objects; the cases set
	// it for the CPU count they stand for.
	struct {
		unsigned size;
		int min_objects;
		int order;
		unsigned objects;
	} cases[] = {
		{3000, 4 * (4 + 1), 3, 10}, // 8 CPUs: 16 leaves too much, 8 accepts
		{8, 4 * (1 + 1), 0, 512},   // 1 CPU
		{8, 4 * (4 + 1), 0, 512},
		{4096, 4 * (1 + 1), 3, 8},
		{8192, 4 * (1 + 1), 3, 4},
		{192, 4 * (1 + 1), 0, 21},
		{40000, 4 * (1 + 1), 4, 1}, // beyond the automatic maximum order
	};
	int saved = slub_min_objects;
	for (auto &c : cases) {
		slub_min_objects = c.min_objects;
		int order = calculate_order(c.size);
		KEXPECT_EQ(order, c.order);
		if (order >= 0)
			KEXPECT_EQ(order_objects(static_cast<unsigned>(order), c.size), c.objects);
	}
	slub_min_objects = saved;
}

KTEST(slab, layout_puts_the_link_after_constructed_objects)
{
	kmem_cache *plain = make_cache("slab_test_plain", 20);
	kmem_cache *rcu = make_cache("slab_test_rcu", 20, SLAB_DESTROY_BY_RCU);
	KASSERT_TRUE(plain && rcu);
	KEXPECT_EQ(plain->offset, 0u);
	KEXPECT_EQ(plain->inuse, 24u);
	KEXPECT_EQ(rcu->offset, 24u);
	KEXPECT_EQ(rcu->size, 32u);
	KEXPECT_EQ(plain->min_partial, 5ul);
	kmem_cache_destroy(plain);
	kmem_cache_destroy(rcu);
}

// A destroyed RCU cache waits for the callbacks that free its slabs in a
// work item of its own, not in the destroying call under slab_mutex.
KTEST(slab, destroyed_rcu_cache_is_released_after_the_barrier)
{
	kmem_cache *rcu = make_cache("slab_test_rcu_destroy", 40, SLAB_DESTROY_BY_RCU);
	KASSERT_TRUE(rcu != nullptr);
	void *o = kmem_cache_alloc(rcu, GFP_KERNEL);
	KASSERT_TRUE(o != nullptr);
	kmem_cache_free(rcu, o);
	kmem_cache_destroy(rcu);
#ifdef KORVA_HOST
	// The host runs work items only when asked.
	bool queued = false;
	mutex_lock(&slab_mutex);
	kmem_cache *s;
	list_for_each_entry(s, &slab_caches_to_rcu_destroy, &kmem_cache::list) queued |= s == rcu;
	mutex_unlock(&slab_mutex);
	KEXPECT_TRUE(queued);
	host_run_queued_work();
#else
	flush_work(&slab_caches_to_rcu_destroy_work);
#endif
	mutex_lock(&slab_mutex);
	KEXPECT_TRUE(list_empty(&slab_caches_to_rcu_destroy));
	mutex_unlock(&slab_mutex);
}

KTEST(slab, kmalloc_size_classes)
{
	if (slab_state < UP)
		KASSERT_TRUE(make_cache("slab_test_boot", 8) != nullptr);
	KEXPECT_TRUE(kmalloc_slab(0, GFP_KERNEL) == ZERO_SIZE_PTR);
	struct {
		size_t size;
		const char *name;
	} cases[] = {{1, "kmalloc-8"},	  {8, "kmalloc-8"},	  {9, "kmalloc-16"},
		     {64, "kmalloc-64"},  {65, "kmalloc-96"},	  {96, "kmalloc-96"},
		     {97, "kmalloc-128"}, {129, "kmalloc-192"}, {192, "kmalloc-192"},
		     {193, "kmalloc-256"}, {4096, "kmalloc-4096"}, {4097, "kmalloc-8192"},
		     {8192, "kmalloc-8192"}};
	for (auto &c : cases) {
		kmem_cache *s = kmalloc_slab(c.size, GFP_KERNEL);
		KASSERT_TRUE(s != nullptr);
		KEXPECT_STREQ(s->name, c.name);
		KEXPECT_TRUE(s->object_size >= c.size);
	}
}

KTEST(slab, merging_takes_only_a_close_compatible_cache)
{
	kmem_cache *a = make_cache("slab_test_merge40", 40);
	KASSERT_TRUE(a != nullptr);
	int refs = a->refcount;
	kmem_cache *same = make_cache("slab_test_merge40b", 40);
	KEXPECT_TRUE(same == a);
	KEXPECT_EQ(a->refcount, refs + 1);
	// A constructor, a different reclaim flag or a user region keep
	// caches apart.
	kmem_cache *ctor = make_cache("slab_test_ctor40", 40, 0, [](void *p) { memset(p, 1, 40); });
	kmem_cache *recl = make_cache("slab_test_recl40", 40, SLAB_RECLAIM_ACCOUNT);
	kmem_cache *user = kmem_cache_create_usercopy("slab_test_user40", 40, 0, 0, 0, 8, nullptr);
	KEXPECT_TRUE(ctor != a && recl != a && user != a);
	// A cache 8 bytes or more larger than the rounded request is refused.
	kmem_cache *small = make_cache("slab_test_merge32", 32);
	KEXPECT_TRUE(small != a);
	KEXPECT_TRUE(small->size < a->size || small->size - 32 < 8);
	kmem_cache_destroy(same);
	KEXPECT_EQ(a->refcount, refs);
	kmem_cache_destroy(a);
	kmem_cache_destroy(ctor);
	kmem_cache_destroy(recl);
	kmem_cache_destroy(user);
	kmem_cache_destroy(small);
}

KTEST(slab, constructor_state_survives_free_and_reuse)
{
	static int ctor_calls;
	ctor_calls = 0;
	kmem_cache *s = make_cache("slab_test_ctor", 48, 0, [](void *p) {
		ctor_calls++;
		memset(p, 0x5a, 48);
	});
	KASSERT_TRUE(s != nullptr);
	auto *obj = static_cast<unsigned char *>(kmem_cache_alloc(s, GFP_KERNEL));
	KASSERT_TRUE(obj != nullptr);
	// Every object of the first slab was constructed once, up front.
	KEXPECT_EQ(ctor_calls, static_cast<int>(oo_objects(s->oo)));
	kmem_cache_free(s, obj);
	auto *again = static_cast<unsigned char *>(kmem_cache_alloc(s, GFP_KERNEL));
	KEXPECT_TRUE(again == obj);
	bool intact = true;
	for (int i = 0; i < 48; i++)
		intact &= again[i] == 0x5a;
	KEXPECT_TRUE(intact);
	KEXPECT_EQ(ctor_calls, static_cast<int>(oo_objects(s->oo)));
	kmem_cache_free(s, again);
	kmem_cache_destroy(s);
}

KTEST(slab, emptied_slabs_stay_until_min_partial)
{
	kmem_cache *s = make_cache("slab_test_partial", 1024, SLAB_NO_LEAK_TRACE);
	KASSERT_TRUE(s != nullptr);
	unsigned per_slab = oo_objects(s->oo);
	constexpr unsigned SLABS = 8;
	void *objs[SLABS * 32];
	KASSERT_TRUE(per_slab * SLABS <= sizeof(objs) / sizeof(objs[0]));
	unsigned n = per_slab * SLABS;
	for (unsigned i = 0; i < n; i++) {
		objs[i] = kmem_cache_alloc(s, GFP_KERNEL);
		KASSERT_TRUE(objs[i] != nullptr);
	}
	// Give up the CPU slab so that every slab is full and on no list.
	flush_all(s);
	kmem_cache_node *node = s->node[numa_node_id()];
	KEXPECT_EQ(node->nr_partial, 0ul);
	// One free into a full slab puts it on the partial list.
	kmem_cache_free(s, objs[0]);
	KEXPECT_EQ(node->nr_partial, 1ul);
	// Empty whole slabs one after another: an emptied slab stays on the
	// list while the list, itself included, is shorter than min_partial.
	for (unsigned i = 1; i < n; i++)
		kmem_cache_free(s, objs[i]);
	flush_all(s);
	KEXPECT_EQ(node->nr_partial, s->min_partial - 1);
	KEXPECT_EQ(__kmem_cache_shrink(s), 0);
	KEXPECT_EQ(node->nr_partial, 0ul);
	kmem_cache_destroy(s);
}

KTEST(slab, bulk_alloc_and_free)
{
	kmem_cache *s = make_cache("slab_test_bulk", 64, SLAB_NO_LEAK_TRACE);
	KASSERT_TRUE(s != nullptr);
	void *objs[100];
	KEXPECT_EQ(kmem_cache_alloc_bulk(s, GFP_KERNEL | __GFP_ZERO, 100, objs), 100);
	bool distinct = true, zero = true;
	for (int i = 0; i < 100; i++) {
		for (int j = 0; j < i; j++)
			distinct &= objs[i] != objs[j];
		for (int b = 0; b < 64; b++)
			zero &= static_cast<char *>(objs[i])[b] == 0;
	}
	KEXPECT_TRUE(distinct);
	KEXPECT_TRUE(zero);
	// Empty slots are skipped.
	kmem_cache_free(s, objs[50]);
	objs[50] = nullptr;
	kmem_cache_free_bulk(s, 100, objs);
	// The generic form: one allocation per slot, all handed out.
	KEXPECT_EQ(__kmem_cache_alloc_bulk(s, GFP_KERNEL, 20, objs), 20);
	distinct = true;
	for (int i = 0; i < 20; i++)
		for (int j = 0; j < i; j++)
			distinct &= objs[i] != objs[j] && objs[i];
	KEXPECT_TRUE(distinct);
	__kmem_cache_free_bulk(s, 20, objs);
	// The cache is empty again: shutting it down succeeds.
	KEXPECT_EQ(__kmem_cache_shutdown(s), 0);
	kmem_cache_destroy(s);
}

KTEST(percpu, sizes_and_alignments)
{
	struct {
		size_t size, align;
		bool ok;
	} cases[] = {
		{4, 4, true},	  {1, 1, true},	     {24, 16, true},	{100, 64, true},
		{32768, 4, true}, {32769, 4, false}, {0, 4, false},	{8, 8192, false},
		{8, 12, false},	  {8, 4096, true},
	};
	for (auto &c : cases) {
		void *p = __alloc_percpu_gfp(c.size, c.align, GFP_KERNEL | __GFP_NOWARN);
		KEXPECT_EQ(p != nullptr, c.ok);
		if (!p)
			continue;
		size_t align = c.align < 4 ? 4 : c.align;
		KEXPECT_EQ(reinterpret_cast<unsigned long>(p) % align, 0ul);
		// Every CPU's copy starts zeroed.
		auto *mine = static_cast<unsigned char *>(per_cpu_ptr(p, 0));
		bool zero = true;
		for (size_t i = 0; i < c.size; i++)
			zero &= mine[i] == 0;
		KEXPECT_TRUE(zero);
		free_percpu(p);
	}
	free_percpu(nullptr);
}

KTEST(percpu, freed_neighbours_are_reused_whole)
{
	void *a = __alloc_percpu(64, 4), *b = __alloc_percpu(64, 4), *c = __alloc_percpu(64, 4);
	KASSERT_TRUE(a && b && c);
	// Freeing the middle area first must not lose the end of the first.
	free_percpu(b);
	free_percpu(a);
	// Every hole below a was too small for 64 bytes, so 128 fits first
	// where a and b were, when they were neighbours.
	void *big = __alloc_percpu(128, 4);
	if (static_cast<char *>(b) == static_cast<char *>(a) + 64)
		KEXPECT_TRUE(big == a);
	free_percpu(big);
	free_percpu(c);
}
