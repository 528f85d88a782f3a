// B+trees against a bitmap model; splits, predecessors, merging.
#include <korva/btree.h>
#include <korva/errno.h>
#include <korva/ktest.h>
#include <korva/string.h>
#include "test_prng.h"

namespace {
constexpr int KEYS = 600;
bool present[KEYS];
int vals[KEYS];
size_t visited;
void count_visit(void *elem, unsigned long, u64 key, size_t)
{
	if (elem == &vals[key])
		visited++;
}
} // namespace

KTEST(btree, random_against_model)
{
	btree_head h;
	KASSERT_EQ(btree_init(&h), 0);
	memset(present, 0, sizeof(present));
	test_prng rng(9);
	for (int step = 0; step < 1500 * TEST_SCALE; step++) {
		unsigned long k = rng.below(KEYS);
		if (rng.below(2)) {
			if (!present[k]) {
				KASSERT_EQ(btree_insert(&h, &btree_geo64, &k, &vals[k], GFP_KERNEL), 0);
				present[k] = true;
			}
		} else {
			KASSERT_EQ(btree_remove(&h, &btree_geo64, &k), present[k] ? static_cast<void *>(&vals[k]) : nullptr);
			present[k] = false;
		}
		if (step % 50 == 0) {
			size_t live = 0;
			for (unsigned long i = 0; i < KEYS; i++) {
				unsigned long key = i;
				KASSERT_EQ(btree_lookup(&h, &btree_geo64, &key), present[i] ? static_cast<void *>(&vals[i]) : nullptr);
				live += present[i];
			}
			// Descending walk with get_prev visits exactly the live keys.
			unsigned long key;
			size_t walked = 0;
			unsigned long prev_key = KEYS;
			for (void *v = btree_last(&h, &btree_geo64, &key); v; v = btree_get_prev(&h, &btree_geo64, &key)) {
				KASSERT_LT(key, prev_key);
				KASSERT_TRUE(present[key]);
				prev_key = key;
				walked++;
			}
			KASSERT_EQ(walked, live);
			visited = 0;
			KASSERT_EQ(btree_visitor(&h, &btree_geo64, 0, visitor64, reinterpret_cast<void *>(count_visit)), live);
			KASSERT_EQ(visited, live);
		}
	}
	for (unsigned long k = 0; k < KEYS; k++)
		btree_remove(&h, &btree_geo64, &k);
	KEXPECT_EQ(h.height, 0);
	KEXPECT_EQ(h.node, nullptr);
	btree_destroy(&h);
}

KTEST(btree, edges)
{
	btree_head h, v;
	KASSERT_EQ(btree_init(&h), 0);
	KASSERT_EQ(btree_init(&v), 0);
	for (unsigned long k = 1; k <= 9; k++) {
		KASSERT_EQ(btree_insert(&h, &btree_geo64, &k, &vals[k], GFP_KERNEL), 0);
		KEXPECT_EQ(h.height, k < 9 ? 1 : 2); // the ninth insertion splits the root leaf
	}
	unsigned long k = 1;
	KEXPECT_EQ(btree_get_prev(&h, &btree_geo64, &k), nullptr);
	KEXPECT_EQ(k, 1ul);
	k = 100;
	KEXPECT_EQ(btree_get_prev(&h, &btree_geo64, &k), static_cast<void *>(&vals[9]));
	KEXPECT_EQ(k, 9ul);
	k = 77;
	KEXPECT_EQ(btree_update(&h, &btree_geo64, &k, &vals[0]), -ENOENT);
	k = 3;
	KEXPECT_EQ(btree_update(&h, &btree_geo64, &k, &vals[0]), 0);
	KEXPECT_EQ(btree_lookup(&h, &btree_geo64, &k), static_cast<void *>(&vals[0]));
	KEXPECT_EQ(btree_visitor(&h, &btree_geo64, 0, visitor64, nullptr), 9u);

	// Merge into an empty target hands the whole tree over.
	KEXPECT_EQ(btree_merge(&v, &h, &btree_geo64, GFP_KERNEL), 0);
	KEXPECT_EQ(v.height, 2);
	KEXPECT_EQ(h.node, nullptr);
	unsigned long kk = 20;
	btree_insert(&h, &btree_geo64, &kk, &vals[20], GFP_KERNEL);
	KEXPECT_EQ(btree_merge(&v, &h, &btree_geo64, GFP_KERNEL), 0);
	KEXPECT_EQ(btree_visitor(&v, &btree_geo64, 0, visitor64, nullptr), 10u);
	KEXPECT_EQ(h.height, 0);

	// 128-bit keys order by their first long.
	btree_head w;
	KASSERT_EQ(btree_init(&w), 0);
	for (unsigned long i = 0; i < 20; i++) {
		unsigned long key[2] = {i % 3, i};
		KASSERT_EQ(btree_insert(&w, &btree_geo128, key, &vals[i], GFP_KERNEL), 0);
	}
	unsigned long last[2];
	KEXPECT_EQ(btree_last(&w, &btree_geo128, last), static_cast<void *>(&vals[17]));
	KEXPECT_EQ(btree_grim_visitor(&w, &btree_geo128, 0, visitor128, nullptr), 20u);
	KEXPECT_EQ(w.node, nullptr);
	btree_destroy(&w);
	btree_grim_visitor(&v, &btree_geo64, 0, visitor64, nullptr);
	btree_destroy(&v);
	btree_destroy(&h);
}
