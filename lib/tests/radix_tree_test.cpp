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

namespace {

// A second model for the walks: entries of any order kept sorted by their
// first index, over indices where the walks change chunk or wrap.
constexpr int WALK_MAX = 96;
struct walk_entry {
	unsigned long base;
	unsigned order;
	int id;
	bool tag[RADIX_TREE_MAX_TAGS];
};
struct walk_model {
	walk_entry e[WALK_MAX];
	int n;
	bool used[WALK_MAX];
};
walk_model wm;
int witems[WALK_MAX];

// The bottom, both sides of node boundaries at several levels, the middle,
// and the top of the index space: the last 4096 indices, the last two
// leaves and the largest index.
const unsigned long walk_points[] = {
	0, 1, 2, 3, 5, 62, 63, 64, 65, 127, 128,
	4094, 4095, 4096, 4097, (1ul << 18) - 1, 1ul << 18, (1ul << 36) - 2, (1ul << 36) - 1, 1ul << 36,
	(1ul << 63) - 1, 1ul << 63,
	~0ul - 4097, ~0ul - 4096, ~0ul - 4095, ~0ul - 4094, ~0ul - 2048,
	~0ul - 128, ~0ul - 127, ~0ul - 65, ~0ul - 64, ~0ul - 63, ~0ul - 62, ~0ul - 33,
	~0ul - 5, ~0ul - 4, ~0ul - 3, ~0ul - 2, ~0ul - 1, ~0ul,
};
constexpr int NPOINTS = sizeof(walk_points) / sizeof(walk_points[0]);
// Orders within a leaf, one slot of a level-1 node, and across slots there.
const unsigned walk_orders[] = {1, 1, 2, 3, 6, 7, 12};

unsigned long wend(const walk_entry &e) { return e.base + ((1ul << e.order) - 1); }
void *witem(const walk_entry &e) { return &witems[e.id]; }

int wcovering(unsigned long index)
{
	for (int k = 0; k < wm.n; k++)
		if (wm.e[k].base <= index && index <= wend(wm.e[k]))
			return k;
	return -1;
}

bool woverlaps(unsigned long base, unsigned long end)
{
	for (int k = 0; k < wm.n; k++)
		if (wm.e[k].base <= end && base <= wend(wm.e[k]))
			return true;
	return false;
}

void wadd(unsigned long base, unsigned order, int id)
{
	int k = wm.n;
	while (k > 0 && wm.e[k - 1].base > base) {
		wm.e[k] = wm.e[k - 1];
		k--;
	}
	wm.e[k] = {base, order, id, {}};
	wm.used[id] = true;
	wm.n++;
}

void wremove(int k)
{
	wm.used[wm.e[k].id] = false;
	for (int j = k; j + 1 < wm.n; j++)
		wm.e[j] = wm.e[j + 1];
	wm.n--;
}

// A random index inside a random entry, or a random point.
unsigned long wpick(test_prng &rng)
{
	if (wm.n && rng.below(2)) {
		const walk_entry &e = wm.e[rng.below(wm.n)];
		return e.base + rng.below(1ul << e.order);
	}
	return walk_points[rng.below(NPOINTS)];
}

// Walk starts: points, indices inside entries, and the index just past an
// entry (the first place a contiguous run can break).
unsigned long wstart(test_prng &rng)
{
	if (wm.n && rng.below(3) == 0) {
		const walk_entry &e = wm.e[rng.below(wm.n)];
		return wend(e) + 1;
	}
	return wpick(rng);
}

struct walk_visit {
	unsigned long index;
	void *entry;
};
constexpr int WALK_LOG = WALK_MAX + 4;
struct walk_log {
	walk_visit v[WALK_LOG];
	int n;
	// Records a visit; false once the walk ran past anything the model allows.
	bool add(unsigned long index, void *entry)
	{
		if (n == WALK_LOG)
			return false;
		v[n++] = {index, entry};
		return true;
	}
};

// Every entry that ends at or after start, with the tag when tag >= 0; a
// walk reports a multi-order entry at its first index.
void want_walk(walk_log &w, unsigned long start, int tag)
{
	w.n = 0;
	for (int k = 0; k < wm.n; k++)
		if (wend(wm.e[k]) >= start && (tag < 0 || wm.e[k].tag[tag]))
			w.add(wm.e[k].base, witem(wm.e[k]));
}

// The entries that cover start and each following index without a gap.
void want_contig(walk_log &w, unsigned long start)
{
	w.n = 0;
	unsigned long index = start;
	for (;;) {
		int k = wcovering(index);
		if (k < 0)
			return;
		w.add(wm.e[k].base, witem(wm.e[k]));
		index = wend(wm.e[k]) + 1;
		if (!index)
			return;
	}
}

void same_walk(const walk_log &got, const walk_log &want, const char *what, unsigned long start)
{
	bool same = got.n == want.n;
	for (int i = 0; same && i < got.n; i++)
		same = got.v[i].index == want.v[i].index && got.v[i].entry == want.v[i].entry;
	if (same)
		return;
	KTEST_INFO("%s walk from %#lx: %d visits, %d expected\n", what, start, got.n, want.n);
	for (int i = 0; i < got.n && i < want.n; i++) {
		KASSERT_EQ(got.v[i].index, want.v[i].index);
		KASSERT_EQ(got.v[i].entry, want.v[i].entry);
	}
	KASSERT_EQ(got.n, want.n);
}

void wcheck_index(radix_tree_root *root, unsigned long index)
{
	int k = wcovering(index);
	void *want = k < 0 ? nullptr : witem(wm.e[k]);
	KASSERT_EQ(radix_tree_lookup(root, index), want);
	for (unsigned t = 0; t < RADIX_TREE_MAX_TAGS; t++)
		KASSERT_EQ(radix_tree_tag_get(root, index, t), k >= 0 && wm.e[k].tag[t] ? 1 : 0);
}

void wcheck_state(radix_tree_root *root)
{
	for (int p = 0; p < NPOINTS; p++)
		wcheck_index(root, walk_points[p]);
	for (int k = 0; k < wm.n; k++) {
		wcheck_index(root, wm.e[k].base);
		wcheck_index(root, wend(wm.e[k]));
		wcheck_index(root, wend(wm.e[k]) + 1);
	}
	for (unsigned t = 0; t < RADIX_TREE_MAX_TAGS; t++) {
		bool any = false;
		for (int k = 0; k < wm.n; k++)
			any |= wm.e[k].tag[t];
		KASSERT_EQ(!!radix_tree_tagged(root, t), any);
	}
}

// All walk forms from a random start, each compared with the model.
void wcheck_walks(radix_tree_root *root, test_prng &rng)
{
	walk_log got, want;
	radix_tree_iter iter;
	void **slot;
	unsigned long start;

	start = rng.below(4) ? wstart(rng) : 0;
	got.n = 0;
	radix_tree_for_each_slot(slot, root, &iter, start) {
		if (!got.add(iter.index, *slot))
			break;
	}
	want_walk(want, start, -1);
	same_walk(got, want, "plain", start);

	void *res[8];
	unsigned max = 1 + rng.below(8);
	unsigned found = radix_tree_gang_lookup(root, res, start, max);
	KASSERT_EQ(found, want.n < static_cast<int>(max) ? static_cast<unsigned>(want.n) : max);
	for (unsigned i = 0; i < found; i++)
		KASSERT_EQ(res[i], want.v[i].entry);

	for (unsigned t = 0; t < RADIX_TREE_MAX_TAGS; t++) {
		start = wstart(rng);
		got.n = 0;
		radix_tree_for_each_tagged(slot, root, &iter, start, t) {
			if (!got.add(iter.index, *slot))
				break;
		}
		want_walk(want, start, t);
		same_walk(got, want, "tagged", start);
	}

	// Contiguous walks, plain and dropping the lock after each entry.
	for (int resume = 0; resume < 2; resume++) {
		start = wstart(rng);
		got.n = 0;
		radix_tree_for_each_contig(slot, root, &iter, start) {
			if (!got.add(iter.index, *slot))
				break;
			if (resume)
				slot = radix_tree_iter_resume(slot, &iter);
		}
		want_contig(want, start);
		same_walk(got, want, resume ? "resumed contig" : "contig", start);
	}

	start = wstart(rng);
	got.n = 0;
	radix_tree_for_each_slot(slot, root, &iter, start) {
		if (!got.add(iter.index, *slot))
			break;
		slot = radix_tree_iter_resume(slot, &iter);
	}
	want_walk(want, start, -1);
	same_walk(got, want, "resumed", start);

	unsigned t = rng.below(RADIX_TREE_MAX_TAGS);
	start = wstart(rng);
	got.n = 0;
	radix_tree_for_each_tagged(slot, root, &iter, start, t) {
		if (!got.add(iter.index, *slot))
			break;
		slot = radix_tree_iter_resume(slot, &iter);
	}
	want_walk(want, start, t);
	same_walk(got, want, "resumed tagged", start);
}

// A walk that deletes about half of what it visits; the rest of the walk
// and the tree afterwards must be as if the deletions came one by one.
void wdelete_walk(radix_tree_root *root, test_prng &rng)
{
	walk_log got, want;
	radix_tree_iter iter;
	void **slot;
	int tag = rng.below(4) == 0 ? static_cast<int>(rng.below(RADIX_TREE_MAX_TAGS)) : -1;
	unsigned long start = rng.below(2) ? wstart(rng) : 0;

	want_walk(want, start, tag);
	got.n = 0;
	if (tag < 0) {
		radix_tree_for_each_slot(slot, root, &iter, start) {
			if (!got.add(iter.index, *slot))
				break;
			if (rng.below(2)) {
				wremove(wcovering(iter.index));
				radix_tree_iter_delete(root, &iter, slot);
			}
		}
	} else {
		radix_tree_for_each_tagged(slot, root, &iter, start, tag) {
			if (!got.add(iter.index, *slot))
				break;
			if (rng.below(2)) {
				wremove(wcovering(iter.index));
				radix_tree_iter_delete(root, &iter, slot);
			}
		}
	}
	same_walk(got, want, tag < 0 ? "deleting" : "deleting tagged", start);
}

} // namespace

// Random changes with entries of several orders, at indices where chunks
// begin and end and at the very top of the index space; every few steps
// all walk forms run against the model.
KTEST(radix_tree, random_walks_against_model)
{
	radix_tree_root root;
	INIT_RADIX_TREE(&root, GFP_KERNEL);
	memset(&wm, 0, sizeof(wm));
	test_prng rng(11);

	for (int step = 0; step < 400 * TEST_SCALE; step++) {
		// Alternate filling and thinning phases so that the tree is
		// sometimes dense (long contiguous runs) and sometimes nearly empty.
		bool filling = (step / 64) % 2 == 0;
		unsigned op = rng.below(10);
		if (op < (filling ? 6u : 3u)) {
			unsigned order = rng.below(3) ? 0 : walk_orders[rng.below(sizeof(walk_orders) / sizeof(walk_orders[0]))];
			unsigned long base = walk_points[rng.below(NPOINTS)] & ~((1ul << order) - 1);
			int id = 0;
			while (wm.used[id])
				id++;
			KASSERT_LT(id, WALK_MAX);
			int ret = __radix_tree_insert(&root, base, order, &witems[id]);
			if (woverlaps(base, base + ((1ul << order) - 1))) {
				KASSERT_EQ(ret, -EEXIST);
			} else {
				KASSERT_EQ(ret, 0);
				wadd(base, order, id);
			}
		} else if (op < 8) {
			unsigned long index = wpick(rng);
			int k = wcovering(index);
			KASSERT_EQ(radix_tree_delete(&root, index), k < 0 ? nullptr : witem(wm.e[k]));
			if (k >= 0)
				wremove(k);
		} else {
			unsigned long index = wpick(rng);
			unsigned t = rng.below(RADIX_TREE_MAX_TAGS);
			int k = wcovering(index);
			if (k >= 0 && rng.below(2)) {
				KASSERT_EQ(radix_tree_tag_set(&root, index, t), witem(wm.e[k]));
				wm.e[k].tag[t] = true;
			} else {
				KASSERT_EQ(radix_tree_tag_clear(&root, index, t), k < 0 ? nullptr : witem(wm.e[k]));
				if (k >= 0)
					wm.e[k].tag[t] = false;
			}
		}
		wcheck_state(&root);
		if (step % 4 == 0)
			wcheck_walks(&root, rng);
		if (step % 16 == 15) {
			wdelete_walk(&root, rng);
			wcheck_state(&root);
		}
		if (ktest_current.failed) {
			KTEST_INFO("random walks: step %d\n", step);
			return;
		}
	}

	while (wm.n) {
		KASSERT_EQ(radix_tree_delete(&root, wm.e[0].base), witem(wm.e[0]));
		wremove(0);
	}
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

	// An entry whose sibling slots run up to the largest index: stepping
	// over them wraps the index, which must end the walk, resumed or not.
	KASSERT_EQ(radix_tree_insert(&root, 5, &a), 0);
	KASSERT_EQ(__radix_tree_insert(&root, ~0ul - 127, 7, &b), 0);
	for (int resume = 0; resume < 2; resume++) {
		seen = 0;
		radix_tree_for_each_slot(slot, &root, &iter, 0) {
			if (resume)
				slot = radix_tree_iter_resume(slot, &iter);
			if (++seen > 4)
				break;
		}
		KEXPECT_EQ(seen, 2);
	}
	radix_tree_delete(&root, 5);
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
