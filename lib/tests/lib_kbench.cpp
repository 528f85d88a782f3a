// Benchmarks of resizable hash tables (lookup, and insert with its removal,
// at growing sizes) and of the per-CPU counter add.
#include <korva/kbench.h>
#include <korva/percpu_counter.h>
#include <korva/rhashtable.h>
#include <korva/slab.h>

namespace {

struct bench_item {
	u32 key;
	rhash_head node;
};

struct bench_table {
	rhashtable ht;
	bench_item *items;
	bench_item extra;
	unsigned n;
	bool ready;
};

// Built on first use and kept, so that the runner's difference of two
// calls measures the operations alone.
bench_table *table_of(bench_table *t, unsigned n)
{
	if (t->ready)
		return t;
	rhashtable_params p{};
	p.key_len = sizeof(u32);
	p.key_offset = offsetof(bench_item, key);
	p.head_offset = offsetof(bench_item, node);
	if (rhashtable_init(&t->ht, &p))
		return nullptr;
	t->items = static_cast<bench_item *>(kcalloc(n, sizeof(bench_item), GFP_KERNEL));
	if (!t->items)
		return nullptr;
	for (unsigned i = 0; i < n; i++) {
		t->items[i].key = i * 2654435761u;
		rhashtable_insert_fast(&t->ht, &t->items[i].node);
		if (i % 256 == 0)
			flush_work(&t->ht.run_work);
	}
	// A pass that finds a table chained behind the new one queues itself
	// again: measure only once the table is settled.
	while (flush_work(&t->ht.run_work))
		;
	t->extra.key = 0xffffffffu;
	t->n = n;
	t->ready = true;
	return t;
}

void lookups(bench_table *t, unsigned n, unsigned long ops)
{
	t = table_of(t, n);
	if (!t)
		return;
	unsigned i = 0;
	for (unsigned long k = 0; k < ops; k++) {
		void *obj = rhashtable_lookup_fast(&t->ht, &t->items[i].key);
		asm volatile("" : : "r"(obj) : "memory");
		if (++i == n)
			i = 0;
	}
}

void insert_removes(bench_table *t, unsigned n, unsigned long ops)
{
	t = table_of(t, n);
	if (!t)
		return;
	for (unsigned long k = 0; k < ops; k++) {
		rhashtable_insert_fast(&t->ht, &t->extra.node);
		rhashtable_remove_fast(&t->ht, &t->extra.node);
	}
}

bench_table t1k, t10k, t100k;
percpu_counter bench_counter;
bool counter_ready;

} // namespace

KBENCH_GOAL(rht_lookup_1k, 160) { lookups(&t1k, 1000, ops); }
KBENCH_GOAL(rht_lookup_10k, 160) { lookups(&t10k, 10000, ops); }
KBENCH_GOAL(rht_lookup_100k, 160) { lookups(&t100k, 100000, ops); }
KBENCH_GOAL(rht_insert_remove_1k, 600) { insert_removes(&t1k, 1000, ops); }
KBENCH_GOAL(rht_insert_remove_10k, 600) { insert_removes(&t10k, 10000, ops); }
KBENCH_GOAL(rht_insert_remove_100k, 600) { insert_removes(&t100k, 100000, ops); }

KBENCH_GOAL(percpu_counter_add, 15)
{
	if (!counter_ready) {
		if (percpu_counter_init(&bench_counter, 0, GFP_KERNEL))
			return;
		counter_ready = true;
	}
	for (unsigned long k = 0; k < ops; k++)
		percpu_counter_add(&bench_counter, 1);
}
