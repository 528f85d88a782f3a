// Slab cache management: object layout and slab order, per-node and per-CPU
// records, the bootstrap of the first two caches, shrinking and shutting
// caches down.
//
// INTERIM (docs/interim.md): no /sys/kernel/slab files and no memory
// hot-plug notifier.
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include <korva/bug.h>
#include <korva/cpuhotplug.h>
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/irqflags.h>
#include <korva/kernel.h>
#include <korva/kstrtox.h>
#include <korva/mmzone.h>
#include <korva/moduleparam.h>
#include <korva/panic.h>
#include <korva/percpu_alloc.h>
#include <korva/printk.h>
#include <korva/mutex.h>
#include <korva/smp.h>
#include <korva/smp_call.h>
#include <korva/string.h>
#include "internal.h"
#include "slab.h"

int slub_min_order;
int slub_max_order = 3; // PAGE_ALLOC_COSTLY_ORDER
int slub_min_objects;

static int __init setup_slub_min_order(char *str)
{
	get_option(&str, &slub_min_order);
	return 1;
}
__setup("slub_min_order=", setup_slub_min_order);

static int __init setup_slub_max_order(char *str)
{
	get_option(&str, &slub_max_order);
	// The order is unsigned: a negative value is a huge one and is capped
	// like any other.
	slub_max_order = static_cast<int>(kstd::min(static_cast<unsigned>(slub_max_order), MAX_ORDER - 1));
	return 1;
}
__setup("slub_max_order=", setup_slub_max_order);

static int __init setup_slub_min_objects(char *str)
{
	get_option(&str, &slub_min_objects);
	return 1;
}
__setup("slub_min_objects=", setup_slub_min_objects);

// ---- sizing -------------------------------------------------------------------

static int slab_order(unsigned int size, unsigned int min_objects, unsigned int max_order,
		      unsigned int fract_leftover)
{
	unsigned int min_order = static_cast<unsigned int>(slub_min_order);
	if (order_objects(min_order, size) > MAX_OBJS_PER_PAGE)
		return get_order(static_cast<unsigned long>(size) * MAX_OBJS_PER_PAGE) - 1;
	unsigned int order;
	for (order = kstd::max(min_order, static_cast<unsigned int>(get_order(
						static_cast<unsigned long>(min_objects) * size)));
	     order <= max_order; order++) {
		unsigned long slab_size = PAGE_SIZE << order;
		unsigned long rem = slab_size % size;
		if (rem <= slab_size / fract_leftover)
			break;
	}
	return static_cast<int>(order);
}

int calculate_order(unsigned int size)
{
	unsigned int min_objects = static_cast<unsigned int>(slub_min_objects);
	if (!min_objects)
		min_objects = 4 * (fls(nr_cpu_ids) + 1);
	unsigned int max_order = static_cast<unsigned int>(slub_max_order);
	unsigned int max_objects = order_objects(max_order, size);
	min_objects = kstd::min(min_objects, max_objects);
	while (min_objects > 1) {
		for (unsigned int fraction = 16; fraction >= 4; fraction /= 2) {
			int order = slab_order(size, min_objects, max_order, fraction);
			if (order <= static_cast<int>(max_order))
				return order;
		}
		min_objects--;
	}
	int order = slab_order(size, 1, max_order, 1);
	if (order <= static_cast<int>(max_order))
		return order;
	order = slab_order(size, 1, MAX_ORDER, 1);
	if (order < static_cast<int>(MAX_ORDER))
		return order;
	return -ENOSYS;
}

int calculate_sizes(kmem_cache *s, int forced_order)
{
	slab_flags_t flags = s->flags;
	unsigned int size = ALIGN_UP(s->object_size, sizeof(void *));
	s->inuse = size;
	if ((flags & (SLAB_DESTROY_BY_RCU | SLAB_DEBUG_POISON)) || s->ctor) {
		// A constructed or RCU-safe object keeps its contents while
		// free: the link goes after it.
		s->offset = size;
		size += sizeof(void *);
	} else {
		s->offset = 0;
	}
	size = ALIGN_UP(size, s->align);
	s->size = size;
	int order = forced_order >= 0 ? forced_order : calculate_order(size);
	if (order < 0)
		return 0;
	s->allocflags = 0;
	if (order)
		s->allocflags |= __GFP_COMP;
	if (flags & SLAB_ZONE_DMA)
		s->allocflags |= GFP_DMA;
	if (flags & SLAB_ZONE_DMA32)
		s->allocflags |= GFP_DMA32;
	if (flags & SLAB_RECLAIM_ACCOUNT)
		s->allocflags |= __GFP_RECLAIMABLE;
	s->oo = oo_make(static_cast<unsigned int>(order), size);
	s->min = oo_make(static_cast<unsigned int>(get_order(size)), size);
	if (oo_objects(s->oo) > oo_objects(s->max))
		s->max = s->oo;
	return !!oo_objects(s->oo);
}

// ---- per-node and per-CPU records ---------------------------------------------

static kmem_cache *kmem_cache_node_cache;

static void early_kmem_cache_node_alloc(int node)
{
	BUG_ON(kmem_cache_node_cache->size < sizeof(kmem_cache_node));
	page *pg = new_slab(kmem_cache_node_cache, GFP_NOWAIT, node);
	BUG_ON(!pg);
	if (page_to_nid(pg) != node) {
		pr_err("SLUB: Unable to allocate memory from node %d\n", node);
		pr_err("SLUB: Allocating a useless per node structure in order to be able to continue\n");
	}
	auto *n = static_cast<kmem_cache_node *>(pg->freelist);
	BUG_ON(!n);
	pg->freelist = get_freepointer(kmem_cache_node_cache, n);
	pg->inuse = 1;
	pg->frozen = 0;
	kmem_cache_node_cache->node[node] = n;
	init_kmem_cache_node(n);
	n->nr_partial++;
	list_add(&pg->slab_list, &n->partial);
}

static void free_kmem_cache_nodes(kmem_cache *s)
{
	for (int node = 0; node < nr_node_ids; node++) {
		kmem_cache_node *n = s->node[node];
		if (!n)
			continue;
		s->node[node] = nullptr;
		kmem_cache_free(kmem_cache_node_cache, n);
	}
}

static int init_kmem_cache_nodes(kmem_cache *s)
{
	int node;
	for_each_node_state(node, N_NORMAL_MEMORY) {
		if (slab_state == DOWN) {
			early_kmem_cache_node_alloc(node);
			continue;
		}
		auto *n = static_cast<kmem_cache_node *>(
			kmem_cache_alloc_node(kmem_cache_node_cache, GFP_KERNEL, node));
		if (!n) {
			free_kmem_cache_nodes(s);
			return 0;
		}
		s->node[node] = init_kmem_cache_node(n);
	}
	return 1;
}

static int alloc_kmem_cache_cpus(kmem_cache *s)
{
	s->cpu_slab = static_cast<kmem_cache_cpu *>(__alloc_percpu(sizeof(kmem_cache_cpu), 2 * sizeof(void *)));
	if (!s->cpu_slab)
		return 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		per_cpu_ptr(s->cpu_slab, cpu)->tid = cpu;
	return 1;
}

void __kmem_cache_release(kmem_cache *s)
{
	free_percpu(s->cpu_slab);
	s->cpu_slab = nullptr;
	free_kmem_cache_nodes(s);
}

int __kmem_cache_create(kmem_cache *s, slab_flags_t flags)
{
	s->flags = flags;
	if (!calculate_sizes(s, -1))
		goto error;
	if (slub_has_cmpxchg16b() && !(s->flags & 0x210100u))
		s->flags |= SLAB_CMPXCHG_DOUBLE;
	s->min_partial = kstd::clamp<unsigned long>(ilog2(s->size) / 2, 5, 10);
	s->remote_node_defrag_ratio = 1000;
	if (!init_kmem_cache_nodes(s))
		goto error;
	if (alloc_kmem_cache_cpus(s))
		return 0;
	free_kmem_cache_nodes(s);
error:
	if (flags & SLAB_PANIC_ON_FAIL)
		panic("Cannot create slab %s size=%u realsize=%u order=%u offset=%u flags=%lx\n",
		      s->name, s->size, s->size, oo_order(s->oo), s->offset,
		      static_cast<unsigned long>(flags));
	return -EINVAL;
}

// ---- flushing, shrinking, shutting down ---------------------------------------

static void flush_cpu_slab_on(kmem_cache *s, unsigned int cpu)
{
	kmem_cache_cpu *c = per_cpu_ptr(s->cpu_slab, cpu);
	if (c->page) {
		deactivate_slab(s, c->page, c->freelist, c);
		c->tid += TID_STEP;
	}
}

// Runs on the CPU whose slab it gives up, with interrupts off.
static void flush_cpu_slab(void *info)
{
	flush_cpu_slab_on(static_cast<kmem_cache *>(info), smp_processor_id());
}

// The CPUs to flush, one set for all callers: a mask of every possible CPU
// is too big for the stack.
static DEFINE_MUTEX(flush_mask_lock);
static cpumask flush_mask;

void flush_all(kmem_cache *s)
{
	unsigned int cpu;
	{
		mutex_guard g(&flush_mask_lock);
		cpumask_clear(&flush_mask);
		for_each_online_cpu(cpu)
			if (READ_ONCE(per_cpu_ptr(s->cpu_slab, cpu)->page))
				cpumask_set_cpu(cpu, &flush_mask);
		on_each_cpu_mask(&flush_mask, flush_cpu_slab, s, true);
	}
	for_each_online_cpu(cpu)
		slub_free_list_drain_cpu(cpu);
}

int slub_cpu_dead(unsigned int cpu)
{
	mutex_lock(&slab_mutex);
	kmem_cache *s;
	list_for_each_entry(s, &slab_caches, &kmem_cache::list) {
		unsigned long flags;
		local_irq_save(flags);
		flush_cpu_slab_on(s, cpu);
		local_irq_restore(flags);
	}
	mutex_unlock(&slab_mutex);
	return 0;
}

constexpr int SHRINK_PROMOTE_MAX = 32;

int __kmem_cache_shrink(kmem_cache *s)
{
	flush_all(s);
	for (int node = 0; node < nr_node_ids; node++) {
		kmem_cache_node *n = s->node[node];
		if (!n)
			continue;
		LIST_HEAD(discard);
		list_head promote[SHRINK_PROMOTE_MAX];
		for (auto &l : promote)
			INIT_LIST_HEAD(&l);
		unsigned long flags;
		raw_spin_lock_irqsave(&n->list_lock, flags);
		page *pg, *t;
		list_for_each_entry_safe(pg, t, &n->partial, &page::slab_list) {
			int free = pg->objects - pg->inuse;
			BUG_ON(free <= 0);
			if (free == pg->objects) {
				list_move(&pg->slab_list, &discard);
				n->nr_partial--;
			} else if (free <= SHRINK_PROMOTE_MAX) {
				list_move(&pg->slab_list, promote + free - 1);
			}
		}
		for (int i = SHRINK_PROMOTE_MAX - 1; i >= 0; i--)
			list_splice(promote + i, &n->partial);
		raw_spin_unlock_irqrestore(&n->list_lock, flags);
		list_for_each_entry_safe(pg, t, &discard, &page::slab_list)
			discard_slab(s, pg);
	}
	return 0;
}

int __kmem_cache_shutdown(kmem_cache *s)
{
	flush_all(s);
	for (int node = 0; node < nr_node_ids; node++) {
		kmem_cache_node *n = s->node[node];
		if (!n)
			continue;
		BUG_ON(irqs_disabled());
		LIST_HEAD(discard);
		raw_spin_lock_irq(&n->list_lock);
		page *pg, *t;
		list_for_each_entry_safe(pg, t, &n->partial, &page::slab_list) {
			if (!pg->inuse) {
				list_del(&pg->slab_list);
				n->nr_partial--;
				list_add(&pg->slab_list, &discard);
			}
		}
		raw_spin_unlock_irq(&n->list_lock);
		list_for_each_entry_safe(pg, t, &discard, &page::slab_list)
			discard_slab(s, pg);
		if (n->nr_partial)
			return 1;
	}
	return 0;
}

kmem_cache *__kmem_cache_alias(const char *name, unsigned int size, unsigned int align,
			       slab_flags_t flags, void (*ctor)(void *))
{
	kmem_cache *s = find_mergeable(size, align, flags, name, ctor);
	if (s) {
		s->refcount++;
		s->object_size = kstd::max(s->object_size, size);
		s->inuse = kstd::max(s->inuse, static_cast<unsigned int>(ALIGN_UP(size, sizeof(void *))));
	}
	return s;
}

// ---- bootstrap --------------------------------------------------------------------

static kmem_cache *bootstrap(kmem_cache *static_cache)
{
	auto *s = static_cast<kmem_cache *>(kmem_cache_zalloc(kmem_cache_cache, GFP_NOWAIT));
	memcpy(s, static_cache, kmem_cache_cache->object_size);
	// The boot CPU's slab goes back to the lists, so that every slab of
	// the cache can be found and pointed at the copy.
	unsigned long flags;
	local_irq_save(flags);
	flush_cpu_slab_on(s, smp_processor_id());
	local_irq_restore(flags);
	for (int node = 0; node < nr_node_ids; node++) {
		kmem_cache_node *n = s->node[node];
		if (!n)
			continue;
		page *pg;
		list_for_each_entry(pg, &n->partial, &page::slab_list)
			pg->slab_cache = s;
	}
	list_add(&s->list, &slab_caches);
	list_add(&s->root_caches_node, &slab_root_caches);
	return s;
}

static kmem_cache boot_kmem_cache, boot_kmem_cache_node;

static int cache_line_size(void)
{
#ifdef KORVA_HOST
	return 64;
#else
	return boot_cpu_data.x86_cache_alignment ? boot_cpu_data.x86_cache_alignment : 64;
#endif
}

void __init kmem_cache_init(void)
{
	slab_reset_for_test();
	slub_free_lists_init();
	memset(&boot_kmem_cache, 0, sizeof(boot_kmem_cache));
	memset(&boot_kmem_cache_node, 0, sizeof(boot_kmem_cache_node));
	kmem_cache_node_cache = &boot_kmem_cache_node;
	kmem_cache_cache = &boot_kmem_cache;
	create_boot_cache(kmem_cache_node_cache, "kmem_cache_node", sizeof(kmem_cache_node),
			  SLAB_HWCACHE_ALIGN, 0, 0);
	slab_state = PARTIAL;
	create_boot_cache(kmem_cache_cache, "kmem_cache",
			  static_cast<unsigned int>(__builtin_offsetof(struct kmem_cache, node) +
						    nr_node_ids * sizeof(kmem_cache_node *)),
			  SLAB_HWCACHE_ALIGN, 0, 0);
	kmem_cache_cache = bootstrap(&boot_kmem_cache);
	kmem_cache_node_cache = bootstrap(&boot_kmem_cache_node);
	setup_kmalloc_cache_index_table();
	create_kmalloc_caches(0);
	cpuhp_setup_state_nocalls(CPUHP_SLUB_DEAD, "slub:dead", nullptr, slub_cpu_dead);
	pr_info("SLUB: HWalign=%d, Order=%u-%u, MinObjects=%u, CPUs=%u, Nodes=%d\n",
		cache_line_size(), slub_min_order, slub_max_order, slub_min_objects, nr_cpu_ids,
		nr_node_ids);
}

void __init kmem_cache_init_late(void) {}
