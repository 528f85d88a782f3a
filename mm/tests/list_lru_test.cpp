// List LRUs: add/delete bookkeeping, the walk's budget and callback
// results, and the per-cgroup lists (shrinker bit, growth, draining).
#include <korva/gfp.h>
#include <korva/ktest.h>
#include <korva/list_lru.h>
#include <korva/memcontrol.h>
#include <korva/mm_types.h>
#include <korva/mmzone.h>
#include <korva/shrinker.h>
#include <korva/slab.h>
#include <korva/string.h>

namespace {
struct obj {
	int id;
	list_head lru;
};

// Objects in one page of their own, so a cgroup can be charged for them.
struct obj_page {
	page *pg;
	obj *objs;
	explicit obj_page(int n)
	{
		pg = alloc_page(GFP_KERNEL | __GFP_ZERO);
		objs = static_cast<obj *>(page_address(pg));
		for (int i = 0; i < n; i++) {
			objs[i].id = i;
			INIT_LIST_HEAD(&objs[i].lru);
		}
	}
	~obj_page()
	{
		pg->mem_cgroup = nullptr;
		__free_page(pg);
	}
	int nid() const { return page_to_nid(pg); }
};

struct walk_log {
	lru_status answer;
	int calls;
	int ids[16];
};

lru_status log_cb(list_head *item, list_lru_one *list, spinlock_t *, void *arg)
{
	auto *w = static_cast<walk_log *>(arg);
	obj *o = container_of(item, obj, lru);
	if (w->calls < 16)
		w->ids[w->calls] = o->id;
	w->calls++;
	if (w->answer == LRU_REMOVED || w->answer == LRU_REMOVED_RETRY)
		list_lru_isolate(list, item);
	return w->answer;
}

int list_ids(list_lru *lru, int nid, int *out)
{
	int n = 0;
	list_head *pos;
	list_for_each(pos, &lru->node[nid].lru.list)
		out[n++] = container_of(pos, obj, lru)->id;
	return n;
}
} // namespace

KTEST(list_lru, add_del_and_counts)
{
	list_lru lru;
	KASSERT_EQ(list_lru_init(&lru), 0);
	obj_page op(4);
	int nid = op.nid();
	KEXPECT_TRUE(list_lru_add(&lru, &op.objs[0].lru));
	KEXPECT_FALSE(list_lru_add(&lru, &op.objs[0].lru));
	KEXPECT_TRUE(list_lru_add(&lru, &op.objs[1].lru));
	KEXPECT_EQ(list_lru_count_node(&lru, nid), 2ul);
	KEXPECT_EQ(list_lru_count_one(&lru, nid, nullptr), 2ul);
	KEXPECT_FALSE(list_lru_del(&lru, &op.objs[2].lru));
	KEXPECT_TRUE(list_lru_del(&lru, &op.objs[0].lru));
	KEXPECT_FALSE(list_lru_del(&lru, &op.objs[0].lru));
	KEXPECT_TRUE(list_empty(&op.objs[0].lru));
	KEXPECT_EQ(list_lru_count_node(&lru, nid), 1ul);
	list_lru_del(&lru, &op.objs[1].lru);
	list_lru_destroy(&lru);
	list_lru_destroy(&lru); // twice is harmless
	KEXPECT_TRUE(lru.node == nullptr);
}

KTEST(list_lru, walk_budget_and_results)
{
	struct {
		lru_status answer;
		unsigned long budget;
		int calls;            // callbacks made
		unsigned long removed; // walk result
		int order[10];        // list afterwards (-1: stop)
	} cases[] = {
		{LRU_ROTATE, 0, 0, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
		{LRU_ROTATE, 5, 5, 0, {5, 6, 7, 8, 9, 0, 1, 2, 3, 4}},
		{LRU_SKIP, 20, 10, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
		{LRU_REMOVED, 4, 4, 4, {4, 5, 6, 7, 8, 9, -1}},
		{LRU_REMOVED_RETRY, 3, 3, 3, {3, 4, 5, 6, 7, 8, 9, -1}},
		// Retrying restarts at the head but uses budget: it ends.
		{LRU_RETRY, 7, 7, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
	};
	for (auto &c : cases) {
		list_lru lru;
		KASSERT_EQ(list_lru_init(&lru), 0);
		obj_page op(10);
		int nid = op.nid();
		for (int i = 0; i < 10; i++)
			list_lru_add(&lru, &op.objs[i].lru);
		walk_log w = {c.answer, 0, {}};
		unsigned long budget = c.budget;
		unsigned long removed = list_lru_walk_one(&lru, nid, nullptr, log_cb, &w, &budget);
		KEXPECT_EQ(w.calls, c.calls);
		KEXPECT_EQ(removed, c.removed);
		KEXPECT_EQ(budget, c.budget - static_cast<unsigned long>(c.calls));
		KEXPECT_EQ(list_lru_count_node(&lru, nid), 10 - c.removed);
		int ids[10];
		int n = list_ids(&lru, nid, ids);
		KEXPECT_EQ(static_cast<unsigned long>(n), 10 - c.removed);
		for (int i = 0; i < n; i++)
			KEXPECT_EQ(ids[i], c.order[i]);
		for (int i = 0; i < 10; i++)
			list_lru_del(&lru, &op.objs[i].lru);
		list_lru_destroy(&lru);
	}
}

KTEST(list_lru, cgroup_lists_shrinker_bit_growth_and_drain)
{
	shrinker sh = {3};
	list_lru lru;
	KASSERT_EQ(list_lru_init_memcg(&lru, &sh), 0);
	KEXPECT_EQ(lru.shrinker_id, 3);
	// The controller grows the arrays to two cache ids.
	KASSERT_EQ(memcg_update_all_list_lrus(2), 0);
	memcg_nr_cache_ids = 2;
	memcg_kmem_on = true;

	mem_cgroup src = {}, dst = {};
	src.kmemcg_id = 0;
	dst.kmemcg_id = 1;
	obj_page charged(3), plain(1);
	charged.pg->mem_cgroup = &src;
	int nid = charged.nid();

	KEXPECT_TRUE(list_lru_add(&lru, &charged.objs[0].lru));
	KEXPECT_EQ(src.shrinker_map[nid], 1ul << 3);
	// Only the first item of an empty list sets the bit.
	src.shrinker_map[nid] = 0;
	list_lru_add(&lru, &charged.objs[1].lru);
	list_lru_add(&lru, &charged.objs[2].lru);
	KEXPECT_EQ(src.shrinker_map[nid], 0ul);
	list_lru_add(&lru, &plain.objs[0].lru);
	KEXPECT_EQ(list_lru_count_one(&lru, nid, &src), 3ul);
	KEXPECT_EQ(list_lru_count_one(&lru, nid, nullptr), 1ul);
	KEXPECT_EQ(list_lru_count_node(&lru, plain.nid()), nid == plain.nid() ? 4ul : 1ul);

	memcg_drain_all_list_lrus(0, &dst);
	KEXPECT_EQ(list_lru_count_one(&lru, nid, &src), 0ul);
	KEXPECT_TRUE(list_empty(&lru.node[nid].memcg_lrus->lru[0]->list));
	KEXPECT_EQ(list_lru_count_one(&lru, nid, &dst), 3ul);
	KEXPECT_EQ(dst.shrinker_map[nid], 1ul << 3);

	// A node walk covers the node's own list and every cgroup list.
	walk_log w = {LRU_REMOVED, 0, {}};
	unsigned long budget = 100;
	KEXPECT_EQ(list_lru_walk_node(&lru, nid, log_cb, &w, &budget), nid == plain.nid() ? 4ul : 3ul);
	KEXPECT_EQ(list_lru_count_node(&lru, nid), 0ul);

	if (nid != plain.nid())
		list_lru_del(&lru, &plain.objs[0].lru);
	list_lru_destroy(&lru);
	memcg_kmem_on = false;
	memcg_nr_cache_ids = 0;
}
