// Joining ranges into one multi-order entry and splitting such entries into
// smaller ones: every index, the tags, and the nodes' own bookkeeping.
#include <korva/ktest.h>
#include <korva/radix-tree.h>
#include <korva/string.h>

namespace {

radix_tree_node *to_node(void *entry)
{
	return reinterpret_cast<radix_tree_node *>(reinterpret_cast<unsigned long>(entry) & ~1ul);
}

bool is_sibling(const radix_tree_node *node, void *entry)
{
	auto p = reinterpret_cast<unsigned long>(entry) & ~1ul;
	return radix_tree_is_internal_node(entry) && p >= reinterpret_cast<unsigned long>(&node->slots[0]) &&
	       p < reinterpret_cast<unsigned long>(&node->slots[RADIX_TREE_MAP_SIZE]);
}

void *exceptional(unsigned long v)
{
	return reinterpret_cast<void *>((v << RADIX_TREE_EXCEPTIONAL_SHIFT) | RADIX_TREE_EXCEPTIONAL_ENTRY);
}

struct shape {
	unsigned long nodes;
	bool ok;
};

// Recomputes every node's count, exceptional count, links and tag summary
// from its slots; reads raw slots so that unfilled retry entries are fine.
void check_node(radix_tree_node *node, radix_tree_node *parent, unsigned offset, unsigned shift,
		radix_tree_root *root, shape *s)
{
	s->nodes++;
	if (node->shift != shift || node->parent != parent || node->root != root ||
	    (parent && node->offset != offset)) {
		s->ok = false;
		return;
	}
	unsigned count = 0, exc = 0;
	for (unsigned i = 0; i < RADIX_TREE_MAP_SIZE; i++) {
		void *e = node->slots[i];
		bool head = e && !is_sibling(node, e);
		// Tags live on the first slot of an entry only.
		for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
			if (((node->tags[tag][0] >> i) & 1) && !head)
				s->ok = false;
		if (!e)
			continue;
		count++;
		if (is_sibling(node, e)) {
			void **target = reinterpret_cast<void **>(to_node(e));
			unsigned t = target - node->slots;
			// Siblings point back at the first slot of their entry.
			if (t >= i || !node->slots[t] || is_sibling(node, node->slots[t]) ||
			    (node->slots[i - 1] != node->slots[t] && node->slots[i - 1] != e))
				s->ok = false;
			e = *target;
		}
		if (radix_tree_exceptional_entry(e))
			exc++;
		if (head && radix_tree_is_internal_node(e) && e != RADIX_TREE_RETRY) {
			if (!shift) {
				s->ok = false;
				continue;
			}
			radix_tree_node *child = to_node(e);
			check_node(child, node, i, shift - RADIX_TREE_MAP_SHIFT, root, s);
			for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
				if (((node->tags[tag][0] >> i) & 1) != (child->tags[tag][0] != 0))
					s->ok = false;
		}
	}
	if (count != node->count || exc != node->exceptional || count == 0)
		s->ok = false;
}

shape check_tree(radix_tree_root *root)
{
	shape s{0, true};
	void *top = root->rnode;
	if (radix_tree_is_internal_node(top)) {
		radix_tree_node *node = to_node(top);
		check_node(node, nullptr, 0, node->shift, root, &s);
		for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
			if (!!radix_tree_tagged(root, tag) != (node->tags[tag][0] != 0))
				s.ok = false;
	} else if (!top && (root->gfp_mask >> ROOT_TAG_SHIFT)) {
		s.ok = false;
	}
	return s;
}

unsigned long count_nodes(radix_tree_root *root) { return check_tree(root).nodes; }

// Stores fill(index) into every retry entry from first to last, the way a
// splitting caller completes the job; returns how many it filled.
template <typename F>
unsigned long fill_split(radix_tree_root *root, unsigned long first, unsigned long last, F fill)
{
	radix_tree_iter iter;
	void **slot;
	unsigned long filled = 0;
	radix_tree_for_each_slot(slot, root, &iter, first) {
		if (iter.index > last)
			break;
		if (*slot != RADIX_TREE_RETRY)
			continue;
		radix_tree_iter_replace(root, &iter, slot, fill(iter.index));
		filled++;
	}
	return filled;
}

void empty_tree(radix_tree_root *root)
{
	radix_tree_iter iter;
	void **slot;
	radix_tree_for_each_slot(slot, root, &iter, 0)
		radix_tree_iter_delete(root, &iter, slot);
}

int items[64];

} // namespace

KTEST(radix_tree_split, join_replaces_range)
{
	radix_tree_root root;
	INIT_RADIX_TREE(&root, GFP_KERNEL);
	int big;

	// Neighbours on both sides, small entries of several kinds inside
	// 64..127: items, an exceptional entry, an order-2 entry, and a deeper
	// entry in another leaf to keep the tree two levels high.
	KASSERT_EQ(radix_tree_insert(&root, 63, &items[0]), 0);
	KASSERT_EQ(radix_tree_insert(&root, 128, &items[1]), 0);
	KASSERT_EQ(radix_tree_insert(&root, 64, &items[2]), 0);
	KASSERT_EQ(radix_tree_insert(&root, 100, exceptional(7)), 0);
	KASSERT_EQ(__radix_tree_insert(&root, 120, 2, exceptional(9)), 0);
	KASSERT_EQ(radix_tree_insert(&root, 127, &items[3]), 0);
	radix_tree_tag_set(&root, 100, 1);
	radix_tree_tag_set(&root, 120, 2);
	radix_tree_tag_set(&root, 63, 0);
	KASSERT_TRUE(check_tree(&root).ok);
	unsigned long before = count_nodes(&root);

	KASSERT_EQ(radix_tree_join(&root, 100, 6, &big), 0);
	shape s = check_tree(&root);
	KEXPECT_TRUE(s.ok);
	KEXPECT_EQ(s.nodes, before - 1); // the leaf for 64..127 went away

	for (unsigned long i = 0; i < 256; i++) {
		void *want = nullptr;
		if (i == 63)
			want = &items[0];
		else if (i == 128)
			want = &items[1];
		else if (i >= 64 && i < 128)
			want = &big;
		// The joined entry has each tag some replaced entry had.
		bool in = i >= 64 && i < 128;
		if (radix_tree_lookup(&root, i) != want || radix_tree_tag_get(&root, i, 0) != (i == 63) ||
		    radix_tree_tag_get(&root, i, 1) != in || radix_tree_tag_get(&root, i, 2) != in) {
			KTEST_INFO("index %lu\n", i);
			KASSERT_EQ(radix_tree_lookup(&root, i), want);
			KASSERT_EQ(radix_tree_tag_get(&root, i, 0), i == 63 ? 1 : 0);
			KASSERT_EQ(radix_tree_tag_get(&root, i, 1), in ? 1 : 0);
			KASSERT_EQ(radix_tree_tag_get(&root, i, 2), in ? 1 : 0);
		}
	}

	// The walk sees the joined entry once.
	radix_tree_iter iter;
	void **slot;
	int seen = 0;
	radix_tree_for_each_slot(slot, &root, &iter, 0)
		seen++;
	KEXPECT_EQ(seen, 3);

	// Joining inside a leaf: slots 4..7, two of them taken, one tagged.
	int small;
	KASSERT_EQ(radix_tree_insert(&root, 3, &items[4]), 0);
	KASSERT_EQ(radix_tree_insert(&root, 5, &items[5]), 0);
	KASSERT_EQ(radix_tree_insert(&root, 6, exceptional(1)), 0);
	KASSERT_EQ(radix_tree_insert(&root, 8, &items[6]), 0);
	radix_tree_tag_set(&root, 6, 0);
	KASSERT_EQ(radix_tree_join(&root, 7, 2, &small), 0);
	KEXPECT_TRUE(check_tree(&root).ok);
	KEXPECT_EQ(radix_tree_lookup(&root, 3), static_cast<void *>(&items[4]));
	KEXPECT_EQ(radix_tree_lookup(&root, 8), static_cast<void *>(&items[6]));
	for (unsigned long i = 4; i < 8; i++) {
		KEXPECT_EQ(radix_tree_lookup(&root, i), static_cast<void *>(&small));
		KEXPECT_EQ(radix_tree_tag_get(&root, i, 0), 1);
		KEXPECT_EQ(radix_tree_tag_get(&root, i, 1), 0);
	}

	// An exceptional joined entry is counted in every slot it fills, and an
	// empty range joins like an insertion.
	KASSERT_EQ(radix_tree_join(&root, 16, 3, exceptional(3)), 0);
	KEXPECT_TRUE(check_tree(&root).ok);
	KEXPECT_EQ(radix_tree_lookup(&root, 23), exceptional(3));
	KEXPECT_EQ(radix_tree_tag_get(&root, 16, 0), 0);

	KEXPECT_EQ(radix_tree_delete(&root, 66), static_cast<void *>(&big));
	KEXPECT_EQ(radix_tree_lookup(&root, 64), nullptr);
	KEXPECT_FALSE(radix_tree_tagged(&root, 1));
	KEXPECT_TRUE(check_tree(&root).ok);
	empty_tree(&root);
	KEXPECT_EQ(root.rnode, nullptr);
}

KTEST(radix_tree_split, join_frees_subtrees)
{
	radix_tree_root root;
	INIT_RADIX_TREE(&root, GFP_KERNEL);
	int big;

	// Entries spread over 1<<18 .. (1<<18) + 4095 need a shift-6 node and
	// several leaves below the join level; one more entry outside.
	const unsigned long base = 1ul << 18;
	for (unsigned long i = 0; i < 8; i++)
		KASSERT_EQ(radix_tree_insert(&root, base + i * 513, &items[i]), 0);
	KASSERT_EQ(radix_tree_insert(&root, base + 4096, &items[9]), 0);
	radix_tree_tag_set(&root, base + 3 * 513, 2);
	KASSERT_TRUE(check_tree(&root).ok);
	unsigned long before = count_nodes(&root);

	KASSERT_EQ(radix_tree_join(&root, base + 77, 12, &big), 0);
	shape s = check_tree(&root);
	KEXPECT_TRUE(s.ok);
	KEXPECT_EQ(s.nodes, before - 9); // one shift-6 node and its 8 leaves
	for (unsigned long i = base; i < base + 4096; i += 97) {
		KEXPECT_EQ(radix_tree_lookup(&root, i), static_cast<void *>(&big));
		KEXPECT_EQ(radix_tree_tag_get(&root, i, 2), 1);
	}
	KEXPECT_EQ(radix_tree_lookup(&root, base + 4095), static_cast<void *>(&big));
	KEXPECT_EQ(radix_tree_lookup(&root, base + 4096), static_cast<void *>(&items[9]));
	KEXPECT_EQ(radix_tree_lookup(&root, base - 1), nullptr);
	KEXPECT_EQ(radix_tree_tag_get(&root, base + 4096, 2), 0);

	// Joining NULL clears the range and gives back the emptied nodes.
	KASSERT_EQ(radix_tree_join(&root, base, 12, nullptr), 0);
	KEXPECT_TRUE(check_tree(&root).ok);
	KEXPECT_EQ(radix_tree_lookup(&root, base + 5), nullptr);
	KEXPECT_FALSE(radix_tree_tagged(&root, 2));
	KEXPECT_EQ(radix_tree_delete(&root, base + 4096), static_cast<void *>(&items[9]));
	KEXPECT_EQ(root.rnode, nullptr);
}

KTEST(radix_tree_split, join_edge_cases)
{
	radix_tree_root root;
	INIT_RADIX_TREE(&root, GFP_KERNEL);
	int a, b;

	// Index 0 alone lives in the root slot, and stays there with its tag.
	KASSERT_EQ(radix_tree_join(&root, 0, 0, &a), 0);
	KEXPECT_EQ(root.rnode, static_cast<void *>(&a));
	radix_tree_tag_set(&root, 0, 1);
	KASSERT_EQ(radix_tree_join(&root, 0, 0, &b), 0);
	KEXPECT_EQ(root.rnode, static_cast<void *>(&b));
	KEXPECT_EQ(radix_tree_tag_get(&root, 0, 1), 1);

	// A multi-order join at 0 moves the root item into a node.
	KASSERT_EQ(radix_tree_join(&root, 0, 1, &a), 0);
	KEXPECT_TRUE(radix_tree_is_internal_node(root.rnode));
	KEXPECT_EQ(radix_tree_lookup(&root, 1), static_cast<void *>(&a));
	KEXPECT_EQ(radix_tree_tag_get(&root, 1, 1), 1);
	KEXPECT_TRUE(check_tree(&root).ok);
	empty_tree(&root);
	KEXPECT_EQ(root.rnode, nullptr);

	// A range inside a larger entry is refused: joining it would change
	// the indices outside the range that the larger entry also covers.
	KASSERT_EQ(__radix_tree_insert(&root, 64, 3, &a), 0);  // 64..71 in a leaf
	KASSERT_EQ(__radix_tree_insert(&root, 128, 6, &b), 0); // one slot above the leaves
	struct {
		unsigned long index;
		unsigned order;
	} inside[] = {{64, 2}, {68, 2}, {70, 0}, {64, 0}, {128, 3}, {191, 0}};
	for (auto &c : inside) {
		KTEST_INFO("index %lu order %u\n", c.index, c.order);
		KEXPECT_EQ(radix_tree_join(&root, c.index, c.order, &items[0]), -EINVAL);
	}
	for (unsigned long i = 64; i < 72; i++)
		KEXPECT_EQ(radix_tree_lookup(&root, i), static_cast<void *>(&a));
	KEXPECT_EQ(radix_tree_lookup(&root, 191), static_cast<void *>(&b));
	KEXPECT_EQ(radix_tree_join(&root, 0, 64, &a), -EINVAL);
	KEXPECT_TRUE(check_tree(&root).ok);

	// The same range, or a larger one, replaces it.
	KASSERT_EQ(radix_tree_join(&root, 64, 3, &items[1]), 0);
	KEXPECT_EQ(radix_tree_lookup(&root, 71), static_cast<void *>(&items[1]));
	KASSERT_EQ(radix_tree_join(&root, 128, 7, &items[2]), 0);
	KEXPECT_EQ(radix_tree_lookup(&root, 255), static_cast<void *>(&items[2]));
	KEXPECT_EQ(radix_tree_lookup(&root, 71), static_cast<void *>(&items[1]));
	KEXPECT_TRUE(check_tree(&root).ok);

	// The top of the index space.
	KASSERT_EQ(radix_tree_insert(&root, ~0ul - 3, &a), 0);
	KASSERT_EQ(radix_tree_join(&root, ~0ul, 6, &b), 0);
	KEXPECT_EQ(radix_tree_lookup(&root, ~0ul - 63), static_cast<void *>(&b));
	KEXPECT_EQ(radix_tree_lookup(&root, ~0ul - 64), nullptr);
	KEXPECT_TRUE(check_tree(&root).ok);
	empty_tree(&root);
	KEXPECT_EQ(root.rnode, nullptr);
}

namespace {

struct split_case {
	unsigned long index; // aligned start of the old entry
	unsigned old_order, new_order;
	bool exceptional;
};

constexpr split_case split_cases[] = {
	{4, 2, 0, false},    {8, 3, 1, true},     {64, 6, 0, false},   {0, 6, 2, true},
	{256, 8, 3, false},  {512, 8, 0, true},   {4096, 12, 0, false}, {4096, 12, 7, true},
	{8192, 13, 6, false}, {1ul << 20, 18, 6, false}, {1ul << 20, 19, 12, true},
};

// The nodes a split of old_order into new_order creates.
unsigned long split_nodes(unsigned old_order, unsigned new_order)
{
	unsigned long n = 0;
	for (unsigned i = 0; i < old_order / 6 - new_order / 6; i++)
		n = n * 64 + 1;
	return n << (old_order % 6);
}

void *piece(unsigned long index, bool exc)
{
	return exc ? exceptional(index) : static_cast<void *>(&items[(index >> 3) % 64]);
}

} // namespace

KTEST(radix_tree_split, split_into_smaller_orders)
{
	for (const split_case &c : split_cases) {
		KTEST_INFO("index %lu order %u -> %u\n", c.index, c.old_order, c.new_order);
		radix_tree_root root;
		INIT_RADIX_TREE(&root, GFP_KERNEL);
		int left, right, whole;
		const unsigned long size = 1ul << c.old_order, step = 1ul << c.new_order;
		const unsigned long last = c.index + size - 1;

		if (c.index)
			KASSERT_EQ(radix_tree_insert(&root, c.index - 1, &left), 0);
		KASSERT_EQ(radix_tree_insert(&root, last + 1, &right), 0);
		void *old = c.exceptional ? exceptional(1) : &whole;
		KASSERT_EQ(__radix_tree_insert(&root, c.index, c.old_order, old), 0);
		radix_tree_tag_set(&root, c.index + size / 2, 0);
		radix_tree_tag_set(&root, c.index, 2);
		radix_tree_tag_set(&root, last + 1, 1);
		KASSERT_TRUE(check_tree(&root).ok);
		unsigned long before = count_nodes(&root);

		KASSERT_EQ(radix_tree_split_preload(c.old_order, c.new_order, GFP_KERNEL), 0);
		KASSERT_EQ(radix_tree_split(&root, c.index + size - step, c.new_order), 0);
		radix_tree_preload_end();
		shape s = check_tree(&root);
		KEXPECT_TRUE(s.ok);
		// The preload covers exactly what the split used.
		KEXPECT_EQ(s.nodes - before, split_nodes(c.old_order, c.new_order));

		// One retry entry per new piece, each carrying the old tags.
		unsigned long pieces = 0;
		radix_tree_iter iter;
		void **slot;
		radix_tree_for_each_slot(slot, &root, &iter, c.index) {
			if (iter.index > last)
				break;
			KASSERT_EQ(*slot, RADIX_TREE_RETRY);
			KASSERT_EQ(iter.index, c.index + pieces * step);
			pieces++;
		}
		KEXPECT_EQ(pieces, size / step);
		unsigned long tagged = 0;
		radix_tree_for_each_tagged(slot, &root, &iter, c.index, 2) {
			if (iter.index > last)
				break;
			tagged++;
		}
		KEXPECT_EQ(tagged, size / step);

		KEXPECT_EQ(fill_split(&root, c.index, last, [&](unsigned long i) { return piece(i, c.exceptional); }),
			   size / step);
		s = check_tree(&root);
		KEXPECT_TRUE(s.ok);
		KEXPECT_EQ(s.nodes - before, split_nodes(c.old_order, c.new_order));

		// Every index on small ranges; the first and last of each piece
		// on large ones.
		unsigned long stride = size <= 8192 ? 1 : step - 1;
		for (unsigned long i = c.index; i <= last; i += i % step == 0 ? stride : 1) {
			void *want = piece(i & ~(step - 1), c.exceptional);
			if (radix_tree_lookup(&root, i) != want || !radix_tree_tag_get(&root, i, 0) ||
			    radix_tree_tag_get(&root, i, 1) || !radix_tree_tag_get(&root, i, 2)) {
				KTEST_INFO("index %lu\n", i);
				KASSERT_EQ(radix_tree_lookup(&root, i), want);
				KASSERT_EQ(radix_tree_tag_get(&root, i, 0), 1);
				KASSERT_EQ(radix_tree_tag_get(&root, i, 1), 0);
				KASSERT_EQ(radix_tree_tag_get(&root, i, 2), 1);
			}
		}
		if (c.index)
			KEXPECT_EQ(radix_tree_lookup(&root, c.index - 1), static_cast<void *>(&left));
		KEXPECT_EQ(radix_tree_lookup(&root, last + 1), static_cast<void *>(&right));
		KEXPECT_EQ(radix_tree_tag_get(&root, last + 1, 1), 1);
		KEXPECT_EQ(radix_tree_tag_get(&root, last + 1, 0), 0);

		// Clearing a tag on one piece leaves the others tagged.
		radix_tree_tag_clear(&root, c.index, 0);
		KEXPECT_EQ(radix_tree_tag_get(&root, c.index, 0), 0);
		KEXPECT_EQ(radix_tree_tag_get(&root, last, 0), 1);

		empty_tree(&root);
		KEXPECT_EQ(root.rnode, nullptr);
		KEXPECT_EQ(root.gfp_mask, GFP_KERNEL);
	}
}

KTEST(radix_tree_split, split_edge_cases)
{
	radix_tree_root root;
	INIT_RADIX_TREE(&root, GFP_KERNEL);
	int a, b;

	// Nothing there, or only the root slot.
	KEXPECT_EQ(radix_tree_split(&root, 0, 0), -ENOENT);
	KASSERT_EQ(radix_tree_insert(&root, 0, &a), 0);
	KEXPECT_EQ(radix_tree_split(&root, 0, 0), -ENOENT);
	KEXPECT_EQ(root.rnode, static_cast<void *>(&a));
	KASSERT_EQ(__radix_tree_insert(&root, 8, 3, &b), 0);
	KEXPECT_EQ(radix_tree_split(&root, 16, 0), -ENOENT);
	KEXPECT_EQ(radix_tree_split(&root, 1ul << 40, 0), -ENOENT);

	// A larger order than the entry's would swallow its neighbours.
	KEXPECT_EQ(radix_tree_split(&root, 8, 4), -EINVAL);
	KEXPECT_EQ(radix_tree_split(&root, 0, 1), -EINVAL);
	KEXPECT_TRUE(check_tree(&root).ok);
	for (unsigned long i = 8; i < 16; i++)
		KEXPECT_EQ(radix_tree_lookup(&root, i), static_cast<void *>(&b));

	// The entry's own order leaves one retry entry in its place.
	KASSERT_EQ(radix_tree_split(&root, 12, 3), 0);
	KEXPECT_EQ(fill_split(&root, 8, 15, [&](unsigned long) { return static_cast<void *>(&a); }), 1ul);
	KEXPECT_EQ(radix_tree_lookup(&root, 15), static_cast<void *>(&a));
	KEXPECT_TRUE(check_tree(&root).ok);
	empty_tree(&root);

	// Splitting in two steps before filling, then joining back: the
	// pieces' nodes are given back and the tag survives both ways.
	KASSERT_EQ(__radix_tree_insert(&root, 4096, 12, &a), 0);
	radix_tree_tag_set(&root, 4096, 1);
	unsigned long before = count_nodes(&root);
	KASSERT_EQ(radix_tree_split(&root, 4096, 6), 0);
	KASSERT_EQ(radix_tree_split(&root, 4096 + 64 * 5, 0), 0);
	// An unfilled piece cannot take an insertion or a smaller join.
	KEXPECT_EQ(radix_tree_insert(&root, 4096 + 64 * 7 + 1, &b), -EEXIST);
	KEXPECT_EQ(radix_tree_join(&root, 4096 + 64 * 7, 3, &b), -EINVAL);
	shape s = check_tree(&root);
	KEXPECT_TRUE(s.ok);
	KEXPECT_EQ(s.nodes, before + 2);
	KEXPECT_EQ(fill_split(&root, 4096, 8191, [&](unsigned long) { return static_cast<void *>(&b); }),
		   63ul + 64);
	KEXPECT_EQ(radix_tree_tag_get(&root, 4096 + 64 * 5 + 9, 1), 1);
	KEXPECT_EQ(radix_tree_lookup(&root, 8191), static_cast<void *>(&b));
	KASSERT_EQ(radix_tree_join(&root, 5000, 12, &a), 0);
	s = check_tree(&root);
	KEXPECT_TRUE(s.ok);
	KEXPECT_EQ(s.nodes, before);
	KEXPECT_EQ(radix_tree_lookup(&root, 4096 + 64 * 5 + 9), static_cast<void *>(&a));
	KEXPECT_EQ(radix_tree_tag_get(&root, 8191, 1), 1);
	empty_tree(&root);
	KEXPECT_EQ(root.rnode, nullptr);
}

KTEST(radix_tree_split, preload_serves_split_without_blocking)
{
	// A root whose allocations cannot block falls back on the pool the
	// preload filled, which holds all the split may need.
	radix_tree_root root;
	INIT_RADIX_TREE(&root, GFP_NOWAIT);
	int a;
	KASSERT_EQ(__radix_tree_insert(&root, 1ul << 12, 12, &a), 0);
	unsigned long before = count_nodes(&root);
	KASSERT_EQ(radix_tree_split_preload(12, 0, GFP_KERNEL), 0);
	KASSERT_EQ(radix_tree_split(&root, 1ul << 12, 0), 0);
	radix_tree_preload_end();
	KEXPECT_EQ(count_nodes(&root) - before, 65ul);
	KEXPECT_EQ(fill_split(&root, 0, ~0ul, [&](unsigned long) { return static_cast<void *>(&a); }),
		   4096ul);
	KEXPECT_TRUE(check_tree(&root).ok);
	empty_tree(&root);
	KEXPECT_EQ(root.rnode, nullptr);

	// Orders inside one node need no nodes; the preload still pairs with
	// its end.
	KASSERT_EQ(radix_tree_split_preload(5, 0, GFP_KERNEL), 0);
	radix_tree_preload_end();
}
