// Slab object allocation and freeing. Each CPU takes objects from its own
// slab without a lock: the pair (freelist, tid) changes in one 16-byte
// compare-and-exchange, and every change of a CPU's slab state steps its tid,
// so a fast path that was interrupted, preempted or moved to another CPU
// between reading and exchanging fails and starts over. Slow paths run with
// interrupts off; node partial lists sit under a raw lock; slab pages freed
// with interrupts off wait on a per-CPU list until they are on again.
#include <asm/alternative.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include <korva/bug.h>
#include <korva/irqflags.h>
#include <korva/jump_label.h>
#include <korva/kernel.h>
#include <korva/mmzone.h>
#include <korva/percpu.h>
#include <korva/printk.h>
#include <korva/rcupdate.h>
#include <korva/string.h>
#include <korva/system_state.h>
#include <korva/vmstat.h>
#include "internal.h"
#include "slab.h"

#ifdef KORVA_HOST
void (*slub_fastpath_window_hook)(kmem_cache *s);
#define FASTPATH_WINDOW(s)                                                                       \
	do {                                                                                     \
		if (slub_fastpath_window_hook)                                                   \
			slub_fastpath_window_hook(s);                                            \
	} while (0)
#else
#define FASTPATH_WINDOW(s) do {} while (0)
#endif

namespace {

struct slub_free_list_t {
	raw_spinlock_t lock;
	list_head list;
};

} // namespace

static DEFINE_PER_CPU(slub_free_list_t, slub_free_list);

// ---- the double-word exchanges ------------------------------------------

#ifndef KORVA_HOST
extern "C" void this_cpu_cmpxchg16b_emu(void);
#endif

#ifdef KORVA_HOST
#ifdef __SANITIZE_THREAD__
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
#else
static inline void __tsan_acquire(void *) {}
static inline void __tsan_release(void *) {}
#endif
// The instruction itself; the sanitizer is told of the ordering it gives.
static bool host_cmpxchg16b(void *ptr, void *o1, unsigned long o2, void *n1, unsigned long n2)
{
	bool ok;
	unsigned long a = reinterpret_cast<unsigned long>(o1), d = o2;
	__tsan_release(ptr);
	asm volatile("lock cmpxchg16b (%[p])\n\tsete %[ok]"
		     : [ok] "=q"(ok), "+a"(a), "+d"(d)
		     : [p] "r"(ptr), "b"(reinterpret_cast<unsigned long>(n1)), "c"(n2)
		     : "memory", "cc");
	__tsan_acquire(ptr);
	return ok;
}
#endif

bool slub_has_cmpxchg16b(void)
{
#ifdef KORVA_HOST
	return true;
#else
	return boot_cpu_has(X86_FEATURE_CX16);
#endif
}

// This CPU's (freelist, tid) from (o1, o2) to (n1, n2). The site calls the
// emulation, which runs with interrupts off (enough for a pair only this
// CPU changes), until start-up patches in the instruction where the
// processor has it; both report success in ZF. The pair is 16-byte aligned
// per CPU, as the instruction needs.
static __always_inline bool this_cpu_cmpxchg_double(kmem_cache_cpu *pcp, void *o1, unsigned long o2,
						    void *n1, unsigned long n2)
{
#ifdef KORVA_HOST
	return host_cmpxchg16b(this_cpu_ptr(pcp), o1, o2, n1, n2);
#else
	bool ok;
	unsigned long a = reinterpret_cast<unsigned long>(o1), d = o2;
	asm volatile(ALTERNATIVE("call this_cpu_cmpxchg16b_emu", "cmpxchg16b %%gs:(%%rsi)", %c[feature])
		     : "=@ccz"(ok), "+a"(a), "+d"(d)
		     : "S"(pcp), "b"(reinterpret_cast<unsigned long>(n1)), "c"(n2),
		       [feature] "i"(X86_FEATURE_CX16)
		     : "memory");
	return ok;
#endif
}

static inline bool cmpxchg16b_global(void *ptr, void *o1, unsigned long o2, void *n1, unsigned long n2)
{
#ifdef KORVA_HOST
	return host_cmpxchg16b(ptr, o1, o2, n1, n2);
#else
	auto *p = reinterpret_cast<unsigned __int128 *>(ptr);
	unsigned __int128 expected = static_cast<unsigned __int128>(o2) << 64 | reinterpret_cast<unsigned long>(o1);
	unsigned __int128 desired = static_cast<unsigned __int128>(n2) << 64 | reinterpret_cast<unsigned long>(n1);
	bool ok;
	unsigned long a = static_cast<unsigned long>(expected), d = static_cast<unsigned long>(expected >> 64);
	asm volatile("lock cmpxchg16b %[m]\n\tsete %[ok]"
		     : [ok] "=q"(ok), [m] "+m"(*p), "+a"(a), "+d"(d)
		     : "b"(static_cast<unsigned long>(desired)), "c"(static_cast<unsigned long>(desired >> 64))
		     : "memory", "cc");
	return ok;
#endif
}

// The per-slab bit lock that stands in for the instruction.
static inline void slab_lock(page *pg)
{
	while (__atomic_fetch_or(&pg->flags, 1ul << PG_locked, __ATOMIC_ACQUIRE) & (1ul << PG_locked))
		while (__atomic_load_n(&pg->flags, __ATOMIC_RELAXED) & (1ul << PG_locked))
			cpu_relax();
}
static inline void slab_unlock(page *pg)
{
	__atomic_fetch_and(&pg->flags, ~(1ul << PG_locked), __ATOMIC_RELEASE);
}

static inline bool slab_pair_swap_locked(page *pg, void *fo, unsigned long co, void *fn,
					 unsigned long cn)
{
	bool ok = false;
	slab_lock(pg);
	if (pg->freelist == fo && pg->counters == co) {
		pg->freelist = fn;
		pg->counters = cn;
		ok = true;
	}
	slab_unlock(pg);
	return ok;
}

// A slab's (freelist, counters) pair; interrupts are already off.
static bool __cmpxchg_double_slab(kmem_cache *s, page *pg, void *fo, unsigned long co, void *fn,
				  unsigned long cn)
{
	if (s->flags & SLAB_CMPXCHG_DOUBLE) {
		if (cmpxchg16b_global(&pg->freelist, fo, co, fn, cn))
			return true;
	} else if (slab_pair_swap_locked(pg, fo, co, fn, cn)) {
		return true;
	}
	cpu_relax();
	return false;
}

// The same from a context that may have interrupts on.
static bool cmpxchg_double_slab(kmem_cache *s, page *pg, void *fo, unsigned long co, void *fn,
				unsigned long cn)
{
	if (s->flags & SLAB_CMPXCHG_DOUBLE) {
		if (cmpxchg16b_global(&pg->freelist, fo, co, fn, cn))
			return true;
	} else {
		unsigned long flags;
		local_irq_save(flags);
		bool ok = slab_pair_swap_locked(pg, fo, co, fn, cn);
		local_irq_restore(flags);
		if (ok)
			return true;
	}
	cpu_relax();
	return false;
}

static_assert(__builtin_offsetof(page, counters) == __builtin_offsetof(page, freelist) + 8 &&
	      __builtin_offsetof(page, freelist) % 16 == 0,
	      "freelist and counters form one 16-byte pair");

// ---- small helpers --------------------------------------------------------

namespace {
// The counters word as a value.
union slab_counters {
	unsigned long counters;
	struct {
		unsigned inuse : 16;
		unsigned objects : 15;
		unsigned frozen : 1;
	};
};
static_assert(sizeof(slab_counters) == 8);

inline unsigned long next_tid(unsigned long tid) { return tid + TID_STEP; }

inline bool node_match(page *pg, int node) { return node == NUMA_NO_NODE || page_to_nid(pg) == node; }

inline void *get_freepointer_safe(kmem_cache *s, void *object)
{
	return get_freepointer(s, object);
}

inline void prefetch_freepointer(kmem_cache *s, void *object)
{
	if (object)
		__builtin_prefetch(static_cast<char *>(object) + s->offset);
}

// The partial lists change under the node lock, but their link words are
// also the pages' compound-head words, which kfree reads without a lock,
// and nr_partial is peeked at without it: those words are stored whole.
inline void set_link(list_head **w, list_head *v) { __atomic_store_n(w, v, __ATOMIC_RELAXED); }

inline void slab_list_insert(list_head *n, list_head *prev, list_head *next)
{
	set_link(&n->next, next);
	set_link(&n->prev, prev);
	set_link(&next->prev, n);
	set_link(&prev->next, n);
}

inline void slab_list_del(list_head *e)
{
	set_link(&e->next->prev, e->prev);
	set_link(&e->prev->next, e->next);
	set_link(&e->next, LIST_POISON1);
	set_link(&e->prev, LIST_POISON2);
}

inline void add_partial(kmem_cache_node *n, page *pg, bool tail)
{
	__atomic_store_n(&n->nr_partial, n->nr_partial + 1, __ATOMIC_RELAXED);
	if (tail)
		slab_list_insert(&pg->slab_list, n->partial.prev, &n->partial);
	else
		slab_list_insert(&pg->slab_list, &n->partial, n->partial.next);
}

inline void remove_partial(kmem_cache_node *n, page *pg)
{
	slab_list_del(&pg->slab_list);
	__atomic_store_n(&n->nr_partial, n->nr_partial - 1, __ATOMIC_RELAXED);
}

inline bool pfmemalloc_match(page *pg, gfp_t gfp)
{
	// Emergency reserves are never handed to slabs here: every slab
	// matches.
	(void)pg;
	(void)gfp;
	return true;
}

inline bool node_has_normal_memory(int node)
{
	return node >= 0 && node < static_cast<int>(MAX_NUMNODES) && node_state(node, N_NORMAL_MEMORY);
}
} // namespace

// ---- slab pages -----------------------------------------------------------

static void account_slab(kmem_cache *s, page *pg, int order, int sign)
{
	node_stat_item item = (s->flags & SLAB_RECLAIM_ACCOUNT) ? NR_SLAB_RECLAIMABLE : NR_SLAB_UNRECLAIMABLE;
	mod_node_page_state(page_pgdat(pg), item, sign * (1l << order));
}

static page *alloc_slab_page(kmem_cache *s, gfp_t flags, int node, kmem_cache_order_objects oo)
{
	(void)s;
	return alloc_pages_node(node, flags, oo_order(oo));
}

constexpr gfp_t GFP_RECLAIM_MASK = 0x6f3ee0u;
constexpr gfp_t GFP_SLAB_BUG_MASK = __GFP_DMA32 | __GFP_HIGHMEM | ~__GFP_BITS_MASK;

static page *allocate_slab(kmem_cache *s, gfp_t flags, int node)
{
	kmem_cache_order_objects oo = s->oo;
	flags &= gfp_allowed_mask;
#ifdef KORVA_HOST
	bool enable = flags & __GFP_DIRECT_RECLAIM;
#else
	bool enable = (flags & __GFP_DIRECT_RECLAIM) || system_state > SYSTEM_BOOTING;
#endif
	if (enable)
		local_irq_enable();
	flags |= s->allocflags;
	gfp_t alloc_gfp = (flags | __GFP_NOWARN | __GFP_NORETRY) & ~__GFP_NOFAIL;
	if ((alloc_gfp & __GFP_DIRECT_RECLAIM) && oo_order(oo) > oo_order(s->min))
		alloc_gfp = (alloc_gfp | __GFP_NOMEMALLOC) & ~(__GFP_RECLAIM);
	page *pg = alloc_slab_page(s, alloc_gfp, node, oo);
	if (unlikely(!pg)) {
		oo = s->min;
		pg = alloc_slab_page(s, flags, node, oo);
		if (unlikely(!pg)) {
			if (enable)
				local_irq_disable();
			return nullptr;
		}
	}
	slab_counters cnt = {};
	cnt.objects = oo_objects(oo);
	cnt.inuse = oo_objects(oo);
	cnt.frozen = 1;
	pg->slab_cache = s;
	__page_flag_set(pg, PG_slab);
	char *start = static_cast<char *>(page_address(pg));
	char *p = start;
	for (unsigned int idx = 0; idx < cnt.objects; idx++, p += s->size) {
		if (s->ctor)
			s->ctor(p);
		set_freepointer(s, p, idx + 1 < cnt.objects ? p + s->size : nullptr);
	}
	pg->freelist = start;
	pg->counters = cnt.counters;
	if (enable)
		local_irq_disable();
	account_slab(s, pg, static_cast<int>(oo_order(oo)), 1);
	return pg;
}

page *new_slab(kmem_cache *s, gfp_t flags, int node)
{
	if (unlikely(flags & GFP_SLAB_BUG_MASK)) {
		gfp_t invalid = flags & GFP_SLAB_BUG_MASK;
		flags &= ~GFP_SLAB_BUG_MASK;
		pr_warn("Unexpected gfp: %#x (%pGg). Fixing up to gfp: %#x (%pGg). Fix your code!\n",
			invalid, &invalid, flags, &flags);
		dump_stack();
	}
	return allocate_slab(s, flags & GFP_RECLAIM_MASK, node);
}

static void __free_slab(kmem_cache *s, page *pg)
{
	int order = static_cast<int>(compound_order(pg));
	account_slab(s, pg, order, -1);
	__page_flag_clear(pg, PG_active);
	__page_flag_clear(pg, PG_slab);
	pg->mapping = nullptr;
	pg->counters = 0;
	pg->freelist = nullptr;
	__free_pages(pg, static_cast<unsigned>(order));
}

static void rcu_free_slab(rcu_head *h)
{
	auto *pg = reinterpret_cast<page *>(reinterpret_cast<char *>(h) - __builtin_offsetof(page, callback_head));
	__free_slab(pg->slab_cache, pg);
}

static void free_slab(kmem_cache *s, page *pg)
{
	if (unlikely(s->flags & SLAB_DESTROY_BY_RCU)) {
		static_assert(sizeof(pg->callback_head) >= sizeof(rcu_head));
		call_rcu(reinterpret_cast<rcu_head *>(&pg->callback_head), rcu_free_slab);
	} else if (irqs_disabled()) {
		slub_free_list_t *f = this_cpu_ptr(&slub_free_list);
		raw_spin_lock(&f->lock);
		list_add(&pg->lru, &f->list);
		raw_spin_unlock(&f->lock);
	} else {
		__free_slab(s, pg);
	}
}

void discard_slab(kmem_cache *s, page *pg) { free_slab(s, pg); }

static void free_delayed(list_head *h)
{
	while (!list_empty(h)) {
		page *pg = lru_to_page(h->next);
		list_del(&pg->lru);
		__free_slab(pg->slab_cache, pg);
	}
}

// Takes this CPU's deferred slabs onto the caller's list.
static void take_deferred(list_head *to)
{
	slub_free_list_t *f = this_cpu_ptr(&slub_free_list);
	raw_spin_lock(&f->lock);
	list_splice_init(&f->list, to);
	raw_spin_unlock(&f->lock);
}

void slub_free_list_drain_cpu(unsigned int cpu)
{
	LIST_HEAD(tofree);
	slub_free_list_t *f = per_cpu_ptr(&slub_free_list, cpu);
	unsigned long flags;
	raw_spin_lock_irqsave(&f->lock, flags);
	list_splice_init(&f->list, &tofree);
	raw_spin_unlock_irqrestore(&f->lock, flags);
	free_delayed(&tofree);
}

void slub_free_lists_init(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		slub_free_list_t *f = per_cpu_ptr(&slub_free_list, cpu);
		raw_spin_lock_init(&f->lock);
		INIT_LIST_HEAD(&f->list);
	}
}

// ---- partial slabs ----------------------------------------------------------

// Freezes a partial slab for this CPU and returns its free objects.
static void *acquire_slab(kmem_cache *s, kmem_cache_node *n, page *pg, int *objects)
{
	slab_counters old, nw;
	void *freelist = pg->freelist;
	old.counters = pg->counters;
	*objects = old.objects - old.inuse;
	nw.counters = old.counters;
	nw.inuse = pg->objects;
	nw.frozen = 1;
	if (!__cmpxchg_double_slab(s, pg, freelist, old.counters, nullptr, nw.counters))
		return nullptr;
	remove_partial(n, pg);
	WARN_ON(!freelist);
	return freelist;
}

static void *get_partial_node(kmem_cache *s, kmem_cache_node *n, kmem_cache_cpu *c, gfp_t flags)
{
	if (!n || !__atomic_load_n(&n->nr_partial, __ATOMIC_RELAXED))
		return nullptr;
	void *object = nullptr;
	raw_spin_lock(&n->list_lock);
	page *pg, *tmp;
	list_for_each_entry_safe(pg, tmp, &n->partial, &page::slab_list) {
		if (!pfmemalloc_match(pg, flags))
			continue;
		int objects;
		object = acquire_slab(s, n, pg, &objects);
		if (object)
			c->page = pg;
		break;
	}
	raw_spin_unlock(&n->list_lock);
	return object;
}

static void *get_any_partial(kmem_cache *s, gfp_t flags, kmem_cache_cpu *c)
{
	if (!s->remote_node_defrag_ratio)
		return nullptr;
#ifndef KORVA_HOST
	unsigned long tsc;
	asm volatile("rdtsc; shl $32, %%rdx; or %%rdx, %%rax" : "=a"(tsc) : : "rdx");
	if ((tsc & 1023) > s->remote_node_defrag_ratio)
		return nullptr;
#endif
	for (int node = 0; node < nr_node_ids; node++) {
		kmem_cache_node *n = get_node(s, node);
		if (n && __atomic_load_n(&n->nr_partial, __ATOMIC_RELAXED) > s->min_partial) {
			if (void *object = get_partial_node(s, n, c, flags))
				return object;
		}
	}
	return nullptr;
}

static void *get_partial(kmem_cache *s, gfp_t flags, int node, kmem_cache_cpu *c)
{
	int searchnode = node == NUMA_NO_NODE ? numa_node_id() : node;
	if (searchnode < 0 || searchnode >= nr_node_ids)
		searchnode = numa_node_id();
	void *object = get_partial_node(s, get_node(s, searchnode), c, flags);
	if (object || node != NUMA_NO_NODE)
		return object;
	return get_any_partial(s, flags, c);
}

// ---- deactivation -------------------------------------------------------------

void deactivate_slab(kmem_cache *s, page *pg, void *freelist, kmem_cache_cpu *c)
{
	enum { M_NONE, M_PARTIAL, M_FULL, M_FREE } l = M_NONE, m = M_NONE;
	kmem_cache_node *n = get_node(s, page_to_nid(pg));
	bool lock = false;
	bool tail = pg->freelist != nullptr;
	void *nextfree;

	// Stage one: all but the last CPU object go back one by one.
	while (freelist && (nextfree = get_freepointer(s, freelist))) {
		void *prior;
		unsigned long counters;
		slab_counters cnt;
		do {
			prior = pg->freelist;
			counters = pg->counters;
			cnt.counters = counters;
			set_freepointer(s, freelist, prior);
			cnt.inuse--;
		} while (!__cmpxchg_double_slab(s, pg, prior, counters, freelist, cnt.counters));
		freelist = nextfree;
	}

redo:
	// Stage two: the last object and unfreezing in one exchange.
	void *old_freelist = pg->freelist;
	slab_counters old, nw;
	old.counters = pg->counters;
	nw.counters = old.counters;
	void *new_freelist;
	if (freelist) {
		nw.inuse--;
		set_freepointer(s, freelist, old_freelist);
		new_freelist = freelist;
	} else {
		new_freelist = old_freelist;
	}
	nw.frozen = 0;
	if (!nw.inuse && n->nr_partial >= s->min_partial) {
		m = M_FREE;
	} else if (new_freelist) {
		m = M_PARTIAL;
		if (!lock) {
			lock = true;
			raw_spin_lock(&n->list_lock);
		}
	} else {
		m = M_FULL;
	}
	if (l != m) {
		if (l == M_PARTIAL)
			remove_partial(n, pg);
		if (m == M_PARTIAL)
			add_partial(n, pg, tail);
	}
	l = m;
	if (!__cmpxchg_double_slab(s, pg, old_freelist, old.counters, new_freelist, nw.counters))
		goto redo;
	if (lock)
		raw_spin_unlock(&n->list_lock);
	if (m == M_FREE)
		discard_slab(s, pg);
	c->page = nullptr;
	c->freelist = nullptr;
}

// ---- allocation -----------------------------------------------------------------

static void *new_slab_objects(kmem_cache *s, gfp_t flags, int node, kmem_cache_cpu **pc)
{
	WARN_ON_ONCE(s->ctor && (flags & __GFP_ZERO));
	kmem_cache_cpu *c = *pc;
	void *freelist = get_partial(s, flags, node, c);
	if (freelist)
		return freelist;
	page *pg = new_slab(s, flags, node);
	if (!pg)
		return nullptr;
	// The allocation may have run with interrupts on: whatever slab this
	// CPU got meanwhile goes back first.
	c = this_cpu_ptr(s->cpu_slab);
	if (c->page) {
		deactivate_slab(s, c->page, c->freelist, c);
		c->tid = next_tid(c->tid);
	}
	freelist = pg->freelist;
	pg->freelist = nullptr;
	c->page = pg;
	*pc = c;
	return freelist;
}

// Takes the slab's own list for this CPU, leaving the slab frozen when the
// list had objects.
static void *get_freelist(kmem_cache *s, page *pg)
{
	slab_counters nw;
	unsigned long counters;
	void *freelist;
	do {
		freelist = pg->freelist;
		counters = pg->counters;
		nw.counters = counters;
		nw.inuse = nw.objects;
		nw.frozen = freelist != nullptr;
	} while (!__cmpxchg_double_slab(s, pg, freelist, counters, nullptr, nw.counters));
	return freelist;
}

static void *___slab_alloc(kmem_cache *s, gfp_t gfpflags, int node, kmem_cache_cpu *c,
			   list_head *to_free)
{
	void *freelist;
	page *pg = c->page;
	if (!pg) {
		if (node != NUMA_NO_NODE && !node_has_normal_memory(node))
			node = NUMA_NO_NODE;
		goto new_slab;
	}
	if (unlikely(!node_match(pg, node))) {
		if (!node_has_normal_memory(node)) {
			node = NUMA_NO_NODE;
		} else {
			deactivate_slab(s, pg, c->freelist, c);
			goto new_slab;
		}
	}
	if (unlikely(!pfmemalloc_match(pg, gfpflags))) {
		deactivate_slab(s, pg, c->freelist, c);
		goto new_slab;
	}
	freelist = c->freelist;
	if (freelist)
		goto load_freelist;
	freelist = get_freelist(s, pg);
	if (!freelist) {
		c->page = nullptr;
		goto new_slab;
	}

load_freelist:
	c->freelist = static_cast<void **>(get_freepointer(s, freelist));
	c->tid = next_tid(c->tid);
	goto out;

new_slab:
	freelist = new_slab_objects(s, gfpflags, node, &c);
	if (unlikely(!freelist))
		goto out;
	pg = c->page;
	if (likely(pfmemalloc_match(pg, gfpflags)))
		goto load_freelist;
	deactivate_slab(s, pg, get_freepointer(s, freelist), c);

out:
	take_deferred(to_free);
	return freelist;
}

static void *__slab_alloc(kmem_cache *s, gfp_t gfpflags, int node)
{
	LIST_HEAD(tofree);
	unsigned long flags;
	local_irq_save(flags);
	kmem_cache_cpu *c = this_cpu_ptr(s->cpu_slab);
	void *p = ___slab_alloc(s, gfpflags, node, c, &tofree);
	local_irq_restore(flags);
	free_delayed(&tofree);
	return p;
}

// Forced allocation failures: off (and a patched-out branch) unless a test
// image's hook switches them on; `should_failslab` then picks the calls.
DEFINE_STATIC_KEY_FALSE(failslab_key);
__weak bool should_failslab(kmem_cache *, gfp_t, unsigned long) { return false; }

#define CALLER reinterpret_cast<unsigned long>(__builtin_return_address(0))

// The steps around the lock-free exchange live out of line, so that the
// fast path keeps nothing across a call and saves no registers for them.
static noinline void *slab_alloc_zeroed(kmem_cache *s, void *object)
{
	memset(object, 0, s->object_size);
	return object;
}

static noinline void *slab_alloc_refill(kmem_cache *s, gfp_t gfpflags, int node)
{
	gfpflags &= gfp_allowed_mask;
	void *object = __slab_alloc(s, gfpflags, node);
	if (unlikely(gfpflags & __GFP_ZERO) && object)
		memset(object, 0, s->object_size);
	return object;
}

// This CPU's cache and its tid, the tid read through the cache's address:
// the two belong to the same CPU even when the task moves between the
// reads, and an exchange on any other CPU fails on the tid. The tid comes
// before everything else read from the cache, so an older freelist or
// slab never passes with a newer tid.
static __always_inline kmem_cache_cpu *read_cpu_slab(kmem_cache_cpu *pcp, unsigned long *tid)
{
	kmem_cache_cpu *c = this_cpu_ptr(pcp);
	*tid = READ_ONCE(c->tid);
	barrier();
	return c;
}

static __always_inline void *slab_alloc_fast(kmem_cache *s, gfp_t gfpflags, int node)
{
	void *object;
	unsigned long tid;
	kmem_cache_cpu *c;
	kmem_cache_cpu *pcp = s->cpu_slab;
redo:
	c = read_cpu_slab(pcp, &tid);
	object = READ_ONCE(c->freelist);
	page *pg = READ_ONCE(c->page);
	if (unlikely(!object || !pg || !node_match(pg, node)))
		return slab_alloc_refill(s, gfpflags, node);
	void *next = get_freepointer_safe(s, object);
	FASTPATH_WINDOW(s);
	if (unlikely(!this_cpu_cmpxchg_double(pcp, object, tid, next, next_tid(tid))))
		goto redo;
	prefetch_freepointer(s, next);
	// gfp_allowed_mask never takes __GFP_ZERO away: the caller's flags
	// decide as the masked ones would.
	static_assert(GFP_BOOT_MASK & __GFP_ZERO);
	if (unlikely(gfpflags & __GFP_ZERO))
		return slab_alloc_zeroed(s, object);
	return object;
}

static noinline void *slab_alloc_failslab(kmem_cache *s, gfp_t gfpflags, int node, unsigned long caller)
{
	gfp_t masked = gfpflags & gfp_allowed_mask;
	if (!(masked & __GFP_NOFAIL) && should_failslab(s, masked, caller))
		return nullptr;
	return slab_alloc_fast(s, gfpflags, node);
}

static __always_inline void *slab_alloc_node(kmem_cache *s, gfp_t gfpflags, int node, unsigned long caller)
{
	if (static_branch_unlikely(&failslab_key))
		return slab_alloc_failslab(s, gfpflags, node, caller);
	return slab_alloc_fast(s, gfpflags, node);
}

void *kmem_cache_alloc(kmem_cache *s, gfp_t flags) { return slab_alloc_node(s, flags, NUMA_NO_NODE, CALLER); }
void *kmem_cache_alloc_node(kmem_cache *s, gfp_t flags, int node)
{
	return slab_alloc_node(s, flags, node, CALLER);
}
void *kmem_cache_alloc_trace(kmem_cache *s, gfp_t flags, size_t)
{
	return slab_alloc_node(s, flags, NUMA_NO_NODE, CALLER);
}
void *kmem_cache_alloc_node_trace(kmem_cache *s, gfp_t flags, int node, size_t)
{
	return slab_alloc_node(s, flags, node, CALLER);
}

// ---- freeing -----------------------------------------------------------------

static void __slab_free(kmem_cache *s, page *pg, void *head, void *tail, int cnt)
{
	void *prior;
	bool was_frozen;
	slab_counters nw;
	unsigned long counters;
	kmem_cache_node *n = nullptr;
	unsigned long flags = 0;
	do {
		if (unlikely(n)) {
			raw_spin_unlock_irqrestore(&n->list_lock, flags);
			n = nullptr;
		}
		prior = pg->freelist;
		counters = pg->counters;
		set_freepointer(s, tail, prior);
		nw.counters = counters;
		was_frozen = nw.frozen;
		nw.inuse -= cnt;
		if ((!nw.inuse || !prior) && !was_frozen) {
			n = get_node(s, page_to_nid(pg));
			raw_spin_lock_irqsave(&n->list_lock, flags);
		}
	} while (!cmpxchg_double_slab(s, pg, prior, counters, head, nw.counters));

	if (likely(!n))
		return;
	if (unlikely(!nw.inuse && n->nr_partial >= s->min_partial)) {
		if (prior)
			remove_partial(n, pg);
		raw_spin_unlock_irqrestore(&n->list_lock, flags);
		discard_slab(s, pg);
		return;
	}
	if (!prior)
		add_partial(n, pg, true);
	raw_spin_unlock_irqrestore(&n->list_lock, flags);
}

static __always_inline void do_slab_free(kmem_cache *s, page *pg, void *head, void *tail, int cnt)
{
	void *tail_obj = tail ? tail : head;
	unsigned long tid;
	kmem_cache_cpu *c;
	kmem_cache_cpu *pcp = s->cpu_slab;
redo:
	c = read_cpu_slab(pcp, &tid);
	if (likely(pg == READ_ONCE(c->page))) {
		void *freelist = READ_ONCE(c->freelist);
		set_freepointer(s, tail_obj, freelist);
		FASTPATH_WINDOW(s);
		if (unlikely(!this_cpu_cmpxchg_double(pcp, freelist, tid, head, next_tid(tid))))
			goto redo;
	} else {
		__slab_free(s, pg, head, tail_obj, cnt);
	}
}

// Every object of this layer lies in the direct map: its page is found
// without the kernel-image case of virt_to_page.
static __always_inline page *virt_to_head_page(const void *x)
{
#ifdef KORVA_HOST
	page *p = virt_to_page(x);
#else
	page *p = pfn_to_page((reinterpret_cast<unsigned long>(x) - page_offset_base) >> PAGE_SHIFT);
#endif
	unsigned long h = __atomic_load_n(&p->compound_head, __ATOMIC_RELAXED);
	return (h & 1) ? reinterpret_cast<page *>(h - 1) : p;
}

// Only reachable by a caller error: the object is freed into the named
// cache all the same.
static noinline void free_to_wrong_cache(kmem_cache *s, page *pg, void *x)
{
	if (PageSlab(pg) && pg->slab_cache)
		pr_err("%s: Wrong slab cache. %s but object is from %s\n", "cache_from_obj", s->name,
		       pg->slab_cache->name);
	WARN_ON_ONCE(1);
	do_slab_free(s, pg, x, nullptr, 1);
}

void kmem_cache_free(kmem_cache *s, void *x)
{
	if (unlikely(!x))
		return;
	page *pg = virt_to_head_page(x);
	// The cache word of a page that is not a slab never names a cache.
	if (unlikely(pg->slab_cache != s)) {
		free_to_wrong_cache(s, pg, x);
		return;
	}
	do_slab_free(s, pg, x, nullptr, 1);
}

// ---- bulk ---------------------------------------------------------------------

namespace {
struct detached_freelist {
	::page *page;
	void *tail;
	void *freelist;
	int cnt;
	kmem_cache *s;
};
} // namespace

static void free_large(page *pg, const void *object);

static size_t build_detached_freelist(kmem_cache *s, size_t size, void **p, detached_freelist *df)
{
	size_t first_skipped_index = 0;
	int lookahead = 3;
	void *object;
	df->page = nullptr;
	do {
		object = p[--size];
	} while (!object && size);
	if (!object)
		return 0;
	page *pg = virt_to_head_page(object);
	if (!s) {
		if (unlikely(!PageSlab(pg))) {
			free_large(pg, object);
			p[size] = nullptr;
			return size;
		}
		df->s = pg->slab_cache;
	} else {
		df->s = s;
	}
	df->page = pg;
	set_freepointer(df->s, object, nullptr);
	df->tail = object;
	df->freelist = object;
	p[size] = nullptr;
	df->cnt = 1;
	while (size) {
		object = p[--size];
		if (!object)
			continue;
		if (df->page == virt_to_head_page(object)) {
			set_freepointer(df->s, object, df->freelist);
			df->freelist = object;
			df->cnt++;
			p[size] = nullptr;
			continue;
		}
		if (!--lookahead)
			break;
		if (!first_skipped_index)
			first_skipped_index = size + 1;
	}
	return first_skipped_index;
}

void kmem_cache_free_bulk(kmem_cache *s, size_t size, void **p)
{
	if (WARN_ON(!size))
		return;
	do {
		detached_freelist df;
		size = build_detached_freelist(s, size, p, &df);
		if (!df.page)
			continue;
		do_slab_free(df.s, df.page, df.freelist, df.tail, df.cnt);
	} while (likely(size));
}

void __kmem_cache_free_bulk(kmem_cache *s, size_t nr, void **p)
{
	for (size_t i = 0; i < nr; i++) {
		if (s)
			kmem_cache_free(s, p[i]);
		else
			kfree(p[i]);
	}
}

// One allocation per slot; all or nothing.
int __kmem_cache_alloc_bulk(kmem_cache *s, gfp_t flags, size_t nr, void **p)
{
	for (size_t i = 0; i < nr; i++) {
		p[i] = kmem_cache_alloc(s, flags);
		if (!p[i]) {
			__kmem_cache_free_bulk(s, i, p);
			return 0;
		}
	}
	return static_cast<int>(nr);
}

int kmem_cache_alloc_bulk(kmem_cache *s, gfp_t flags, size_t size, void **p)
{
	LIST_HEAD(tofree);
	flags &= gfp_allowed_mask;
	size_t i;
	local_irq_disable();
	kmem_cache_cpu *c = this_cpu_ptr(s->cpu_slab);
	for (i = 0; i < size; i++) {
		void *object = c->freelist;
		if (unlikely(!object)) {
			c->tid = next_tid(c->tid);
			p[i] = ___slab_alloc(s, flags, NUMA_NO_NODE, c, &tofree);
			if (unlikely(!p[i]))
				goto error;
			c = this_cpu_ptr(s->cpu_slab);
			continue;
		}
		c->freelist = static_cast<void **>(get_freepointer(s, object));
		p[i] = object;
	}
	c->tid = next_tid(c->tid);
	local_irq_enable();
	free_delayed(&tofree);
	if (unlikely(flags & __GFP_ZERO))
		for (size_t j = 0; j < i; j++)
			memset(p[j], 0, s->object_size);
	return static_cast<int>(i);
error:
	local_irq_enable();
	free_delayed(&tofree);
	__kmem_cache_free_bulk(s, i, p);
	return 0;
}

// ---- kmalloc ----------------------------------------------------------------------

static void *kmalloc_large_pages(size_t size, gfp_t flags, int node)
{
	unsigned int order = get_order(size);
	page *pg = alloc_pages_node(node, flags | __GFP_COMP, order);
	return pg ? page_address(pg) : nullptr;
}

void *kmalloc_order(size_t size, gfp_t flags, unsigned int order)
{
	(void)size;
	page *pg = alloc_pages(flags | __GFP_COMP, order);
	return pg ? page_address(pg) : nullptr;
}

void *kmalloc_order_trace(size_t size, gfp_t flags, unsigned int order)
{
	return kmalloc_order(size, flags, order);
}

void *kmalloc_large_node(size_t size, gfp_t flags, int node) { return kmalloc_large_pages(size, flags, node); }

// Sizes of 0 and above the largest class, out of line.
static noinline void *kmalloc_unclassed(size_t size, gfp_t flags, int node)
{
	if (!size)
		return ZERO_SIZE_PTR;
	if (node == NUMA_NO_NODE)
		return kmalloc_order_trace(size, flags, get_order(size));
	return kmalloc_large_node(size, flags, node);
}

static __always_inline void *do_kmalloc(size_t size, gfp_t flags, int node, unsigned long caller)
{
	// One unsigned test sends both 0 and the large sizes aside.
	if (unlikely(size - 1 >= KMALLOC_MAX_CACHE_SIZE))
		return kmalloc_unclassed(size, flags, node);
	kmem_cache *s = kmalloc_caches[kmalloc_index(size)];
	// No class before the caches are made: the request fails.
	if (unlikely(!s))
		return nullptr;
	return slab_alloc_node(s, flags, node, caller);
}

static noinline void free_large(page *pg, const void *object)
{
	(void)object;
	BUG_ON(!PageCompound(pg));
	__free_pages(pg, compound_order(pg));
}

static __always_inline void do_kfree(const void *x)
{
	if (unlikely(ZERO_OR_NULL_PTR(x)))
		return;
	page *pg = virt_to_head_page(x);
	if (unlikely(!PageSlab(pg))) {
		free_large(pg, x);
		return;
	}
	do_slab_free(pg->slab_cache, pg, const_cast<void *>(x), nullptr, 1);
}

size_t slab_object_usable_size(kmem_cache *s)
{
	if (s->flags & (SLAB_DESTROY_BY_RCU | SLAB_DEBUG_STORE_USER))
		return s->inuse;
	return s->size;
}

static size_t do_ksize(const void *object)
{
	if (unlikely(object == ZERO_SIZE_PTR))
		return 0;
	page *pg = virt_to_head_page(object);
	if (unlikely(!PageSlab(pg))) {
		WARN_ON(!PageCompound(pg));
		return PAGE_SIZE << compound_order(pg);
	}
	return slab_object_usable_size(pg->slab_cache);
}

// The kernel's kmalloc entry points; host programs keep the host's own.
#ifndef KORVA_HOST
void *__kmalloc(size_t size, gfp_t flags) { return do_kmalloc(size, flags, NUMA_NO_NODE, CALLER); }
void *__kmalloc_node(size_t size, gfp_t flags, int node) { return do_kmalloc(size, flags, node, CALLER); }
void *__kmalloc_track_caller(size_t size, gfp_t flags, unsigned long caller)
{
	return do_kmalloc(size, flags, NUMA_NO_NODE, caller);
}
void *__kmalloc_node_track_caller(size_t size, gfp_t flags, int node, unsigned long caller)
{
	return do_kmalloc(size, flags, node, caller);
}
void kfree(const void *x) { do_kfree(x); }
size_t ksize(const void *object) { return do_ksize(object); }
#else
void *slub_kmalloc_for_test(size_t size, gfp_t flags) { return do_kmalloc(size, flags, NUMA_NO_NODE, CALLER); }
void slub_kfree_for_test(const void *x) { do_kfree(x); }
size_t slub_ksize_for_test(const void *x) { return do_ksize(x); }
#endif

