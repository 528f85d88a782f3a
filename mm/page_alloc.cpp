// The buddy allocator: freeing and merging, the per-CPU page lists, the
// allocation fast path with its migrate-type fallbacks and high-atomic
// reserve, and the slow path.
//
// INTERIM (docs/interim.md): no trace points are fired until tracing exists.
//
// Order-0 pages travel through a per-CPU list guarded by the CPU's local
// lock; batches leave a list into a private list first and reach the buddy
// lists under the zone lock afterwards, so the two locks are never held
// together on the order-0 path.
#include <asm/numa.h>
#include <korva/bitops.h>
#include <korva/bug.h>
#include <korva/cpumask.h>
#include <korva/jiffies.h>
#include <korva/jump_label.h>
#include <korva/kernel.h>
#include <korva/locallock.h>
#include <korva/mutex.h>
#include <korva/printk.h>
#include <korva/ratelimit.h>
#include <korva/sched.h>
#include <korva/smp.h>
#include <korva/string.h>
#include <korva/vmstat.h>
#include "internal.h"
#ifndef KORVA_HOST
#include "../kernel/sched/migrate.h"
#endif

void add_taint(unsigned flag);

gfp_t gfp_allowed_mask = GFP_BOOT_MASK;
int page_group_by_mobility_disabled;
int node_reclaim_mode;
unsigned long totalram_pages;
unsigned long totalreserve_pages;

const char *const migratetype_names[MIGRATE_TYPES] = {"Unmovable", "Movable", "Reclaimable",
						      "HighAtomic", "Isolate"};

DEFINE_LOCAL_IRQ_LOCK(pa_lock);

namespace {
constexpr int fallbacks[MIGRATE_TYPES][4] = {
	{MIGRATE_RECLAIMABLE, MIGRATE_MOVABLE, MIGRATE_TYPES},
	{MIGRATE_RECLAIMABLE, MIGRATE_UNMOVABLE, MIGRATE_TYPES},
	{MIGRATE_UNMOVABLE, MIGRATE_MOVABLE, MIGRATE_TYPES},
	{},
	{MIGRATE_TYPES},
};
constexpr int TAINT_BAD_PAGE = 5;
constexpr unsigned PAGE_ALLOC_COSTLY_ORDER = 3;
constexpr int MAX_RECLAIM_RETRIES = 16;
constexpr int MAX_COMPACT_RETRIES = 16;

// This CPU's copy of a per-CPU variable when the CPU's offset is already
// at hand (the task pinned): one read of the offset serves several copies.
template <typename T> __always_inline T *per_cpu_at(T *ptr, unsigned long cpu_off)
{
	return reinterpret_cast<T *>(reinterpret_cast<unsigned long>(ptr) + cpu_off);
}

// The local lock: a sleeping, priority-inheriting lock per CPU whose owner
// is pinned to the CPU by migrate_disable for the whole hold and may be
// preempted meanwhile; it nests for its owner, and only the outermost hold
// keeps a pin. A drain from another CPU takes it without pinning and
// records a distinct owner, so that its own nested take of that lock can
// never pass for a nesting on its own CPU's lock.
__always_inline void *remote_owner_token()
{
	return reinterpret_cast<void *>(reinterpret_cast<unsigned long>(current) | 1);
}

// The lock word itself: one compare-and-exchange when it is free. A task
// that has to wait for it sleeps on a lock, which the RCU and soft-interrupt
// bookkeeping must know.
noinline void pa_lock_acquire_slow(rt_mutex *lock, task_struct *self)
{
	self->sleeping_lock++;
	__rt_spin_lock(lock);
	self->sleeping_lock--;
}
__always_inline void pa_lock_acquire(rt_mutex *lock, task_struct *self)
{
	task_struct *unlocked = nullptr;
	if (unlikely(!__atomic_compare_exchange_n(&lock->owner, &unlocked, self, false, __ATOMIC_ACQUIRE,
						  __ATOMIC_RELAXED)))
		pa_lock_acquire_slow(lock, self);
}
// A waiter marked itself in the word: hand the lock over and wake it.
noinline void pa_lock_release_slow(rt_mutex *lock) { __rt_spin_unlock(lock); }
__always_inline void pa_lock_release_word(rt_mutex *lock, task_struct *self)
{
	task_struct *held = self;
	if (unlikely(!__atomic_compare_exchange_n(&lock->owner, &held, static_cast<task_struct *>(nullptr),
						  false, __ATOMIC_RELEASE, __ATOMIC_RELAXED)))
		pa_lock_release_slow(lock);
}

local_irq_lock *pa_lock_take()
{
	task_struct *self = current;
	// Pinned first: the lock taken is then the one of the CPU the task
	// stays on.
	migrate_disable();
	local_irq_lock *l = this_cpu_ptr(&pa_lock);
	if (l->owner == self) {
		// The outermost hold keeps the pin.
		l->nestcnt++;
		migrate_enable();
		return l;
	}
	pa_lock_acquire(&l->lock.lock, self);
	l->owner = self;
	l->nestcnt = 1;
	return l;
}

void pa_lock_release(local_irq_lock *l)
{
	if (--l->nestcnt)
		return;
	l->owner = nullptr;
	pa_lock_release_word(&l->lock.lock, current);
	migrate_enable();
}

// The order-0 paths' own take and release of this CPU's lock, taken only
// when free. The take runs with preemption off so that the lock and the
// pin are the same CPU's; the hold that follows is preemptible. The lock
// word and fields are reached through the per-CPU segment, so no address is
// formed for them. Take: true when the lock is now the caller's, pinned;
// false leaves nothing changed.
__always_inline bool pa_lock_take_this_cpu(task_struct *self)
{
	preempt_disable();
#ifdef KORVA_HOST
	local_irq_lock *l = this_cpu_ptr(&pa_lock);
	task_struct *unlocked = nullptr;
	if (!__atomic_compare_exchange_n(&l->lock.lock.owner, &unlocked, self, false, __ATOMIC_ACQUIRE,
					 __ATOMIC_RELAXED)) {
		preempt_enable_no_resched();
		return false;
	}
	migrate_disable();
	l->owner = self;
	l->nestcnt = 1;
#else
	task_struct *unlocked = nullptr;
	bool ok;
	asm volatile("lock cmpxchgq %[self], %%gs:%[word]"
		     : "+a"(unlocked), [word] "+m"(pa_lock.lock.lock.owner), "=@ccz"(ok)
		     : [self] "r"(self)
		     : "memory");
	if (unlikely(!ok)) {
		preempt_enable_no_resched();
		return false;
	}
	__migrate_disable_preempt_off(self);
	asm volatile("movq %[self], %%gs:%[owner]\n\tmovl $1, %%gs:%[nest]"
		     : [owner] "=m"(pa_lock.owner), [nest] "=m"(pa_lock.nestcnt)
		     : [self] "r"(self));
#endif
	// A reschedule that came due meanwhile is taken at the release, the
	// next preemption point, a bounded few instructions later: the
	// order-0 paths go out of line (and check there) for anything
	// longer. No call here, so the fast paths keep nothing across one.
	preempt_enable_no_resched();
	return true;
}

// The out-of-line rest of a release that the inline part could not finish:
// waiters to wake, or what migrate_enable left. left: 1 for waiters, else
// 2 + what __migrate_enable_split returned.
constexpr int PA_RELEASE_WAITERS = 1;
noinline void pa_lock_release_finish(task_struct *self, int left)
{
#ifdef KORVA_HOST
	(void)self;
	(void)left;
#else
	if (left == PA_RELEASE_WAITERS) {
		pa_lock_release_slow(this_cpu_ptr(&pa_lock.lock.lock));
		__migrate_enable(self);
		return;
	}
	int code = left - 2;
	migrate_enable_finish(self, code);
	// Releasing a nested pin is no preemption point: a reschedule that
	// came due during the take is taken here.
	if (code == MIGRATE_ENABLE_NESTED && should_resched(0))
		preempt_schedule();
#endif
}

// Release of a lock taken once by pa_lock_take_this_cpu (no nesting), the
// lock word last, then the pin. Returns 0 when done, else what is left for
// pa_lock_release_finish, which the caller calls last.
__always_inline int pa_lock_release_this_cpu(task_struct *self)
{
#ifdef KORVA_HOST
	local_irq_lock *l = this_cpu_ptr(&pa_lock);
	l->nestcnt = 0;
	l->owner = nullptr;
	pa_lock_release_word(&l->lock.lock, self);
	migrate_enable();
	return 0;
#else
	asm volatile("movl $0, %%gs:%[nest]\n\tmovq $0, %%gs:%[owner]"
		     : [nest] "=m"(pa_lock.nestcnt), [owner] "=m"(pa_lock.owner)
		     :
		     : "memory");
	task_struct *held = self;
	bool ok;
	asm volatile("lock cmpxchgq %[none], %%gs:%[word]"
		     : "+a"(held), [word] "+m"(pa_lock.lock.lock.owner), "=@ccz"(ok)
		     : [none] "r"(0ul)
		     : "memory");
	if (unlikely(!ok))
		return PA_RELEASE_WAITERS;
	int left = __migrate_enable_split(self);
	return unlikely(left) ? left + 2 : 0;
#endif
}

// The on-CPU form used by drains: another CPU's lock, no pinning.
local_irq_lock *pa_lock_take_on(unsigned cpu)
{
	local_irq_lock *l = per_cpu_ptr(&pa_lock, cpu);
	pa_lock_acquire(&l->lock.lock, current);
	l->owner = static_cast<task_struct *>(remote_owner_token());
	l->nestcnt = 1;
	return l;
}
void pa_lock_release_on(local_irq_lock *l)
{
	l->nestcnt = 0;
	l->owner = nullptr;
	pa_lock_release_word(&l->lock.lock, current);
}

struct pa_guard {
	local_irq_lock *l;
	__always_inline pa_guard() : l(pa_lock_take()) {}
	__always_inline ~pa_guard() { pa_lock_release(l); }
	pa_guard(const pa_guard &) = delete;
	pa_guard &operator=(const pa_guard &) = delete;
};

inline void set_page_order(page *p, unsigned order)
{
	set_page_private(p, order);
	__SetPageBuddy(p);
}
inline void rmv_page_order(page *p)
{
	__ClearPageBuddy(p);
	set_page_private(p, 0);
}
inline bool page_is_buddy(page *p, page *buddy, unsigned order)
{
	return PageBuddy(buddy) && page_private(buddy) == order &&
	       page_zone_id(p) == page_zone_id(buddy);
}
inline bool has_isolate_pageblock(zone *z) { return z->nr_isolate_pageblock != 0; }
inline bool is_migrate_isolate(int mt) { return mt == MIGRATE_ISOLATE; }
inline void set_pcppage_migratetype(page *p, int mt) { p->index = static_cast<unsigned long>(mt); }
inline int get_pcppage_migratetype(page *p) { return static_cast<int>(p->index); }
inline void __mod_zone_freepage_state(zone *z, long nr, int mt)
{
	if (!is_migrate_isolate(mt))
		__mod_zone_page_state(z, NR_FREE_PAGES, nr);
}
inline unsigned long exact_free(zone *z) { return zone_page_state(z, NR_FREE_PAGES); }

struct bad_page_state {
	unsigned long resume;
	unsigned long nr_shown;
	unsigned long nr_unshown;
};
bad_page_state bad_state;
} // namespace

void bad_page(page *p, const char *reason, unsigned long bad_flags)
{
	if (bad_state.nr_shown == 60) {
		if (time_before(jiffies, bad_state.resume)) {
			bad_state.nr_unshown++;
			goto out;
		}
		if (bad_state.nr_unshown) {
			pr_alert("BUG: Bad page state: %lu messages suppressed\n", bad_state.nr_unshown);
			bad_state.nr_unshown = 0;
		}
		bad_state.nr_shown = 0;
	}
	if (bad_state.nr_shown++ == 0)
		bad_state.resume = jiffies + 60 * HZ;
	pr_alert("BUG: Bad page state in process %s  pfn:%05lx\n", current->comm, page_to_pfn(p));
	__dump_page(p, reason);
	bad_flags &= p->flags;
	if (bad_flags)
		pr_alert("bad because of flags: %#lx(%pGp)\n", bad_flags, &bad_flags);
	// INTERIM (docs/interim.md): no module list until module loading
	// exists.
	dump_stack();
out:
	page_mapcount_reset(p);
	add_taint(TAINT_BAD_PAGE);
}

static void free_pages_check_bad(page *p)
{
	const char *bad_reason = nullptr;
	unsigned long bad_flags = 0;
	if (page_mapcount_raw(p) != -1)
		bad_reason = "nonzero mapcount";
	if (p->mapping)
		bad_reason = "non-NULL mapping";
	if (page_count(p) != 0)
		bad_reason = "nonzero _refcount";
	if (p->flags & PAGE_FLAGS_CHECK_AT_FREE) {
		bad_reason = "PAGE_FLAGS_CHECK_AT_FREE flag(s) set";
		bad_flags = PAGE_FLAGS_CHECK_AT_FREE;
	}
	if (p->mem_cgroup)
		bad_reason = "page still charged to cgroup";
	bad_page(p, bad_reason, bad_flags);
}

static bool free_pages_check(page *p)
{
	if (page_mapcount_raw(p) == -1 && !p->mapping && page_count(p) == 0 &&
	    !(p->flags & PAGE_FLAGS_CHECK_AT_FREE) && !p->mem_cgroup)
		return true;
	free_pages_check_bad(p);
	return false;
}

static bool free_pages_prepare(page *p, unsigned order, bool check_free)
{
	int bad = 0;
	if (order) {
		bool compound = PageCompound(p);
		for (unsigned long i = 1; i < (1ul << order); i++) {
			page *t = p + i;
			if (compound) {
				t->mapping = nullptr;
				t->compound_head = 0;
			}
			if (!free_pages_check(t)) {
				bad++;
				continue;
			}
			page_flags_clear_owned(t, PAGE_FLAGS_CHECK_AT_PREP);
		}
	}
	if (reinterpret_cast<unsigned long>(p->mapping) & 3)
		p->mapping = nullptr;
	if (check_free && !free_pages_check(p))
		bad++;
	if (bad)
		return false;
	page_flags_clear_owned(p, PAGE_FLAGS_CHECK_AT_PREP);
	return true;
}

void __free_one_page(page *p, unsigned long pfn, zone *z, unsigned order, int migratetype)
{
	unsigned long max_order = pageblock_order;
	if (!is_migrate_isolate(migratetype))
		__mod_zone_freepage_state(z, 1l << order, migratetype);
	unsigned long combined_pfn, buddy_pfn;
	page *buddy;
continue_merging:
	while (order < max_order) {
		buddy_pfn = pfn ^ (1ul << order);
		buddy = p + (buddy_pfn - pfn);
		if (!page_is_buddy(p, buddy, order))
			goto done_merging;
		list_del(&buddy->lru);
		z->free_area[order].nr_free--;
		rmv_page_order(buddy);
		combined_pfn = buddy_pfn & pfn;
		p = p + (combined_pfn - pfn);
		pfn = combined_pfn;
		order++;
	}
	if (max_order < MAX_ORDER - 1) {
		// A whole pageblock: an isolated block never merges with a
		// non-isolated one.
		if (has_isolate_pageblock(z)) {
			buddy_pfn = pfn ^ (1ul << order);
			buddy = p + (buddy_pfn - pfn);
			int buddy_mt = get_pageblock_migratetype(buddy);
			if (migratetype != buddy_mt &&
			    (is_migrate_isolate(migratetype) || is_migrate_isolate(buddy_mt)))
				goto done_merging;
		}
		max_order = MAX_ORDER - 1;
		goto continue_merging;
	}
done_merging:
	set_page_order(p, order);
	if (order < MAX_ORDER - 2) {
		combined_pfn = pfn & ~(1ul << order);
		page *higher_page = p + (combined_pfn - pfn);
		buddy_pfn = combined_pfn ^ (1ul << (order + 1));
		page *higher_buddy = higher_page + (buddy_pfn - combined_pfn);
		if (page_is_buddy(higher_page, higher_buddy, order + 1)) {
			list_add_tail(&p->lru, &z->free_area[order].free_list[migratetype]);
			goto out;
		}
	}
	list_add(&p->lru, &z->free_area[order].free_list[migratetype]);
out:
	z->free_area[order].nr_free++;
}

void free_one_page(zone *z, page *p, unsigned long pfn, unsigned order, int migratetype)
{
	spin_guard g(&z->lock);
	if (has_isolate_pageblock(z) || is_migrate_isolate(migratetype))
		migratetype = get_pfnblock_migratetype(p, pfn);
	__free_one_page(p, pfn, z, order, migratetype);
}

void __free_pages_ok(page *p, unsigned order)
{
	unsigned long pfn = page_to_pfn(p);
	if (!free_pages_prepare(p, order, true))
		return;
	int migratetype = get_pfnblock_migratetype(p, pfn);
	pa_guard g;
	__count_vm_events(PGFREE, 1l << order);
	free_one_page(page_zone(p), p, pfn, order, migratetype);
}

int isolate_pcp_pages(int count, per_cpu_pages *src, list_head *dst)
{
	int migratetype = 0, batch_free = 0;
	count = kstd::min(src->count, count);
	int taken = 0;
	while (count) {
		list_head *list;
		do {
			batch_free++;
			if (++migratetype == MIGRATE_PCPTYPES)
				migratetype = 0;
			list = &src->lists[migratetype];
		} while (list_empty(list));
		if (batch_free == MIGRATE_PCPTYPES)
			batch_free = count;
		do {
			page *p = lru_to_page(list->prev);
			list_del(&p->lru);
			src->count--;
			taken++;
			if (!free_pages_check(p))
				continue;
			list_add_tail(&p->lru, dst);
		} while (--count && --batch_free && !list_empty(list));
		batch_free = 0;
	}
	return taken;
}

void free_pcppages_bulk(zone *z, list_head *list, bool zone_retry)
{
	spin_guard g(&z->lock);
	bool isolated_pageblocks = has_isolate_pageblock(z);
	list_head *pos, *n;
	list_for_each_safe(pos, n, list) {
		page *p = lru_to_page(pos);
		if (page_zone(p) != z) {
			// A caller handing pages of another zone here has broken
			// its contract unless it asked for a retry pass.
			WARN_ON_ONCE(!zone_retry);
			continue;
		}
		int mt = get_pcppage_migratetype(p);
		if (isolated_pageblocks)
			mt = get_pageblock_migratetype(p);
		list_del(&p->lru);
		__free_one_page(p, page_to_pfn(p), z, 0, mt);
	}
}

// True when a batch was moved to dst (initialised here only then).
static __always_inline bool free_unref_page_commit(page *p, unsigned long pfn, list_head *dst)
{
	zone *z = page_zone(p);
	int migratetype = get_pcppage_migratetype(p);
	__count_vm_event(PGFREE);
	if (unlikely(migratetype >= MIGRATE_PCPTYPES)) {
		if (is_migrate_isolate(migratetype)) {
			free_one_page(z, p, pfn, 0, migratetype);
			return false;
		}
		migratetype = MIGRATE_MOVABLE;
	}
	per_cpu_pages *pcp = &this_cpu_ptr(z->pageset)->pcp;
	list_add(&p->lru, &pcp->lists[migratetype]);
	if (likely(++pcp->count < pcp->high))
		return false;
	INIT_LIST_HEAD(dst);
	isolate_pcp_pages(READ_ONCE(pcp->batch), pcp, dst);
	return true;
}

// free_pages_prepare(p, 0, false), inline: an order-0 page going to the
// per-CPU list is checked when it leaves the buddy lists, not here.
// Returns the flags word it leaves.
__always_inline unsigned long free_pcp_prepare_flags(page *p)
{
	if (reinterpret_cast<unsigned long>(p->mapping) & 3)
		p->mapping = nullptr;
	unsigned long flags = __atomic_load_n(&p->flags, __ATOMIC_RELAXED) & ~PAGE_FLAGS_CHECK_AT_PREP;
	__atomic_store_n(&p->flags, flags, __ATOMIC_RELAXED);
	return flags;
}

__always_inline bool free_pcp_prepare(page *p)
{
	free_pcp_prepare_flags(p);
	return true;
}

namespace {
// The commit with the lock taken the ordinary way: the page of an isolated
// or high-atomic pageblock, or a lock that was not free.
noinline void free_unref_page_locked(page *p)
{
	unsigned long pfn = page_to_pfn(p);
	list_head dst;
	bool batch;
	{
		pa_guard g;
		batch = free_unref_page_commit(p, pfn, &dst);
	}
	if (unlikely(batch))
		free_pcppages_bulk(page_zone(p), &dst, false);
}
} // namespace

static __always_inline void __free_unref_page(page *p)
{
	unsigned long pfn = page_to_pfn(p);
	if (!free_pcp_prepare(p))
		return;
	set_pcppage_migratetype(p, pfnblock_migratetype_fast(pfn));
	free_unref_page_locked(p);
}

void free_unref_page(page *p) { __free_unref_page(p); }

namespace {
// The tail of a free that filled its list: a batch leaves under the lock,
// reaches the buddy lists after it.
noinline void free_unref_page_batch(zone *z, per_cpu_pages *pcp, local_irq_lock *l)
{
	// A reschedule held over from the take is due before the batch.
	if (unlikely(should_resched(0)))
		preempt_schedule();
	list_head dst;
	INIT_LIST_HEAD(&dst);
	isolate_pcp_pages(READ_ONCE(pcp->batch), pcp, &dst);
	pa_lock_release(l);
	free_pcppages_bulk(z, &dst, false);
}

// free_unref_page for the common case, with nothing kept across a call
// but what the lock release needs: the list of an ordinary pageblock and a
// free lock. The rest goes to the out-of-line steps above, which do what
// the commit would.
__always_inline void free_unref_page_fast(page *p)
{
	// page_zone, from the flags word the preparation just wrote.
	unsigned long flags = free_pcp_prepare_flags(p);
	zone *z = &NODE_DATA(static_cast<int>(flags >> NODES_PGSHIFT))->node_zones[(flags >> ZONES_PGSHIFT) & 3];
	unsigned long migratetype = static_cast<unsigned long>(pfnblock_migratetype_fast(page_to_pfn(p)));
	p->index = migratetype;
	if (unlikely(migratetype >= MIGRATE_PCPTYPES)) {
		free_unref_page_locked(p);
		return;
	}
	task_struct *self = current;
	if (unlikely(!pa_lock_take_this_cpu(self))) {
		free_unref_page_locked(p);
		return;
	}
	unsigned long cpu_off = arch_this_cpu_off();
	__count_vm_event(PGFREE);
	per_cpu_pages *pcp = &per_cpu_at(z->pageset, cpu_off)->pcp;
	list_add(&p->lru, &pcp->lists[migratetype]);
	if (unlikely(++pcp->count >= pcp->high)) {
		free_unref_page_batch(z, pcp, per_cpu_at(&pa_lock, cpu_off));
		return;
	}
	if (int left = pa_lock_release_this_cpu(self); unlikely(left))
		pa_lock_release_finish(self, left);
}
} // namespace

void free_unref_page_list(list_head *list)
{
	list_head *pos, *n;
	list_for_each_safe(pos, n, list) {
		page *p = lru_to_page(pos);
		unsigned long pfn = page_to_pfn(p);
		if (!free_pcp_prepare(p)) {
			list_del(&p->lru);
			continue;
		}
		set_pcppage_migratetype(p, pfnblock_migratetype_fast(pfn));
		set_page_private(p, pfn);
	}
	list_head dsts[MAX_NR_ZONES];
	for (auto &d : dsts)
		INIT_LIST_HEAD(&d);
	int batch_count = 0;
	local_irq_lock *l = pa_lock_take();
	list_for_each_safe(pos, n, list) {
		page *p = lru_to_page(pos);
		unsigned long pfn = page_private(p);
		set_page_private(p, 0);
		list_del(&p->lru);
		list_head batch;
		if (free_unref_page_commit(p, pfn, &batch))
			list_splice_tail(&batch, &dsts[page_zonenum(p)]);
		if (++batch_count == 32) {
			pa_lock_release(l);
			batch_count = 0;
			l = pa_lock_take();
		}
	}
	pa_lock_release(l);
	for (auto &d : dsts)
		while (!list_empty(&d))
			free_pcppages_bulk(page_zone(lru_to_page(d.next)), &d, true);
}

void drain_pages_zone(unsigned cpu, zone *z)
{
	LIST_HEAD(dst);
	local_irq_lock *l = pa_lock_take_on(cpu);
	per_cpu_pages *pcp = &per_cpu_ptr(z->pageset, cpu)->pcp;
	int count = pcp->count;
	if (count)
		isolate_pcp_pages(count, pcp, &dst);
	pa_lock_release_on(l);
	if (count)
		free_pcppages_bulk(z, &dst, false);
}

void drain_pages(unsigned cpu)
{
	for_each_populated_zone(z)
		drain_pages_zone(cpu, z);
}

void drain_local_pages(zone *z)
{
	migrate_disable();
	unsigned cpu = smp_processor_id();
	if (z)
		drain_pages_zone(cpu, z);
	else
		drain_pages(cpu);
	migrate_enable();
}

void drain_zone_pages(zone *z, per_cpu_pages *pcp)
{
	LIST_HEAD(dst);
	int to_drain;
	{
		pa_guard g;
		int batch = READ_ONCE(pcp->batch);
		to_drain = kstd::min(pcp->count, batch);
		if (to_drain > 0)
			isolate_pcp_pages(to_drain, pcp, &dst);
	}
	if (to_drain > 0)
		free_pcppages_bulk(z, &dst, false);
}

static DEFINE_MUTEX(pcpu_drain_mutex);
static cpumask cpus_with_pcps;

// The drain runs in the caller under each CPU's lock; no work is queued.
__racy_read void drain_all_pages(zone *z)
{
#ifndef KORVA_HOST
	if (WARN_ON_ONCE(!mm_percpu_wq))
		return;
#endif
	if (!mutex_trylock(&pcpu_drain_mutex)) {
		if (!z)
			return;
		mutex_lock(&pcpu_drain_mutex);
	}
	unsigned cpu;
	for_each_online_cpu(cpu) {
		bool has_pcps = false;
		if (z) {
			has_pcps = per_cpu_ptr(z->pageset, cpu)->pcp.count != 0;
		} else {
			for_each_populated_zone(zz) {
				if (per_cpu_ptr(zz->pageset, cpu)->pcp.count) {
					has_pcps = true;
					break;
				}
			}
		}
		if (has_pcps)
			cpumask_set_cpu(cpu, &cpus_with_pcps);
		else
			cpumask_clear_cpu(cpu, &cpus_with_pcps);
	}
	for_each_cpu(cpu, &cpus_with_pcps) {
		if (z)
			drain_pages_zone(cpu, z);
		else
			drain_pages(cpu);
	}
	mutex_unlock(&pcpu_drain_mutex);
}

int page_alloc_cpu_dead(unsigned cpu)
{
	drain_pages(cpu);
	vm_events_fold_cpu(static_cast<int>(cpu));
	cpu_vm_stats_fold(static_cast<int>(cpu));
	return 0;
}

void prep_compound_page(page *p, unsigned order)
{
	unsigned long nr_pages = 1ul << order;
	p[1].compound_dtor = COMPOUND_PAGE_DTOR;
	p[1].compound_order = static_cast<u8>(order);
	page_flags_set_owned(p, 1ul << PG_head);
	for (unsigned long i = 1; i < nr_pages; i++) {
		page *t = p + i;
		set_page_count(t, 0);
		t->mapping = reinterpret_cast<void *>(TAIL_MAPPING);
		WRITE_ONCE(t->compound_head, reinterpret_cast<unsigned long>(p) + 1);
	}
	__atomic_store_n(&p[1].compound_mapcount, -1, __ATOMIC_RELAXED);
}

void free_compound_page(page *p) { __free_pages_ok(p, compound_order(p)); }

void split_page(page *p, unsigned order)
{
	for (unsigned long i = 1; i < (1ul << order); i++)
		set_page_count(p + i, 1);
}

static __always_inline void free_the_page(page *p, unsigned order)
{
	if (order == 0)
		__free_unref_page(p);
	else
		__free_pages_ok(p, order);
}

// Kept whole: the order-0 free is the common case, and splitting it off
// costs a second call on every page.
__attribute__((optimize("no-partial-inlining"))) void __free_pages(page *p, unsigned order)
{
	if (!put_page_testzero(p))
		return;
	if (likely(order == 0))
		free_unref_page_fast(p);
	else
		__free_pages_ok(p, order);
}

void __free_page(page *p)
{
	if (put_page_testzero(p))
		free_unref_page_fast(p);
}

void free_pages(unsigned long addr, unsigned order)
{
	if (addr)
		__free_pages(virt_to_page(reinterpret_cast<void *>(addr)), order);
}

void get_page(page *p) { page_ref_inc(compound_head(p)); }
void put_page(page *p)
{
	p = compound_head(p);
	if (put_page_testzero(p)) {
		if (PageHead(p) && p[1].compound_dtor == COMPOUND_PAGE_DTOR)
			free_compound_page(p);
		else
			free_the_page(p, 0);
	}
}

// --- Allocation ---

static void check_new_page_bad(page *p)
{
	const char *bad_reason = nullptr;
	unsigned long bad_flags = 0;
	if (page_mapcount_raw(p) != -1)
		bad_reason = "nonzero mapcount";
	if (p->mapping)
		bad_reason = "non-NULL mapping";
	if (page_count(p) != 0)
		bad_reason = "nonzero _count";
	if (PageHWPoison(p)) {
		page_mapcount_reset(p);
		return;
	}
	if (p->flags & PAGE_FLAGS_CHECK_AT_PREP) {
		bad_reason = "PAGE_FLAGS_CHECK_AT_PREP flag set";
		bad_flags = PAGE_FLAGS_CHECK_AT_PREP;
	}
	if (p->mem_cgroup)
		bad_reason = "page still charged to cgroup";
	bad_page(p, bad_reason, bad_flags);
}

static bool check_new_page(page *p)
{
	if (page_mapcount_raw(p) == -1 && !p->mapping && page_count(p) == 0 &&
	    !(p->flags & (PAGE_FLAGS_CHECK_AT_PREP | 1ul << PG_hwpoison)) && !p->mem_cgroup)
		return true;
	check_new_page_bad(p);
	return false;
}

static bool check_new_pages(page *p, unsigned order)
{
	for (unsigned long i = 0; i < (1ul << order); i++)
		if (!check_new_page(p + i))
			return false;
	return true;
}

static __always_inline void prep_new_page(page *p, unsigned order, gfp_t gfp_flags, unsigned alloc_flags)
{
	set_page_private(p, 0);
	set_page_count(p, 1);
	if (gfp_flags & __GFP_ZERO)
		for (unsigned long i = 0; i < (1ul << order); i++)
			memset(page_address(p + i), 0, PAGE_SIZE);
	if (order && (gfp_flags & __GFP_COMP))
		prep_compound_page(p, order);
	p->index = (alloc_flags & ALLOCF_NO_WMARKS) ? ~0ul : 0;
}

static void expand(zone *z, page *p, unsigned low, unsigned high, free_area *area, int migratetype)
{
	unsigned long size = 1ul << high;
	while (high > low) {
		area--;
		high--;
		size >>= 1;
		list_add(&p[size].lru, &area->free_list[migratetype]);
		area->nr_free++;
		set_page_order(&p[size], high);
	}
	(void)z;
}

static page *__rmqueue_smallest(zone *z, unsigned order, int migratetype)
{
	for (unsigned current_order = order; current_order < MAX_ORDER; current_order++) {
		free_area *area = &z->free_area[current_order];
		list_head *l = &area->free_list[migratetype];
		if (list_empty(l))
			continue;
		page *p = lru_to_page(l->next);
		list_del(&p->lru);
		rmv_page_order(p);
		area->nr_free--;
		expand(z, p, order, current_order, area, migratetype);
		set_pcppage_migratetype(p, migratetype);
		return p;
	}
	return nullptr;
}

static int move_freepages(zone *z, page *start_page, page *end_page, int migratetype, int *num_movable)
{
	int pages_moved = 0;
	if (num_movable)
		*num_movable = 0;
	for (page *p = start_page; p <= end_page;) {
		if (!PageBuddy(p)) {
			if (num_movable) {
				page *h = compound_head(p);
				if (PageLRU(h) || (reinterpret_cast<unsigned long>(h->mapping) & 3) == 2)
					(*num_movable)++;
			}
			p++;
			continue;
		}
		unsigned order = static_cast<unsigned>(page_private(p));
		list_move(&p->lru, &z->free_area[order].free_list[migratetype]);
		p += 1ul << order;
		pages_moved += 1 << order;
	}
	return pages_moved;
}

int move_freepages_block(zone *z, page *p, int migratetype, int *num_movable)
{
	unsigned long start_pfn = page_to_pfn(p) & ~(pageblock_nr_pages - 1);
	page *start_page = pfn_to_page(start_pfn);
	page *end_page = start_page + pageblock_nr_pages - 1;
	unsigned long end_pfn = start_pfn + pageblock_nr_pages - 1;
	if (!zone_spans_pfn(z, start_pfn))
		start_page = p;
	if (!zone_spans_pfn(z, end_pfn))
		return 0;
	return move_freepages(z, start_page, end_page, migratetype, num_movable);
}

bool can_steal_fallback(unsigned order, int start_mt)
{
	return order >= pageblock_order / 2 || start_mt == MIGRATE_RECLAIMABLE ||
	       start_mt == MIGRATE_UNMOVABLE || page_group_by_mobility_disabled;
}

static void steal_suitable_fallback(zone *z, page *p, int start_type, bool whole_block)
{
	unsigned current_order = static_cast<unsigned>(page_private(p));
	free_area *area;
	int free_pages, movable_pages, alike_pages;
	int old_block_type = get_pageblock_migratetype(p);
	if (old_block_type == MIGRATE_HIGHATOMIC)
		goto single_page;
	if (current_order >= pageblock_order) {
		for (page *e = p + (1ul << current_order); p < e; p += pageblock_nr_pages)
			set_pageblock_migratetype(p, start_type);
		p -= 1ul << current_order;
		goto single_page;
	}
	if (!whole_block)
		goto single_page;
	free_pages = move_freepages_block(z, p, start_type, &movable_pages);
	if (start_type == MIGRATE_MOVABLE)
		alike_pages = movable_pages;
	else if (old_block_type == MIGRATE_MOVABLE)
		alike_pages = static_cast<int>(pageblock_nr_pages) - (free_pages + movable_pages);
	else
		alike_pages = 0;
	if (!free_pages)
		goto single_page;
	if (free_pages + alike_pages >= static_cast<int>(pageblock_nr_pages / 2) ||
	    page_group_by_mobility_disabled)
		set_pageblock_migratetype(p, start_type);
	return;
single_page:
	area = &z->free_area[current_order];
	list_move(&p->lru, &area->free_list[start_type]);
}

int find_suitable_fallback(free_area *area, unsigned order, int migratetype, bool only_stealable,
			   bool *can_steal)
{
	if (area->nr_free == 0)
		return -1;
	*can_steal = false;
	for (int i = 0;; i++) {
		int fallback_mt = fallbacks[migratetype][i];
		if (fallback_mt == MIGRATE_TYPES)
			break;
		if (list_empty(&area->free_list[fallback_mt]))
			continue;
		if (can_steal_fallback(order, migratetype))
			*can_steal = true;
		if (!only_stealable)
			return fallback_mt;
		if (*can_steal)
			return fallback_mt;
	}
	return -1;
}

static bool __rmqueue_fallback(zone *z, int order, int start_migratetype)
{
	int current_order, fallback_mt = -1;
	bool can_steal = false;
	free_area *area;
	page *p;
	for (current_order = MAX_ORDER - 1; current_order >= order; --current_order) {
		area = &z->free_area[current_order];
		fallback_mt = find_suitable_fallback(area, current_order, start_migratetype, false, &can_steal);
		if (fallback_mt == -1)
			continue;
		if (!can_steal && start_migratetype == MIGRATE_MOVABLE && current_order > order)
			goto find_smallest;
		goto do_steal;
	}
	return false;
find_smallest:
	for (current_order = order; current_order < static_cast<int>(MAX_ORDER); current_order++) {
		area = &z->free_area[current_order];
		fallback_mt = find_suitable_fallback(area, current_order, start_migratetype, false, &can_steal);
		if (fallback_mt != -1)
			break;
	}
	BUG_ON(current_order == MAX_ORDER);
do_steal:
	p = lru_to_page(area->free_list[fallback_mt].next);
	steal_suitable_fallback(z, p, start_migratetype, can_steal);
	return true;
}

static page *__rmqueue(zone *z, unsigned order, int migratetype)
{
	for (;;) {
		page *p = __rmqueue_smallest(z, order, migratetype);
		if (p)
			return p;
		if (!__rmqueue_fallback(z, static_cast<int>(order), migratetype))
			return nullptr;
	}
}

static int rmqueue_bulk(zone *z, unsigned order, int count, list_head *list, int migratetype)
{
	int i, alloced = 0;
	{
		spin_guard g(&z->lock);
		for (i = 0; i < count; ++i) {
			page *p = __rmqueue(z, order, migratetype);
			if (!p)
				break;
			if (!check_new_pages(p, order))
				continue;
			list_add_tail(&p->lru, list);
			alloced++;
		}
		__mod_zone_page_state(z, NR_FREE_PAGES, -(static_cast<long>(i) << order));
	}
	return alloced;
}

// zset: this CPU's pageset of z, which the caller already holds.
static __always_inline void zone_statistics(zone *preferred_zone, zone *z, per_cpu_pageset *zset)
{
	if (!static_branch_likely(&vm_numa_stat_key))
		return;
	numa_stat_item local_stat = NUMA_LOCAL;
	if (zone_to_nid(z) != this_cpu_read(numa_node))
		local_stat = NUMA_OTHER;
	if (likely(zone_to_nid(z) == zone_to_nid(preferred_zone))) {
		inc_numa_state_fast(z, zset, NUMA_HIT);
	} else {
		inc_numa_state_fast(z, zset, NUMA_MISS);
		inc_numa_state_fast(preferred_zone, this_cpu_ptr(preferred_zone->pageset), NUMA_FOREIGN);
	}
	inc_numa_state_fast(z, zset, local_stat);
}

static vm_event_item pgalloc_event(zone *z) { return static_cast<vm_event_item>(PGALLOC_DMA32 + zone_idx(z)); }

// zidx: z's index in its node, which the caller's zone reference holds.
static __always_inline page *rmqueue_pcplist(zone *preferred_zone, zone *z, int zidx, int migratetype)
{
	pa_guard g;
	per_cpu_pageset *zset = this_cpu_ptr(z->pageset);
	per_cpu_pages *pcp = &zset->pcp;
	list_head *list = &pcp->lists[migratetype];
	if (unlikely(list_empty(list))) {
		pcp->count += rmqueue_bulk(z, 0, READ_ONCE(pcp->batch), list, migratetype);
		if (list_empty(list))
			return nullptr;
	}
	page *p = lru_to_page(list->next);
	list_del(&p->lru);
	pcp->count--;
	__count_vm_events(static_cast<vm_event_item>(PGALLOC_DMA32 + zidx), 1);
	zone_statistics(preferred_zone, z, zset);
	return p;
}

static __always_inline page *rmqueue(zone *preferred_zone, zone *z, unsigned order, gfp_t gfp_flags,
		     unsigned alloc_flags, int migratetype)
{
	if (order == 0)
		return rmqueue_pcplist(preferred_zone, z, zone_idx(z), migratetype);
	WARN_ON_ONCE((gfp_flags & __GFP_NOFAIL) && order > 1);
	pa_guard g;
	page *p;
	{
		spin_guard zg(&z->lock);
		do {
			p = nullptr;
			if (alloc_flags & ALLOCF_ATOMIC_RESERVE)
				p = __rmqueue_smallest(z, order, MIGRATE_HIGHATOMIC);
			if (!p)
				p = __rmqueue(z, order, migratetype);
		} while (p && !check_new_pages(p, order));
	}
	if (!p)
		return nullptr;
	__mod_zone_page_state(z, NR_FREE_PAGES, -(1l << order));
	__count_vm_events(pgalloc_event(z), 1l << order);
	zone_statistics(preferred_zone, z, this_cpu_ptr(z->pageset));
	return p;
}

__racy_read static void reserve_highatomic_pageblock(page *p, zone *z, unsigned order)
{
	(void)order;
	unsigned long max_managed = (z->managed_pages / 100) + pageblock_nr_pages;
	if (z->nr_reserved_highatomic >= max_managed)
		return;
	spin_guard g(&z->lock);
	if (z->nr_reserved_highatomic >= max_managed)
		return;
	int mt = get_pageblock_migratetype(p);
	if (mt != MIGRATE_HIGHATOMIC && !is_migrate_isolate(mt)) {
		z->nr_reserved_highatomic += pageblock_nr_pages;
		set_pageblock_migratetype(p, MIGRATE_HIGHATOMIC);
		move_freepages_block(z, p, MIGRATE_HIGHATOMIC, nullptr);
	}
}

__racy_read bool unreserve_highatomic_pageblock(const alloc_context *ac, bool force)
{
	zone *z;
	zoneref *zr;
	for_each_zone_zonelist_nodemask(z, zr, ac->zonelist_, ac->high_zoneidx, ac->nodemask) {
		if (!force && z->nr_reserved_highatomic <= pageblock_nr_pages)
			continue;
		spin_guard g(&z->lock);
		for (unsigned order = 0; order < MAX_ORDER; order++) {
			free_area *area = &z->free_area[order];
			list_head *l = &area->free_list[MIGRATE_HIGHATOMIC];
			if (list_empty(l))
				continue;
			page *p = lru_to_page(l->next);
			if (get_pageblock_migratetype(p) == MIGRATE_HIGHATOMIC)
				z->nr_reserved_highatomic -=
					kstd::min(pageblock_nr_pages, z->nr_reserved_highatomic);
			set_pageblock_migratetype(p, ac->migratetype);
			if (move_freepages_block(z, p, ac->migratetype, nullptr) > 0)
				return true;
		}
	}
	return false;
}

__racy_read bool __zone_watermark_ok(zone *z, unsigned order, unsigned long mark, int classzone_idx,
				     unsigned alloc_flags, long free_pages)
{
	long min = static_cast<long>(mark);
	const bool alloc_harder = alloc_flags & (ALLOCF_ATOMIC_RESERVE | ALLOCF_OOM_RESERVE);
	free_pages -= (1l << order) - 1;
	if (alloc_flags & ALLOCF_HIGH_PRIORITY)
		min -= min / 2;
	if (!alloc_harder) {
		free_pages -= static_cast<long>(z->nr_reserved_highatomic);
	} else {
		if (alloc_flags & ALLOCF_OOM_RESERVE)
			min -= min / 2;
		else
			min -= min / 4;
	}
	if (free_pages <= min + z->lowmem_reserve[classzone_idx])
		return false;
	if (!order)
		return true;
	for (unsigned o = order; o < MAX_ORDER; o++) {
		free_area *area = &z->free_area[o];
		if (!area->nr_free)
			continue;
		// Unlocked peeks at the list heads, inline so that they stay
		// exempt from the race detector with this function.
		for (int mt = 0; mt < MIGRATE_PCPTYPES; mt++)
			if (area->free_list[mt].next != &area->free_list[mt])
				return true;
		if (alloc_harder && area->free_list[MIGRATE_HIGHATOMIC].next !=
					    &area->free_list[MIGRATE_HIGHATOMIC])
			return true;
	}
	return false;
}

bool zone_watermark_ok(zone *z, unsigned order, unsigned long mark, int classzone_idx, unsigned alloc_flags)
{
	return __zone_watermark_ok(z, order, mark, classzone_idx, alloc_flags,
				   static_cast<long>(zone_page_state(z, NR_FREE_PAGES)));
}

static __always_inline bool zone_watermark_fast(zone *z, unsigned order, unsigned long mark, int classzone_idx,
				unsigned alloc_flags)
{
	long free_pages = static_cast<long>(zone_page_state(z, NR_FREE_PAGES));
	if (!order && free_pages > static_cast<long>(mark) + z->lowmem_reserve[classzone_idx])
		return true;
	return __zone_watermark_ok(z, order, mark, classzone_idx, alloc_flags, free_pages);
}

bool zone_watermark_ok_safe(zone *z, unsigned order, unsigned long mark, int classzone_idx)
{
	long free_pages = static_cast<long>(zone_page_state(z, NR_FREE_PAGES));
	if (z->percpu_drift_mark && free_pages < static_cast<long>(z->percpu_drift_mark))
		free_pages = static_cast<long>(zone_page_state_snapshot(z, NR_FREE_PAGES));
	return __zone_watermark_ok(z, order, mark, classzone_idx, 0, free_pages);
}

static __always_inline page *__get_page_from_freelist(gfp_t gfp_mask, unsigned order, unsigned alloc_flags,
						     const alloc_context *ac)
{
	zone *z;
	zoneref *zr = ac->preferred_zoneref;
	pglist_data *last_pgdat_dirty_limit = nullptr;
	for (zr = next_zones_zonelist(zr, ac->high_zoneidx, ac->nodemask), z = zr->zone_; z;
	     zr = next_zones_zonelist(++zr, ac->high_zoneidx, ac->nodemask), z = zr->zone_) {
		if (cpusets_enabled() && (alloc_flags & ALLOCF_CPUSET) && !__cpuset_node_allowed(zone_to_nid(z), gfp_mask))
			continue;
		// Pages about to be dirtied go to nodes below their share of
		// the dirty limit, so that no one node fills with dirty pages.
		if (ac->spread_dirty_pages) {
			if (last_pgdat_dirty_limit == z->zone_pgdat)
				continue;
			if (!node_dirty_ok(z->zone_pgdat)) {
				last_pgdat_dirty_limit = z->zone_pgdat;
				continue;
			}
		}
		unsigned long mark = z->watermark[alloc_flags & ALLOCF_WMARK_MASK];
		if (!zone_watermark_fast(z, order, mark, ac->preferred_zoneref->zone_idx, alloc_flags)) {
			if (!(alloc_flags & ALLOCF_NO_WMARKS)) {
				if (node_reclaim_mode == 0 ||
				    node_distance(zone_to_nid(ac->preferred_zoneref->zone_), zone_to_nid(z)) > 30)
					continue;
				int ret = node_reclaim(z->zone_pgdat, gfp_mask, order);
				if (ret == -2 || ret == -1)
					continue;
				if (!zone_watermark_ok(z, order, mark, ac->preferred_zoneref->zone_idx, alloc_flags))
					continue;
			}
		}
		page *p = rmqueue(ac->preferred_zoneref->zone_, z, order, gfp_mask, alloc_flags, ac->migratetype);
		if (p) {
			prep_new_page(p, order, gfp_mask, alloc_flags);
			if (order && (alloc_flags & ALLOCF_ATOMIC_RESERVE))
				reserve_highatomic_pageblock(p, z, order);
			return p;
		}
	}
	return nullptr;
}

page *get_page_from_freelist(gfp_t gfp_mask, unsigned order, unsigned alloc_flags, const alloc_context *ac)
{
	return __get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
}

// --- Slow path ---

ratelimit_state nopage_rs = RATELIMIT_STATE_INIT(5 * HZ, 10);
ratelimit_state show_mem_rs = RATELIMIT_STATE_INIT(HZ, 1);

static constexpr unsigned SHOW_MEM_FILTER_NODES = 1;

// The memory report is costly: never from interrupts, at most once a
// second. It covers only the allowed nodes unless the task may dip into
// every node's reserves or could not reclaim for itself.
static void warn_alloc_show_mem(gfp_t gfp_mask, nodemask_t *nodemask)
{
	unsigned filter = SHOW_MEM_FILTER_NODES;
	if (in_interrupt() || !___ratelimit(&show_mem_rs, "warn_alloc_show_mem"))
		return;
	if (!(gfp_mask & __GFP_NOMEMALLOC))
		if (tsk_is_oom_victim(current) || (current->flags & (PF_MEMALLOC | PF_EXITING)))
			filter &= ~SHOW_MEM_FILTER_NODES;
	if (!(gfp_mask & __GFP_DIRECT_RECLAIM))
		filter &= ~SHOW_MEM_FILTER_NODES;
	show_free_areas(filter, nodemask);
}

void warn_alloc(gfp_t gfp_mask, nodemask_t *nodemask, const char *fmt, ...)
{
	if ((gfp_mask & __GFP_NOWARN) || !___ratelimit(&nopage_rs, __func__))
		return;
	char msg[128];
	va_list args;
	va_start(args, fmt);
	vsnprintf(msg, sizeof(msg), fmt, args);
	va_end(args);
	pr_warn("%s: %s, mode:%#x(%pGg), nodemask=%*pbl\n", current->comm, msg, gfp_mask, &gfp_mask,
		nodemask ? static_cast<int>(MAX_NUMNODES) : 0, nodemask ? nodemask->bits : nullptr);
	cpuset_print_current_mems_allowed();
	dump_stack();
	warn_alloc_show_mem(gfp_mask, nodemask);
}

unsigned gfp_to_alloc_flags(gfp_t gfp_mask)
{
	unsigned alloc_flags = ALLOCF_WMARK_MIN | ALLOCF_CPUSET;
	alloc_flags |= gfp_mask & __GFP_HIGH;
	if (gfp_mask & __GFP_ATOMIC) {
		if (!(gfp_mask & __GFP_NOMEMALLOC))
			alloc_flags |= ALLOCF_ATOMIC_RESERVE;
		alloc_flags &= ~ALLOCF_CPUSET;
	} else if (__atomic_load_n(&current->prio, __ATOMIC_RELAXED) < 100 && !in_interrupt()) {
		// (A waiter on a lock the task holds may boost prio meanwhile.)
		alloc_flags |= ALLOCF_ATOMIC_RESERVE;
	}
	return alloc_flags;
}

static unsigned __gfp_pfmemalloc_flags(gfp_t gfp_mask)
{
	if (gfp_mask & __GFP_NOMEMALLOC)
		return 0;
	if (gfp_mask & __GFP_MEMALLOC)
		return ALLOCF_NO_WMARKS;
	// A soft interrupt served on behalf of a reclaiming task may use what
	// the task may.
	if ((current->flags & PF_IN_SOFTIRQ) && (current->flags & PF_MEMALLOC))
		return ALLOCF_NO_WMARKS;
	if (!in_interrupt()) {
		if (current->flags & PF_MEMALLOC)
			return ALLOCF_NO_WMARKS;
		if (tsk_is_oom_victim(current))
			return ALLOCF_OOM_RESERVE;
	}
	return 0;
}

bool gfp_pfmemalloc_allowed(gfp_t gfp) { return __gfp_pfmemalloc_flags(gfp) != 0; }

static void wake_all_kswapds(unsigned order, gfp_t gfp_mask, const alloc_context *ac)
{
	zone *z;
	zoneref *zr;
	pglist_data *last = nullptr;
	for_each_zone_zonelist_nodemask(z, zr, ac->zonelist_, ac->high_zoneidx, ac->nodemask) {
		if (last != z->zone_pgdat)
			wakeup_kswapd(z, gfp_mask, static_cast<int>(order), ac->high_zoneidx);
		last = z->zone_pgdat;
	}
}

static page *__alloc_pages_direct_compact(gfp_t gfp_mask, unsigned order, unsigned alloc_flags,
					  const alloc_context *ac, compact_priority prio,
					  compact_result *result)
{
	if (!order)
		return nullptr;
	unsigned noreclaim = current->flags & PF_MEMALLOC;
	current->flags |= PF_MEMALLOC;
	*result = try_to_compact_pages(gfp_mask, order, alloc_flags, ac, prio);
	current->flags = (current->flags & ~PF_MEMALLOC) | noreclaim;
	if (*result <= COMPACT_DEFERRED)
		return nullptr;
	count_vm_event(COMPACTSTALL);
	page *p = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
	if (p) {
		page_zone(p)->compact_blockskip_flush = false;
		count_vm_event(COMPACTSUCCESS);
		return p;
	}
	count_vm_event(COMPACTFAIL);
	return nullptr;
}

static page *__alloc_pages_direct_reclaim(gfp_t gfp_mask, unsigned order, unsigned alloc_flags,
					  const alloc_context *ac, unsigned long *did_some_progress)
{
	unsigned noreclaim = current->flags & PF_MEMALLOC;
	current->flags |= PF_MEMALLOC;
	*did_some_progress = try_to_free_pages(ac->zonelist_, static_cast<int>(order), gfp_mask, ac->nodemask);
	current->flags = (current->flags & ~PF_MEMALLOC) | noreclaim;
	if (!*did_some_progress)
		return nullptr;
	bool drained = false;
retry:
	page *p = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
	if (!p && !drained) {
		unreserve_highatomic_pageblock(ac, false);
		drain_all_pages(nullptr);
		drained = true;
		goto retry;
	}
	return p;
}

static bool should_reclaim_retry(gfp_t gfp_mask, unsigned order, const alloc_context *ac,
				 unsigned alloc_flags, bool did_some_progress, int *no_progress_loops)
{
	if (did_some_progress && order <= PAGE_ALLOC_COSTLY_ORDER)
		*no_progress_loops = 0;
	else
		(*no_progress_loops)++;
	if (*no_progress_loops > MAX_RECLAIM_RETRIES)
		return unreserve_highatomic_pageblock(ac, true);
	zone *z;
	zoneref *zr;
	for_each_zone_zonelist_nodemask(z, zr, ac->zonelist_, ac->high_zoneidx, ac->nodemask) {
		unsigned long reclaimable = zone_reclaimable_pages(z);
		unsigned long available = reclaimable + zone_page_state_snapshot(z, NR_FREE_PAGES);
		if (__zone_watermark_ok(z, order, min_wmark_pages(z), ac->preferred_zoneref->zone_idx,
					alloc_flags, static_cast<long>(available))) {
			// Reclaim is stuck behind pages under writeback: wait for
			// some to finish instead of looping.
			if (!did_some_progress) {
				unsigned long write_pending = zone_page_state_snapshot(z, NR_ZONE_WRITE_PENDING);
				if (2 * write_pending > reclaimable) {
					congestion_wait(BLK_RW_ASYNC, HZ / 10);
					return true;
				}
			}
			// A workqueue worker looping here would keep the pool's
			// other items from running: let the pool see it sleep.
			if (current->flags & PF_WQ_WORKER)
				alloc_backoff_tick();
			return true;
		}
	}
	(void)gfp_mask;
	return false;
}

static bool should_compact_retry(alloc_context *ac, int order, unsigned alloc_flags,
				 compact_result result, compact_priority *prio, int *retries)
{
	if (!order)
		return false;
	int max_retries = MAX_COMPACT_RETRIES;
	if (order > static_cast<int>(PAGE_ALLOC_COSTLY_ORDER))
		max_retries /= 4;
	if (result == COMPACT_SUCCESS)
		(*retries)++;
	if (result != COMPACT_COMPLETE) {
		if (result == COMPACT_SKIPPED || result == COMPACT_DEFERRED ||
		    result == COMPACT_PARTIAL_SKIPPED || result == COMPACT_CONTENDED)
			return compaction_zonelist_suitable(ac, order, static_cast<int>(alloc_flags));
		if (*retries <= max_retries)
			return true;
	}
	int min_priority = order > static_cast<int>(PAGE_ALLOC_COSTLY_ORDER) ? MIN_COMPACT_COSTLY_PRIORITY
									  : MIN_COMPACT_PRIORITY;
	if (*prio > min_priority) {
		*prio = static_cast<compact_priority>(*prio - 1);
		*retries = 0;
		return true;
	}
	return false;
}

static page *__alloc_pages_oom_kill(gfp_t gfp_mask, unsigned order, const alloc_context *ac,
				    unsigned long *did_some_progress)
{
	page *p = nullptr;
	bool killed = out_of_memory_interim();
	if (killed || (gfp_mask & __GFP_NOFAIL)) {
		*did_some_progress = 1;
		if (gfp_mask & __GFP_NOFAIL) {
			WARN_ON_ONCE(!killed);
			p = get_page_from_freelist(gfp_mask, order, ALLOCF_NO_WMARKS | ALLOCF_CPUSET, ac);
			if (!p)
				p = get_page_from_freelist(gfp_mask, order, ALLOCF_NO_WMARKS, ac);
		}
	}
	return p;
}

static page *__alloc_pages_may_oom(gfp_t gfp_mask, unsigned order, const alloc_context *ac,
				   unsigned long *did_some_progress)
{
	*did_some_progress = 0;
	// One decision at a time: a loser backs off a tick and counts as
	// progress, since the winner is freeing memory.
	if (!mutex_trylock(&oom_lock)) {
		*did_some_progress = 1;
		alloc_backoff_tick();
		return nullptr;
	}
	page *p = get_page_from_freelist((gfp_mask | __GFP_HARDWALL) & ~__GFP_DIRECT_RECLAIM, order,
					 ALLOCF_WMARK_HIGH | ALLOCF_CPUSET, ac);
	if (!p && !(order > PAGE_ALLOC_COSTLY_ORDER || (gfp_mask & __GFP_RETRY_MAYFAIL) ||
		    ac->high_zoneidx < ZONE_NORMAL || (gfp_mask & __GFP_THISNODE)))
		p = __alloc_pages_oom_kill(gfp_mask, order, ac, did_some_progress);
	mutex_unlock(&oom_lock);
	return p;
}

// The task's allowed nodes changed under the allocation: start over with
// the new ones instead of failing.
static bool check_retry_cpuset(unsigned cpuset_mems_cookie, alloc_context *ac)
{
	if (cpusets_enabled()) {
		if (ac->nodemask && !cpuset_nodemask_valid_mems_allowed(ac->nodemask)) {
			ac->nodemask = nullptr;
			return true;
		}
		if (read_mems_allowed_retry(cpuset_mems_cookie))
			return true;
	}
	return false;
}

static page *__alloc_pages_slowpath(gfp_t gfp_mask, unsigned order, alloc_context *ac)
{
	bool can_direct_reclaim = gfp_mask & __GFP_DIRECT_RECLAIM;
	const bool costly_order = order > PAGE_ALLOC_COSTLY_ORDER;
	page *p = nullptr;
	unsigned alloc_flags;
	unsigned long did_some_progress = 0;
	compact_priority compact_priority;
	compact_result compact_result = COMPACT_SKIPPED;
	int compaction_retries, no_progress_loops;
	unsigned reserve_flags;
	unsigned cpuset_mems_cookie;

	if (WARN_ON_ONCE((gfp_mask & (__GFP_ATOMIC | __GFP_DIRECT_RECLAIM)) ==
			 (__GFP_ATOMIC | __GFP_DIRECT_RECLAIM)))
		gfp_mask &= ~__GFP_ATOMIC;

retry_cpuset:
	compaction_retries = 0;
	no_progress_loops = 0;
	compact_priority = DEF_COMPACT_PRIORITY;
	cpuset_mems_cookie = read_mems_allowed_begin();
	alloc_flags = gfp_to_alloc_flags(gfp_mask);
	ac->preferred_zoneref = first_zones_zonelist(ac->zonelist_, ac->high_zoneidx, ac->nodemask);
	if (!ac->preferred_zoneref->zone_)
		goto nopage;
	if (gfp_mask & __GFP_KSWAPD_RECLAIM)
		wake_all_kswapds(order, gfp_mask, ac);
	p = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
	if (p)
		goto got_pg;
	if (can_direct_reclaim && (costly_order || (order > 0 && ac->migratetype != MIGRATE_MOVABLE)) &&
	    !gfp_pfmemalloc_allowed(gfp_mask)) {
		p = __alloc_pages_direct_compact(gfp_mask, order, alloc_flags, ac, INIT_COMPACT_PRIORITY,
						 &compact_result);
		if (p)
			goto got_pg;
		if (costly_order && (gfp_mask & __GFP_NORETRY)) {
			if (compact_result == COMPACT_DEFERRED)
				goto nopage;
			compact_priority = COMPACT_PRIO_ASYNC;
		}
	}
retry:
	if (gfp_mask & __GFP_KSWAPD_RECLAIM)
		wake_all_kswapds(order, gfp_mask, ac);
	reserve_flags = __gfp_pfmemalloc_flags(gfp_mask);
	if (reserve_flags)
		alloc_flags = reserve_flags;
	if (!(alloc_flags & ALLOCF_CPUSET) || reserve_flags) {
		ac->nodemask = nullptr;
		ac->preferred_zoneref = first_zones_zonelist(ac->zonelist_, ac->high_zoneidx, ac->nodemask);
	}
	p = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
	if (p)
		goto got_pg;
	if (!can_direct_reclaim)
		goto nopage;
	if (current->flags & PF_MEMALLOC)
		goto nopage;
	p = __alloc_pages_direct_reclaim(gfp_mask, order, alloc_flags, ac, &did_some_progress);
	if (p)
		goto got_pg;
	p = __alloc_pages_direct_compact(gfp_mask, order, alloc_flags, ac, compact_priority,
					 &compact_result);
	if (p)
		goto got_pg;
	if (gfp_mask & __GFP_NORETRY)
		goto nopage;
	if (costly_order && !(gfp_mask & __GFP_RETRY_MAYFAIL))
		goto nopage;
	if (should_reclaim_retry(gfp_mask, order, ac, alloc_flags, did_some_progress > 0,
				 &no_progress_loops))
		goto retry;
	if (did_some_progress > 0 &&
	    should_compact_retry(ac, static_cast<int>(order), alloc_flags, compact_result,
				 &compact_priority, &compaction_retries))
		goto retry;
	if (check_retry_cpuset(cpuset_mems_cookie, ac))
		goto retry_cpuset;
	p = __alloc_pages_may_oom(gfp_mask, order, ac, &did_some_progress);
	if (p)
		goto got_pg;
	// A victim that has used up the reserves it was given fails rather
	// than loop: its exit frees memory anyway.
	if (tsk_is_oom_victim(current) && (alloc_flags == ALLOCF_OOM_RESERVE || (gfp_mask & __GFP_NOMEMALLOC)))
		goto nopage;
	if (did_some_progress) {
		no_progress_loops = 0;
		goto retry;
	}
nopage:
	if (check_retry_cpuset(cpuset_mems_cookie, ac))
		goto retry_cpuset;
	if (gfp_mask & __GFP_NOFAIL) {
		if (WARN_ON_ONCE(!can_direct_reclaim))
			goto fail;
		WARN_ON_ONCE(current->flags & PF_MEMALLOC);
		WARN_ON_ONCE(order > PAGE_ALLOC_COSTLY_ORDER);
		p = get_page_from_freelist(gfp_mask, order, ALLOCF_ATOMIC_RESERVE | ALLOCF_CPUSET, ac);
		if (!p)
			p = get_page_from_freelist(gfp_mask, order, ALLOCF_ATOMIC_RESERVE, ac);
		if (p)
			goto got_pg;
		goto retry;
	}
fail:
	warn_alloc(gfp_mask, ac->nodemask, "page allocation failure: order:%u", order);
got_pg:
	return p;
}

// Every request the fast path below does not finish.
static noinline page *alloc_pages_walk(gfp_t gfp_mask, unsigned order, int preferred_nid, nodemask_t *nodemask)
{
	if (order >= MAX_ORDER) {
		WARN_ON_ONCE(!(gfp_mask & __GFP_NOWARN));
		return nullptr;
	}
	gfp_mask &= gfp_allowed_mask;
	gfp_t alloc_mask = gfp_mask;
	unsigned alloc_flags = ALLOCF_WMARK_LOW;
	alloc_context ac = {};
	ac.high_zoneidx = gfp_zone(gfp_mask);
	ac.zonelist_ = node_zonelist(preferred_nid, gfp_mask);
	ac.nodemask = nodemask;
	ac.migratetype = gfpflags_to_migratetype(gfp_mask);
	ac.spread_dirty_pages = gfp_mask & __GFP_WRITE;
	ac.preferred_zoneref = first_zones_zonelist(ac.zonelist_, ac.high_zoneidx, ac.nodemask);
	page *p = __get_page_from_freelist(alloc_mask, order, alloc_flags, &ac);
	if (unlikely(!p)) {
		alloc_mask = gfp_mask;
		ac.spread_dirty_pages = false;
		ac.nodemask = nodemask;
		p = __alloc_pages_slowpath(alloc_mask, order, &ac);
	}
	return p;
}

// One more event for a NUMA counter of this CPU's pageset (the fold is
// out of line).
static __always_inline void numa_event(zone *z, per_cpu_pageset *zset, numa_stat_item item)
{
	inc_numa_state_fast(z, zset, item);
}

namespace {
// The rest of the release, out of line with the page to hand back, so that
// the fast path keeps nothing across a call.
noinline page *alloc_page_release_finish(page *p, task_struct *self, int left)
{
	pa_lock_release_finish(self, left);
	return p;
}

// The list was empty: the lock goes, and the whole walk refills it.
noinline page *alloc_page_refill(gfp_t gfp_mask, int preferred_nid, local_irq_lock *l)
{
	pa_lock_release(l);
	return alloc_pages_walk(gfp_mask, 0, preferred_nid, nullptr);
}
} // namespace

// The first step of the zonelist walk for one page on any node, as
// alloc_pages_walk would take it: the first zone of the node's fallback
// list, above its low watermark by the quick order-0 test, served from
// this CPU's list of it. Anything else goes down the whole walk, which
// starts with the same zone: requests for one node only, for cleared
// pages or for pages about to be dirtied, a contended list lock, an empty
// list. Only the page is kept across a call.
// plain: the request has no zone, mobility, node or clearing bits (as
// GFP_KERNEL), so its highest zone and migrate type are constants.
template <bool plain>
static __always_inline page *alloc_page_first_zone_(gfp_t gfp_mask, int preferred_nid)
{
	if (!plain && unlikely(gfp_mask & (__GFP_THISNODE | __GFP_ZERO | __GFP_WRITE)))
		return alloc_pages_walk(gfp_mask, 0, preferred_nid, nullptr);
	// gfp_allowed_mask only takes away reclaim, I/O and file-system
	// permission, which this step never uses.
	zoneref *zr = NODE_DATA(preferred_nid)->node_zonelists[ZONELIST_FALLBACK]._zonerefs;
	zone *z = zr->zone_;
	// Unsigned and word-wide: the index goes into an address below.
	unsigned long zidx = static_cast<unsigned>(zr->zone_idx);
	unsigned long high_zoneidx = static_cast<unsigned>(plain ? gfp_zone(0) : gfp_zone(gfp_mask));
	if (unlikely(!z || zidx > high_zoneidx))
		return alloc_pages_walk(gfp_mask, 0, preferred_nid, nullptr);
	// The zone is the preferred one: its reserve against its own index
	// is always 0, so the mark alone decides.
	long free_pages = stat_read(&z->vm_stat[NR_FREE_PAGES]);
	if (unlikely(free_pages <= static_cast<long>(z->watermark[ALLOCF_WMARK_LOW])))
		return alloc_pages_walk(gfp_mask, 0, preferred_nid, nullptr);
	// gfpflags_to_migratetype, with the switch read only when it matters.
	static_assert(MIGRATE_UNMOVABLE == 0);
	unsigned long migratetype = plain ? 0ul : (gfp_mask & GFP_MOVABLE_MASK) >> GFP_MOVABLE_SHIFT;
	if (!plain && migratetype && unlikely(page_group_by_mobility_disabled))
		migratetype = MIGRATE_UNMOVABLE;

	task_struct *self = current;
	if (unlikely(!pa_lock_take_this_cpu(self)))
		return alloc_pages_walk(gfp_mask, 0, preferred_nid, nullptr);
	unsigned long cpu_off = arch_this_cpu_off();
	per_cpu_pageset *zset = per_cpu_at(z->pageset, cpu_off);
	per_cpu_pages *pcp = &zset->pcp;
	list_head *list = &pcp->lists[migratetype];
	if (unlikely(list->next == list))
		return alloc_page_refill(gfp_mask, preferred_nid, per_cpu_at(&pa_lock, cpu_off));
	page *p = lru_to_page(list->next);
	__list_del_entry(&p->lru);
	pcp->count--;
	// __count_vm_events, indexed by the word-wide zidx as it is.
	this_cpu_add(vm_event_states.event[PGALLOC_DMA32 + zidx], 1);
	// The zone is the preferred one: always a hit.
	if (static_branch_likely(&vm_numa_stat_key)) {
		inc_numa_state_fast(z, zset, NUMA_HIT);
		if (likely(zone_to_nid(z) == this_cpu_read(numa_node)))
			inc_numa_state_fast(z, zset, NUMA_LOCAL);
		else
			inc_numa_state_fast(z, zset, NUMA_OTHER);
	}
	set_page_private(p, 0);
	set_page_count(p, 1);
	p->index = 0;
	if (int left = pa_lock_release_this_cpu(self); unlikely(left))
		return alloc_page_release_finish(p, self, left);
	return p;
}

namespace {
noinline page *alloc_page_first_zone_flagged(gfp_t gfp_mask, int preferred_nid)
{
	return alloc_page_first_zone_<false>(gfp_mask, preferred_nid);
}
} // namespace

// One test of the flags picks the step for plain requests, the common
// case, or the general one.
static __always_inline page *alloc_page_first_zone(gfp_t gfp_mask, int preferred_nid)
{
	if (unlikely(gfp_mask & (__GFP_THISNODE | __GFP_ZERO | __GFP_WRITE | GFP_ZONEMASK | GFP_MOVABLE_MASK)))
		return alloc_page_first_zone_flagged(gfp_mask, preferred_nid);
	return alloc_page_first_zone_<true>(gfp_mask, preferred_nid);
}

page *__alloc_pages_nodemask(gfp_t gfp_mask, unsigned order, int preferred_nid, nodemask_t *nodemask)
{
	if (likely(order == 0 && !nodemask))
		return alloc_page_first_zone(gfp_mask, preferred_nid);
	return alloc_pages_walk(gfp_mask, order, preferred_nid, nodemask);
}

page *alloc_pages_node(int nid, gfp_t gfp, unsigned order)
{
	if (nid == NUMA_NO_NODE)
		nid = numa_node_id();
	return __alloc_pages_nodemask(gfp, order, nid, nullptr);
}

page *alloc_pages(gfp_t gfp, unsigned order)
{
	int nid = this_cpu_read(numa_node);
	if (likely(order == 0))
		return alloc_page_first_zone(gfp, nid);
	return alloc_pages_walk(gfp, order, nid, nullptr);
}

page *alloc_page(gfp_t gfp) { return alloc_page_first_zone(gfp, this_cpu_read(numa_node)); }

unsigned long __get_free_pages(gfp_t gfp_mask, unsigned order)
{
	page *p = alloc_pages_current(gfp_mask & ~__GFP_HIGHMEM, order);
	return p ? reinterpret_cast<unsigned long>(page_address(p)) : 0;
}

unsigned long get_zeroed_page(gfp_t gfp_mask) { return __get_free_pages(gfp_mask | __GFP_ZERO, 0); }

static void *make_alloc_exact(unsigned long addr, unsigned order, size_t size)
{
	if (addr) {
		unsigned long alloc_end = addr + (PAGE_SIZE << order);
		unsigned long used = addr + ALIGN_UP(size, PAGE_SIZE);
		split_page(virt_to_page(reinterpret_cast<void *>(addr)), order);
		for (; used < alloc_end; used += PAGE_SIZE)
			free_page(used);
	}
	return reinterpret_cast<void *>(addr);
}

void *alloc_pages_exact(size_t size, gfp_t gfp_mask)
{
	unsigned order = static_cast<unsigned>(get_order(size));
	return make_alloc_exact(__get_free_pages(gfp_mask, order), order, size);
}

void *alloc_pages_exact_nid(int nid, size_t size, gfp_t gfp_mask)
{
	unsigned order = static_cast<unsigned>(get_order(size));
	page *p = alloc_pages_node(nid, gfp_mask, order);
	if (!p)
		return nullptr;
	return make_alloc_exact(reinterpret_cast<unsigned long>(page_address(p)), order, size);
}

void free_pages_exact(void *virt, size_t size)
{
	unsigned long addr = reinterpret_cast<unsigned long>(virt);
	unsigned long end = addr + ALIGN_UP(size, PAGE_SIZE);
	for (; addr < end; addr += PAGE_SIZE)
		free_page(addr);
}

// --- Page-fragment cache ---

static page *__page_frag_cache_refill(page_frag_cache *nc, gfp_t gfp_mask)
{
	constexpr unsigned frag_order = 3;
	gfp_t gfp = gfp_mask | __GFP_COMP | __GFP_NOWARN | __GFP_NORETRY | __GFP_NOMEMALLOC;
	page *p = alloc_pages_node(NUMA_NO_NODE, gfp, frag_order);
	nc->size = p ? PAGE_SIZE << frag_order : PAGE_SIZE;
	if (!p)
		p = alloc_pages_node(NUMA_NO_NODE, gfp_mask, 0);
	nc->va = p ? page_address(p) : nullptr;
	return p;
}

void __page_frag_cache_drain(page *p, unsigned count)
{
	if (page_ref_sub_return(p, static_cast<int>(count)) == 0)
		free_the_page(p, compound_order(p));
}

void *page_frag_alloc(page_frag_cache *nc, unsigned fragsz, gfp_t gfp_mask)
{
	constexpr unsigned PAGE_FRAG_CACHE_MAX_SIZE = 32768;
	page *p;
	int offset;
	if (!nc->va) {
refill:
		p = __page_frag_cache_refill(nc, gfp_mask);
		if (!p)
			return nullptr;
		page_ref_add(p, PAGE_FRAG_CACHE_MAX_SIZE);
		nc->pfmemalloc = p->index == ~0ul;
		nc->pagecnt_bias = PAGE_FRAG_CACHE_MAX_SIZE + 1;
		nc->offset = nc->size;
	}
	offset = static_cast<int>(nc->offset) - static_cast<int>(fragsz);
	if (offset < 0) {
		// The block is a single page (the large refill failed) and the
		// fragment is larger than it: no block of this size can serve
		// it, and reusing or refilling would compute an offset in front
		// of the block (or, for a reserve page, loop on the same page).
		if (unlikely(fragsz > nc->size))
			return nullptr;
		p = virt_to_page(nc->va);
		if (page_ref_sub_return(p, static_cast<int>(nc->pagecnt_bias)) != 0)
			goto refill;
		if (nc->pfmemalloc) {
			free_the_page(p, compound_order(p));
			goto refill;
		}
		set_page_count(p, PAGE_FRAG_CACHE_MAX_SIZE + 1);
		nc->pagecnt_bias = PAGE_FRAG_CACHE_MAX_SIZE + 1;
		offset = static_cast<int>(nc->size) - static_cast<int>(fragsz);
	}
	nc->pagecnt_bias--;
	nc->offset = static_cast<u16>(offset);
	return static_cast<char *>(nc->va) + offset;
}

void page_frag_free(void *addr)
{
	page *p = compound_head(virt_to_page(addr));
	if (put_page_testzero(p))
		free_the_page(p, compound_order(p));
}

int get_user_pages_fast(unsigned long start, int nr_pages, int write, page **pages)
{
	(void)start;
	(void)write;
	(void)pages;
	if (nr_pages < 1)
		return 0;
	return -14; // no user mappings exist
}
