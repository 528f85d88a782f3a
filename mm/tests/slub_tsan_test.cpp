// The slab fast paths with host threads as CPUs: objects are allocated on
// one CPU and freed on another, and between the transaction-id read and the
// compare-and-exchange of a fast path another task "preempts" the CPU and
// allocates and frees there. Every object carries an owner mark that is
// claimed on allocation: no object may ever be handed out twice.
#include "../../kernel/tests/lock_test_tasks.h"
#include <korva/ktest.h>
#include <korva/smp.h>
#include <korva/string.h>
#include "../host_memory.h"
#include "../slab.h"

namespace {
constexpr unsigned NCPUS = 4;
constexpr unsigned ROUNDS = 20000;
constexpr unsigned HELD = 64;
constexpr unsigned OBJ = 64;

struct obj_tag {
	unsigned long owner; // 0 free, else 1 + CPU; claimed atomically
	unsigned long seq;
};

kmem_cache *cache;
unsigned long double_handouts;
unsigned long corrupt_frees;

// Hand-off slots: one per pair of CPUs, so that frees happen remotely.
void *mailbox[NCPUS][HELD];

thread_local bool in_window;
thread_local unsigned long window_count;
thread_local void *stash;

void claim(void *p, unsigned cpu, unsigned long seq)
{
	auto *t = static_cast<obj_tag *>(p);
	unsigned long expected = 0;
	if (!__atomic_compare_exchange_n(&t->owner, &expected, cpu + 1, false, __ATOMIC_ACQ_REL,
					 __ATOMIC_RELAXED))
		__atomic_fetch_add(&double_handouts, 1, __ATOMIC_RELAXED);
	t->seq = seq;
}

void release(void *p, unsigned long seq)
{
	auto *t = static_cast<obj_tag *>(p);
	if (t->seq != seq)
		__atomic_fetch_add(&corrupt_frees, 1, __ATOMIC_RELAXED);
	__atomic_store_n(&t->owner, 0ul, __ATOMIC_RELEASE);
}

// A task that takes the CPU inside the window allocates two objects and
// gives back the first: the CPU's freelist starts with the same object
// again, but its successor is now held by the task. Only the transaction id
// tells the interrupted fast path that its successor is stale.
void preempting_task(kmem_cache *s)
{
	if (s != cache || in_window || (++window_count % 3))
		return;
	in_window = true;
	void *a = kmem_cache_alloc(s, GFP_KERNEL);
	void *b = kmem_cache_alloc(s, GFP_KERNEL);
	if (a) {
		claim(a, 99, 1);
		release(a, 1);
		kmem_cache_free(s, a);
	}
	if (stash) {
		release(stash, 2);
		kmem_cache_free(s, stash);
		stash = nullptr;
	}
	if (b) {
		claim(b, 99, 2);
		stash = b;
	}
	in_window = false;
}

u32 next_rand(u64 *s)
{
	*s ^= *s << 13;
	*s ^= *s >> 7;
	*s ^= *s << 17;
	return static_cast<u32>(*s >> 16);
}

// The page-list and zone locks under the slabs sleep and know their owner.
task_struct cpu_tasks[NCPUS];

void cpu_work(unsigned cpu, void *)
{
	cpu_thread_task as(&cpu_tasks[cpu], "cpu");
	void *held[HELD] = {};
	unsigned long seqs[HELD] = {};
	u64 rnd = 0x9e3779b97f4a7c15ull * (cpu + 1);
	for (unsigned r = 0; r < ROUNDS; r++) {
		unsigned i = next_rand(&rnd) % HELD;
		if (held[i]) {
			// Either free here, or pass the object to the next CPU's
			// mailbox to be freed there.
			if (next_rand(&rnd) & 1) {
				release(held[i], seqs[i]);
				kmem_cache_free(cache, held[i]);
			} else {
				release(held[i], seqs[i]);
				void *old = __atomic_exchange_n(&mailbox[(cpu + 1) % NCPUS][i], held[i],
								__ATOMIC_ACQ_REL);
				if (old)
					kmem_cache_free(cache, old);
			}
			held[i] = nullptr;
		} else {
			void *from = __atomic_exchange_n(&mailbox[cpu][i], static_cast<void *>(nullptr),
							 __ATOMIC_ACQ_REL);
			if (from)
				kmem_cache_free(cache, from);
			void *p = kmem_cache_alloc(cache, GFP_KERNEL);
			if (!p)
				continue;
			seqs[i] = (static_cast<unsigned long>(cpu) << 32) | r;
			claim(p, cpu, seqs[i]);
			held[i] = p;
		}
	}
	for (unsigned i = 0; i < HELD; i++) {
		if (held[i]) {
			release(held[i], seqs[i]);
			kmem_cache_free(cache, held[i]);
		}
	}
	in_window = true;
	if (stash) {
		release(stash, 2);
		kmem_cache_free(cache, stash);
		stash = nullptr;
	}
	in_window = false;
}

void boot_cpus(unsigned ncpus)
{
	host_cpus_online(ncpus);
	static const host_mem_range ram[] = {{0x100000, 0x100000 + (64ul << 20), 0}};
	host_mm_boot(ram, 1, nullptr);
}
} // namespace

KTEST(slub_tsan, no_object_is_handed_out_twice)
{
	boot_cpus(NCPUS);
	// The constructor clears the mark once per object; from then on only
	// claim and release touch it (the free link lies after the object).
	cache = kmem_cache_create("slub_tsan", OBJ, 0, SLAB_NO_LEAK_TRACE,
				  [](void *p) { memset(p, 0, sizeof(obj_tag)); });
	KASSERT_TRUE(cache != nullptr);
	slub_fastpath_window_hook = preempting_task;
	host_run_cpus(NCPUS, cpu_work, nullptr);
	slub_fastpath_window_hook = nullptr;
	for (auto &row : mailbox)
		for (auto &slot : row)
			if (slot) {
				kmem_cache_free(cache, slot);
				slot = nullptr;
			}
	KEXPECT_EQ(double_handouts, 0ul);
	KEXPECT_EQ(corrupt_frees, 0ul);
	// Every object came back: every slab is empty and the cache shuts down.
	for (unsigned cpu = 0; cpu < NCPUS; cpu++) {
		host_set_this_cpu(cpu);
		flush_all(cache);
	}
	host_set_this_cpu(0);
	unsigned long live = 0;
	kmem_cache_node *n = cache->node[0];
	page *pg;
	list_for_each_entry(pg, &n->partial, &page::slab_list)
		live += pg->inuse;
	KEXPECT_EQ(live, 0ul);
}
