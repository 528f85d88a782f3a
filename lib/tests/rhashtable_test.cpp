// Resizable hash tables: sizing rules, growth and shrinking through the
// worker, the object cap, randomized operations against a model across
// forced resizes, walks that overlap a resize, list tables and destruction
// with a future table attached.
#include <korva/errno.h>
#include <korva/ktest.h>
#include <korva/rhashtable.h>
#include <korva/slab.h>

#include "test_prng.h"

namespace {

struct item {
	u32 key;
	u32 value;
	rhash_head node;
	bool in_table;
};

rhashtable_params item_params()
{
	rhashtable_params p{};
	p.key_len = sizeof(u32);
	p.key_offset = offsetof(item, key);
	p.head_offset = offsetof(item, node);
	return p;
}

item *make_items(unsigned n)
{
	auto *items = static_cast<item *>(kcalloc(n, sizeof(item), GFP_KERNEL));
	for (unsigned i = 0; i < n; i++)
		items[i].key = i;
	return items;
}

// Waits until the resizes queued for ht have run, including those a resize
// queues again (the host runs them here).
void run_resize(rhashtable *ht)
{
	while (flush_work(&ht->run_work))
		;
}

// Owns the resize work item's pending bit, so that nothing queues the resize
// while a case looks at a table between resizes. Released before the table
// is destroyed: cancelling waits for an item whose pending bit is owned.
void hold_resize(rhashtable *ht) { set_bit(0, work_data_bits(&ht->run_work)); }
void release_resize(rhashtable *ht) { clear_bit(0, work_data_bits(&ht->run_work)); }

} // namespace

KTEST(rhashtable, init_rules)
{
	rhashtable ht;
	rhashtable_params p{};
	KEXPECT_EQ(rhashtable_init(&ht, &p), -EINVAL);
	p.obj_hashfn = [](const void *, u32, u32) -> u32 { return 0; };
	KEXPECT_EQ(rhashtable_init(&ht, &p), -EINVAL); // no compare function

	static const struct {
		u16 nelem_hint, min_size;
		unsigned max_size;
		unsigned size, max_elems, final_max;
	} cases[] = {
		{0, 0, 0, 64, 1u << 31, 0},   {0, 3, 0, 64, 1u << 31, 0},
		{100, 0, 0, 256, 1u << 31, 0}, {0, 0, 1000, 64, 1024, 512},
		{0, 200, 0, 256, 1u << 31, 0},
	};
	for (const auto &c : cases) {
		rhashtable_params q = item_params();
		q.nelem_hint = c.nelem_hint;
		q.min_size = c.min_size;
		q.max_size = c.max_size;
		KASSERT_EQ(rhashtable_init(&ht, &q), 0);
		KEXPECT_EQ(ht.tbl->size, c.size);
		KEXPECT_EQ(ht.max_elems, c.max_elems);
		KEXPECT_EQ(ht.p.max_size, c.final_max);
		KEXPECT_EQ(ht.key_len, 1u); // a 4-byte key hashes as one word
		rhashtable_destroy(&ht);
	}
}

KTEST(rhashtable, grows_and_shrinks_through_the_worker)
{
	rhashtable ht;
	rhashtable_params p = item_params();
	p.automatic_shrinking = true;
	KASSERT_EQ(rhashtable_init(&ht, &p), 0);
	item *items = make_items(128);
	for (unsigned i = 0; i < 48; i++)
		KEXPECT_EQ(rhashtable_insert_fast(&ht, &items[i].node), 0);
	KEXPECT_FALSE(work_pending(&ht.run_work));
	run_resize(&ht);
	KEXPECT_EQ(ht.tbl->size, 64u);
	KEXPECT_EQ(rhashtable_insert_fast(&ht, &items[48].node), 0); // 49 > 48: above 75%
	run_resize(&ht);
	KEXPECT_EQ(ht.tbl->size, 128u);
	KEXPECT_FALSE(work_pending(&ht.run_work));
	for (unsigned i = 0; i < 49; i++)
		KEXPECT_EQ(rhashtable_lookup_fast(&ht, &items[i].key), &items[i]);

	// Down to 38 in 128 buckets is not below 30% (38.4 rounds to 38).
	for (unsigned i = 48; i >= 38; i--)
		KEXPECT_EQ(rhashtable_remove_fast(&ht, &items[i].node), 0);
	KEXPECT_FALSE(work_pending(&ht.run_work));
	KEXPECT_EQ(ht.tbl->size, 128u);
	KEXPECT_EQ(rhashtable_remove_fast(&ht, &items[37].node), 0); // 37 < 38
	run_resize(&ht);
	KEXPECT_EQ(ht.tbl->size, 64u); // 37 * 3 / 2 = 55, rounded up
	for (unsigned i = 0; i < 37; i++)
		KEXPECT_EQ(rhashtable_lookup_fast(&ht, &items[i].key), &items[i]);
	KEXPECT_EQ(rhashtable_lookup_fast(&ht, &items[37].key), nullptr);
	KEXPECT_EQ(rhashtable_remove_fast(&ht, &items[37].node), -ENOENT);
	rhashtable_destroy(&ht);
	kfree(items);
}

KTEST(rhashtable, object_cap_and_duplicates)
{
	rhashtable ht;
	rhashtable_params p = item_params();
	p.max_size = 1000; // 512 buckets, 1024 objects
	KASSERT_EQ(rhashtable_init(&ht, &p), 0);
	item *items = make_items(1025);
	int errors = 0;
	for (unsigned i = 0; i < 1024; i++) {
		errors += rhashtable_lookup_insert_fast(&ht, &items[i].node) != 0;
		if (i % 16 == 0)
			run_resize(&ht);
	}
	run_resize(&ht);
	KEXPECT_EQ(errors, 0);
	KEXPECT_EQ(ht.tbl->size, 512u);
	KEXPECT_EQ(atomic_read(&ht.nelems), 1024);
	KEXPECT_EQ(rhashtable_lookup_insert_fast(&ht, &items[1024].node), -E2BIG);
	item dup = items[5];
	KEXPECT_EQ(rhashtable_lookup_insert_fast(&ht, &dup.node), -EEXIST);
	KEXPECT_EQ(__rhashtable_insert_fast(&ht, &dup.key, &dup.node), &items[5]);
	rhashtable_destroy(&ht);
	kfree(items);
}

// Random inserts, removals and lookups checked against a presence array,
// with the worker run at random moments and bursts that force growth and
// shrinking.
KTEST(rhashtable, random_operations_match_a_model)
{
	constexpr unsigned NKEYS = 2048;
	rhashtable ht;
	rhashtable_params p = item_params();
	p.automatic_shrinking = true;
	p.min_size = 16;
	KASSERT_EQ(rhashtable_init(&ht, &p), 0);
	item *items = make_items(NKEYS);
	test_prng rng(15);
	unsigned present = 0, max_size = 0, resizes = 0;
	unsigned last_size = ht.tbl->size;
	int mismatches = 0;
	for (int round = 0; round < 20000 * TEST_SCALE; round++) {
		// Phases bias towards filling or emptying, so both resizes happen.
		bool filling = (round / 3000) % 2 == 0;
		item *it = &items[rng.below(NKEYS)];
		unsigned op = static_cast<unsigned>(rng.below(10));
		if (op < 4 || (filling && op < 7)) {
			int err = rhashtable_lookup_insert_fast(&ht, &it->node);
			if (err != (it->in_table ? -EEXIST : 0))
				mismatches++;
			if (!err) {
				it->in_table = true;
				present++;
			}
		} else if (op < 8) {
			int err = rhashtable_remove_fast(&ht, &it->node);
			if (err != (it->in_table ? 0 : -ENOENT))
				mismatches++;
			if (!err) {
				it->in_table = false;
				present--;
			}
		} else {
			void *found = rhashtable_lookup_fast(&ht, &it->key);
			if (found != (it->in_table ? it : nullptr))
				mismatches++;
		}
		if (rng.below(64) == 0)
			run_resize(&ht);
		if (ht.tbl->size != last_size) {
			resizes++;
			last_size = ht.tbl->size;
			max_size = kstd::max(max_size, last_size);
		}
		if (static_cast<unsigned>(atomic_read(&ht.nelems)) != present)
			mismatches++;
	}
	run_resize(&ht);
	KEXPECT_EQ(mismatches, 0);
	KEXPECT_GE(resizes, 4u);
	KEXPECT_GE(max_size, 1024u);
	for (unsigned k = 0; k < NKEYS; k++)
		if (rhashtable_lookup_fast(&ht, &k) != (items[k].in_table ? &items[k] : nullptr))
			mismatches++;
	KEXPECT_EQ(mismatches, 0);
	rhashtable_destroy(&ht);
	kfree(items);
}

KTEST(rhashtable, walk_overlapping_a_resize_restarts)
{
	rhashtable ht;
	rhashtable_params p = item_params();
	KASSERT_EQ(rhashtable_init(&ht, &p), 0);
	item *items = make_items(200);
	for (unsigned i = 0; i < 40; i++)
		KEXPECT_EQ(rhashtable_insert_fast(&ht, &items[i].node), 0);
	rhashtable_iter iter;
	bool seen[200] = {};
	rhashtable_walk_enter(&ht, &iter);
	KEXPECT_EQ(rhashtable_walk_start_check(&iter), 0);
	for (int i = 0; i < 10; i++) {
		auto *it = static_cast<item *>(rhashtable_walk_next(&iter));
		KASSERT_TRUE(it && !IS_ERR(it));
		seen[it->key] = true;
	}
	KEXPECT_EQ(rhashtable_walk_peek(&iter), rhashtable_walk_peek(&iter));
	rhashtable_walk_stop(&iter);
	// Grow while the walk is paused.
	for (unsigned i = 40; i < 120; i++) {
		KEXPECT_EQ(rhashtable_insert_fast(&ht, &items[i].node), 0);
		run_resize(&ht);
	}
	KEXPECT_GE(ht.tbl->size, 128u);
	KEXPECT_EQ(rhashtable_walk_start_check(&iter), -EAGAIN);
	int again = 0;
	for (;;) {
		void *obj = rhashtable_walk_next(&iter);
		if (IS_ERR(obj)) {
			again++;
			continue;
		}
		if (!obj)
			break;
		seen[static_cast<item *>(obj)->key] = true;
	}
	rhashtable_walk_stop(&iter);
	rhashtable_walk_exit(&iter);
	int missed = 0;
	for (unsigned i = 0; i < 120; i++)
		missed += !seen[i];
	KEXPECT_EQ(missed, 0);
	rhashtable_destroy(&ht);
	kfree(items);
}

KTEST(rhashtable, destroy_frees_objects_of_every_table)
{
	rhashtable ht;
	rhashtable_params p = item_params();
	KASSERT_EQ(rhashtable_init(&ht, &p), 0);
	item *items = make_items(100);
	hold_resize(&ht);
	// Without the worker running, the insertion above 100% attaches a
	// future table itself and continues there.
	for (unsigned i = 0; i < 100; i++)
		KEXPECT_EQ(rhashtable_insert_fast(&ht, &items[i].node), 0);
	KASSERT_TRUE(ht.tbl->future_tbl != nullptr);
	KEXPECT_EQ(ht.tbl->future_tbl->size, 128u);
	for (unsigned i = 0; i < 100; i++)
		KEXPECT_EQ(rhashtable_lookup_fast(&ht, &items[i].key), &items[i]);
	release_resize(&ht); // nothing is queued: the future table stays
	unsigned freed = 0;
	rhashtable_free_and_destroy(
		&ht, [](void *obj, void *arg) {
			static_cast<item *>(obj)->value = 1;
			++*static_cast<unsigned *>(arg);
		},
		&freed);
	KEXPECT_EQ(freed, 100u);
	for (unsigned i = 0; i < 100; i++)
		KEXPECT_EQ(items[i].value, 1u);
	kfree(items);
}

namespace {
struct litem {
	u32 key;
	u32 id;
	rhlist_head node;
};
} // namespace

KTEST(rhashtable, list_table_keeps_every_object_of_a_key)
{
	rhltable hlt;
	rhashtable_params p{};
	p.key_len = sizeof(u32);
	p.key_offset = offsetof(litem, key);
	p.head_offset = offsetof(litem, node);
	KASSERT_EQ(rhltable_init(&hlt, &p), 0);
	litem objs[6];
	for (u32 i = 0; i < 6; i++) {
		objs[i].key = i < 4 ? 7 : i;
		objs[i].id = i;
		KEXPECT_EQ(rhltable_insert(&hlt, &objs[i].node), 0);
	}
	KEXPECT_EQ(atomic_read(&hlt.ht.nelems), 3); // one chain entry per key
	auto collect = [&](u32 key) {
		unsigned mask = 0;
		rcu_read_lock();
		for (rhlist_head *l = rhltable_lookup(&hlt, &key); l; l = l->next)
			mask |= 1u << container_of(l, litem, node)->id;
		rcu_read_unlock();
		return mask;
	};
	KEXPECT_EQ(collect(7), 0xfu);
	KEXPECT_EQ(rhltable_remove(&hlt, &objs[1].node), 0); // middle of the list
	KEXPECT_EQ(collect(7), 0xdu);
	KEXPECT_EQ(rhltable_remove(&hlt, &objs[3].node), 0); // the chain's entry
	KEXPECT_EQ(collect(7), 0x5u);
	KEXPECT_EQ(rhltable_remove(&hlt, &objs[3].node), -ENOENT);
	KEXPECT_EQ(atomic_read(&hlt.ht.nelems), 3);
	KEXPECT_EQ(rhltable_remove(&hlt, &objs[0].node), 0);
	KEXPECT_EQ(rhltable_remove(&hlt, &objs[2].node), 0);
	KEXPECT_EQ(collect(7), 0u);
	KEXPECT_EQ(atomic_read(&hlt.ht.nelems), 2);
	KEXPECT_EQ(collect(5), 0x20u);
	rhltable_destroy(&hlt);
}
