// A resizable hash table with host threads as CPUs: readers look up a fixed
// set of keys that are never removed while writers insert and remove other
// keys and a resizer runs the resize work, so the table grows and shrinks
// under the readers. No stable key may ever be missed, and every writer's
// view of its own keys stays exact.
#include "../../kernel/tests/lock_test_tasks.h"

#include <korva/ktest.h>
#include <korva/rhashtable.h>
#include <korva/slab.h>

#include "test_prng.h"

namespace {

constexpr unsigned NCPU = 4; // 0: resizer, 1: reader, 2-3: writers
constexpr unsigned STABLE = 256;
constexpr unsigned PER_WRITER = 1024;

struct item {
	u32 key;
	rhash_head node;
	bool in_table; // touched by its writer only
};

struct world {
	task_struct tasks[NCPU];
	rhashtable ht;
	item stable[STABLE];
	item churn[2][PER_WRITER];
	int writers_done;
	int missed;
	int writer_errors;
	unsigned lookups;
};

void run(unsigned int cpu, void *p)
{
	auto *w = static_cast<world *>(p);
	this_cpu_write(current_task, &w->tasks[cpu]);
	if (cpu == 0) {
		while (__atomic_load_n(&w->writers_done, __ATOMIC_ACQUIRE) < 2)
			host_run_queued_work();
		host_run_queued_work();
	} else if (cpu == 1) {
		while (__atomic_load_n(&w->writers_done, __ATOMIC_ACQUIRE) < 2) {
			for (unsigned i = 0; i < STABLE; i++) {
				if (rhashtable_lookup_fast(&w->ht, &w->stable[i].key) != &w->stable[i])
					w->missed++;
				w->lookups++;
			}
		}
	} else {
		unsigned me = cpu - 2;
		test_prng rng(cpu);
		item *mine = w->churn[me];
		for (int round = 0; round < 6; round++) {
			// Fill, then empty: the table must grow and shrink.
			for (unsigned i = 0; i < PER_WRITER; i++) {
				if (rhashtable_lookup_insert_fast(&w->ht, &mine[i].node) != 0)
					w->writer_errors++;
				if (rng.below(8) == 0 &&
				    rhashtable_lookup_fast(&w->ht, &mine[i].key) != &mine[i])
					w->writer_errors++;
			}
			for (unsigned i = 0; i < PER_WRITER; i++)
				if (rhashtable_remove_fast(&w->ht, &mine[i].node) != 0)
					w->writer_errors++;
			// Removed objects are reused only after the readers are done.
			synchronize_rcu();
		}
		__atomic_add_fetch(&w->writers_done, 1, __ATOMIC_RELEASE);
	}
}

} // namespace

KTEST(rhashtable_tsan, lookups_survive_concurrent_resizes)
{
	static world w;
	for (auto &t : w.tasks)
		lock_test_task_init(&t, "rht", 120);
	rhashtable_params p{};
	p.key_len = sizeof(u32);
	p.key_offset = offsetof(item, key);
	p.head_offset = offsetof(item, node);
	p.automatic_shrinking = true;
	KASSERT_EQ(rhashtable_init(&w.ht, &p), 0);
	for (unsigned i = 0; i < STABLE; i++) {
		w.stable[i].key = i;
		KEXPECT_EQ(rhashtable_insert_fast(&w.ht, &w.stable[i].node), 0);
	}
	for (unsigned me = 0; me < 2; me++)
		for (unsigned i = 0; i < PER_WRITER; i++)
			w.churn[me][i].key = 0x10000 * (me + 1) + i;
	host_percpu_setup(NCPU);
	host_run_cpus(NCPU, run, &w);
	KEXPECT_EQ(w.missed, 0);
	KEXPECT_EQ(w.writer_errors, 0);
	KEXPECT_GT(w.lookups, 0u);
	KEXPECT_EQ(atomic_read(&w.ht.nelems), static_cast<int>(STABLE));
	KEXPECT_LE(w.ht.tbl->size, 1024u); // shrunk back after the churn
	rhashtable_destroy(&w.ht);
}
