// The radix tree against an array model: lookups, tags, gang lookups and
// iteration after every step; then the layout edge cases.
#include <korva/ktest.h>
#include <korva/radix-tree.h>
#include <korva/string.h>
#include "test_prng.h"

namespace {

constexpr int SLOTS = 512;
struct model {
	unsigned long index[SLOTS];
	bool present[SLOTS];
	bool tag[SLOTS][RADIX_TREE_MAX_TAGS];
};
model m;
int items[SLOTS]; // the stored pointers

// Indices spread across several levels, including the top of the range.
unsigned long pick_index(test_prng &rng, int i)
{
	switch (i % 4) {
	case 0: return i;
	case 1: return 1000 + i * 37;
	case 2: return (1ul << 30) + i;
	default: return ~0ul - i;
	}
}

bool check(radix_tree_root *root)
{
	for (int i = 0; i < SLOTS; i++) {
		void *want = m.present[i] ? &items[i] : nullptr;
		if (radix_tree_lookup(root, m.index[i]) != want)
			return false;
		for (unsigned t = 0; t < RADIX_TREE_MAX_TAGS; t++)
			if (!!radix_tree_tag_get(root, m.index[i], t) != (m.present[i] && m.tag[i][t]))
				return false;
	}
	for (unsigned t = 0; t < RADIX_TREE_MAX_TAGS; t++) {
		bool any = false;
		for (int i = 0; i < SLOTS; i++)
			any |= m.present[i] && m.tag[i][t];
		if (!!radix_tree_tagged(root, t) != any)
			return false;
	}
	return true;
}

// The walks visit exactly the model's entries in index order.
bool check_walks(radix_tree_root *root)
{
	radix_tree_iter iter;
	void **slot;
	unsigned long prev = 0;
	int n = 0, want = 0;
	bool first = true;
	for (int i = 0; i < SLOTS; i++)
		want += m.present[i];
	radix_tree_for_each_slot(slot, root, &iter, 0) {
		int k = static_cast<int *>(*slot) - items;
		if (k < 0 || k >= SLOTS || !m.present[k] || m.index[k] != iter.index)
			return false;
		if (!first && iter.index <= prev)
			return false;
		first = false;
		prev = iter.index;
		n++;
	}
	if (n != want)
		return false;

	for (unsigned t = 0; t < RADIX_TREE_MAX_TAGS; t++) {
		int tagged = 0, seen = 0;
		for (int i = 0; i < SLOTS; i++)
			tagged += m.present[i] && m.tag[i][t];
		radix_tree_for_each_tagged(slot, root, &iter, 0, t) {
			int k = static_cast<int *>(*slot) - items;
			if (!m.present[k] || !m.tag[k][t])
				return false;
			seen++;
		}
		if (seen != tagged)
			return false;
	}
	return true;
}

} // namespace

KTEST(radix_tree, random_against_model)
{
	radix_tree_root root;
	INIT_RADIX_TREE(&root, GFP_KERNEL);
	memset(&m, 0, sizeof(m));
	test_prng rng(3);
	for (int i = 0; i < SLOTS; i++)
		m.index[i] = pick_index(rng, i);

	for (int step = 0; step < 500 * TEST_SCALE; step++) {
		int i = rng.below(SLOTS);
		unsigned long idx = m.index[i];
		switch (rng.below(4)) {
		case 0:
		case 1:
			if (m.present[i]) {
				KASSERT_EQ(radix_tree_insert(&root, idx, &items[i]), -EEXIST);
			} else {
				KASSERT_EQ(radix_tree_insert(&root, idx, &items[i]), 0);
				m.present[i] = true;
			}
			break;
		case 2:
			KASSERT_EQ(radix_tree_delete(&root, idx), m.present[i] ? static_cast<void *>(&items[i]) : nullptr);
			m.present[i] = false;
			memset(m.tag[i], 0, sizeof(m.tag[i]));
			break;
		default: {
			unsigned t = rng.below(RADIX_TREE_MAX_TAGS);
			if (!m.present[i])
				break;
			if (rng.below(2)) {
				KASSERT_EQ(radix_tree_tag_set(&root, idx, t), static_cast<void *>(&items[i]));
				m.tag[i][t] = true;
			} else {
				KASSERT_EQ(radix_tree_tag_clear(&root, idx, t), static_cast<void *>(&items[i]));
				m.tag[i][t] = false;
			}
		}
		}
		KASSERT_TRUE(check(&root));
		if (step % 16 == 0)
			KASSERT_TRUE(check_walks(&root));
	}
	KASSERT_TRUE(check_walks(&root));

	// Gang lookups agree with the walk.
	void *res[SLOTS];
	unsigned n = radix_tree_gang_lookup(&root, res, 0, SLOTS);
	int want = 0;
	for (int i = 0; i < SLOTS; i++)
		want += m.present[i];
	KEXPECT_EQ(n, static_cast<unsigned>(want));
	n = radix_tree_gang_lookup_tag(&root, res, 0, SLOTS, 1);
	want = 0;
	for (int i = 0; i < SLOTS; i++)
		want += m.present[i] && m.tag[i][1];
	KEXPECT_EQ(n, static_cast<unsigned>(want));

	for (int i = 0; i < SLOTS; i++)
		radix_tree_delete(&root, m.index[i]);
	KEXPECT_EQ(root.rnode, nullptr);
	KEXPECT_EQ(root.gfp_mask, GFP_KERNEL);
}

KTEST(radix_tree, root_slot_grow_and_shrink)
{
	radix_tree_root root;
	INIT_RADIX_TREE(&root, GFP_KERNEL);
	int a, b;
	KASSERT_EQ(radix_tree_insert(&root, 0, &a), 0);
	KEXPECT_EQ(root.rnode, static_cast<void *>(&a)); // no node for index 0 alone
	KASSERT_EQ(radix_tree_insert(&root, 1, &b), 0);
	KASSERT_TRUE(radix_tree_is_internal_node(root.rnode));
	radix_tree_node *leaf = reinterpret_cast<radix_tree_node *>(reinterpret_cast<unsigned long>(root.rnode) - 1);
	KEXPECT_EQ(leaf->shift, 0);
	KEXPECT_EQ(leaf->count, 2);
	radix_tree_delete(&root, 1);
	KEXPECT_EQ(root.rnode, static_cast<void *>(&a));

	KASSERT_EQ(radix_tree_insert(&root, 100000, &b), 0);
	radix_tree_tag_set(&root, 0, 2);
	KEXPECT_EQ(radix_tree_delete(&root, 100000), static_cast<void *>(&b));
	KEXPECT_EQ(root.rnode, static_cast<void *>(&a)); // shrunk level by level
	KEXPECT_TRUE(radix_tree_tag_get(&root, 0, 2));
	KEXPECT_EQ(radix_tree_delete(&root, 0), static_cast<void *>(&a));
	KEXPECT_EQ(root.rnode, nullptr);
	KEXPECT_FALSE(radix_tree_tagged(&root, 2));
}

KTEST(radix_tree, multiorder_entry)
{
	radix_tree_root root;
	INIT_RADIX_TREE(&root, GFP_KERNEL);
	int a, b;
	KASSERT_EQ(__radix_tree_insert(&root, 4, 2, &a), 0);
	for (unsigned long i = 4; i < 8; i++)
		KEXPECT_EQ(radix_tree_lookup(&root, i), static_cast<void *>(&a));
	KEXPECT_EQ(radix_tree_lookup(&root, 8), nullptr);
	KEXPECT_EQ(radix_tree_lookup(&root, 3), nullptr);
	KEXPECT_EQ(radix_tree_insert(&root, 5, &b), -EEXIST);

	radix_tree_node *leaf;
	void **slot;
	__radix_tree_lookup(&root, 6, &leaf, &slot);
	KASSERT_NE(leaf, nullptr);
	KEXPECT_EQ(slot, &leaf->slots[4]);
	KEXPECT_EQ(leaf->count, 4);
	KEXPECT_TRUE(radix_tree_is_internal_node(leaf->slots[5]));

	// The walk sees the entry once.
	radix_tree_iter iter;
	int seen = 0;
	radix_tree_for_each_slot(slot, &root, &iter, 0)
		seen++;
	KEXPECT_EQ(seen, 1);

	KEXPECT_EQ(radix_tree_delete(&root, 4), static_cast<void *>(&a));
	KEXPECT_EQ(root.rnode, nullptr);
}

KTEST(radix_tree, tags_and_iteration_edges)
{
	radix_tree_root root;
	INIT_RADIX_TREE(&root, GFP_KERNEL);
	int a, b, c;
	void *res[4];

	// A tagged gang lookup on a tree without that root tag finds nothing.
	radix_tree_insert(&root, 10, &a);
	KEXPECT_EQ(radix_tree_gang_lookup_tag(&root, res, 0, 4, 0), 0u);

	// Two tagged entries in one leaf: the parent bit stays until both clear.
	radix_tree_insert(&root, 11, &b);
	radix_tree_tag_set(&root, 10, 0);
	radix_tree_tag_set(&root, 11, 0);
	radix_tree_tag_clear(&root, 10, 0);
	KEXPECT_TRUE(radix_tree_tagged(&root, 0));
	KEXPECT_EQ(radix_tree_tag_clear(&root, 12, 0), nullptr);
	radix_tree_tag_clear(&root, 11, 0);
	KEXPECT_FALSE(radix_tree_tagged(&root, 0));

	// Iteration ending at the largest index stops instead of wrapping.
	radix_tree_insert(&root, ~0ul, &c);
	radix_tree_iter iter;
	void **slot;
	int seen = 0;
	radix_tree_for_each_slot(slot, &root, &iter, 5)
		seen++;
	KEXPECT_EQ(seen, 3);
	seen = 0;
	radix_tree_for_each_slot(slot, &root, &iter, ~0ul)
		seen++;
	KEXPECT_EQ(seen, 1);

	// Contiguous walk stops at the first hole.
	seen = 0;
	radix_tree_for_each_contig(slot, &root, &iter, 10)
		seen++;
	KEXPECT_EQ(seen, 2);

	// Deleting while iterating.
	radix_tree_for_each_slot(slot, &root, &iter, 0)
		radix_tree_iter_delete(&root, &iter, slot);
	KEXPECT_EQ(root.rnode, nullptr);
}

// Resuming or deleting at the very end of the index space ends the walk,
// and a contiguous walk does not cross a hole behind a multi-order entry.
KTEST(radix_tree, walk_ends)
{
	radix_tree_root root;
	INIT_RADIX_TREE(&root, GFP_KERNEL);
	int a, b, c;
	radix_tree_iter iter;
	void **slot;
	int seen;

	radix_tree_insert(&root, 5, &a);
	radix_tree_insert(&root, ~0ul, &c);
	seen = 0;
	radix_tree_for_each_slot(slot, &root, &iter, 0) {
		slot = radix_tree_iter_resume(slot, &iter);
		if (++seen > 4)
			break;
	}
	KEXPECT_EQ(seen, 2);

	// Deleting the last entry frees its nodes; the walk must not restart.
	seen = 0;
	radix_tree_for_each_slot(slot, &root, &iter, 0) {
		if (iter.index == ~0ul)
			radix_tree_iter_delete(&root, &iter, slot);
		if (++seen > 4)
			break;
	}
	KEXPECT_EQ(seen, 2);
	KEXPECT_EQ(radix_tree_lookup(&root, 5), static_cast<void *>(&a));
	radix_tree_delete(&root, 5);

	// Slots 4-5 hold one entry, 6 is a hole, 7 holds another.
	KASSERT_EQ(__radix_tree_insert(&root, 4, 1, &a), 0);
	KASSERT_EQ(radix_tree_insert(&root, 7, &b), 0);
	seen = 0;
	radix_tree_for_each_contig(slot, &root, &iter, 4)
		seen++;
	KEXPECT_EQ(seen, 1);
	seen = 0;
	radix_tree_for_each_contig(slot, &root, &iter, 4) {
		slot = radix_tree_iter_resume(slot, &iter);
		seen++;
	}
	KEXPECT_EQ(seen, 1);
	seen = 0;
	radix_tree_for_each_slot(slot, &root, &iter, 0)
		seen++;
	KEXPECT_EQ(seen, 2);
	radix_tree_delete(&root, 4);
	radix_tree_delete(&root, 7);
	KEXPECT_EQ(root.rnode, nullptr);

	// The same shape in the last leaf, whose chunk ends where indices wrap.
	KASSERT_EQ(__radix_tree_insert(&root, ~0ul - 3, 1, &a), 0);
	KASSERT_EQ(radix_tree_insert(&root, ~0ul, &b), 0);
	seen = 0;
	radix_tree_for_each_slot(slot, &root, &iter, 0) {
		if (++seen > 4)
			break;
	}
	KEXPECT_EQ(seen, 2);
	seen = 0;
	radix_tree_for_each_contig(slot, &root, &iter, ~0ul - 3)
		seen++;
	KEXPECT_EQ(seen, 1);
	radix_tree_delete(&root, ~0ul - 3);
	radix_tree_delete(&root, ~0ul);
	KEXPECT_EQ(root.rnode, nullptr);
}

KTEST(radix_tree, exceptional_and_preload)
{
	radix_tree_root root;
	INIT_RADIX_TREE(&root, GFP_KERNEL);
	void *shadow = reinterpret_cast<void *>((5ul << RADIX_TREE_EXCEPTIONAL_SHIFT) | RADIX_TREE_EXCEPTIONAL_ENTRY);
	KASSERT_EQ(radix_tree_preload(GFP_KERNEL), 0);
	KASSERT_EQ(radix_tree_insert(&root, 70, shadow), 0);
	radix_tree_preload_end();
	radix_tree_node *leaf;
	KEXPECT_EQ(__radix_tree_lookup(&root, 70, &leaf, nullptr), shadow);
	KEXPECT_EQ(leaf->exceptional, 1);
	radix_tree_delete(&root, 70);
	KEXPECT_EQ(root.rnode, nullptr);

	// Insertion without blocking draws on the preload pool.
	KASSERT_EQ(radix_tree_maybe_preload_order(GFP_KERNEL, 0), 0);
	KEXPECT_EQ(__radix_tree_insert(&root, 1ul << 40, 0, shadow), 0);
	radix_tree_preload_end();
	radix_tree_delete(&root, 1ul << 40);
	KEXPECT_EQ(root.rnode, nullptr);
}
