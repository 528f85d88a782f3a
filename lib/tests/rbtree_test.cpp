// Red-black trees against a sorted-array model, plus the cached and
// augmented variants.
#include <korva/ktest.h>
#include <korva/rbtree_augmented.h>
#include <korva/string.h>
#include "test_prng.h"

namespace {

struct item {
	rb_node node;
	int key;
	int val;	 // augmented per node, independent of the key order
	int subtree_max; // augmented: largest val in the subtree
	bool in_tree;
};

constexpr int N = 256;
item items[N];

void insert(rb_root_cached *root, item *it)
{
	rb_node **link = &root->rb_root.rb_node, *parent = nullptr;
	bool leftmost = true;
	while (*link) {
		parent = *link;
		if (it->key < rb_entry(parent, item, node)->key) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right;
			leftmost = false;
		}
	}
	rb_link_node(&it->node, parent, link);
	rb_insert_color_cached(&it->node, root, leftmost);
	it->in_tree = true;
}

// Returns the black height, or -1 on a broken invariant.
int check_subtree(const rb_node *n, const rb_node *parent, int *count)
{
	if (!n)
		return 1;
	if (rb_parent(n) != parent)
		return -1;
	if (rb_is_red(n) && ((n->rb_left && rb_is_red(n->rb_left)) || (n->rb_right && rb_is_red(n->rb_right))))
		return -1;
	int l = check_subtree(n->rb_left, n, count);
	int r = check_subtree(n->rb_right, n, count);
	if (l < 0 || r < 0 || l != r)
		return -1;
	++*count;
	return l + (rb_is_black(n) ? 1 : 0);
}

bool check_tree(const rb_root_cached *root, int expect_count, int *height_out = nullptr)
{
	const rb_node *top = root->rb_root.rb_node;
	if (top && !rb_is_black(top))
		return false;
	int count = 0;
	if (check_subtree(top, nullptr, &count) < 0 || count != expect_count)
		return false;
	// In-order keys never decrease, and the cached leftmost is the first.
	if (root->rb_leftmost != rb_first(&root->rb_root))
		return false;
	int prev = -1, seen = 0;
	for (item *it : rb_entries(&root->rb_root, &item::node)) {
		if (it->key < prev)
			return false;
		prev = it->key;
		seen++;
	}
	if (seen != expect_count)
		return false;
	if (height_out) {
		int h = 0;
		for (const rb_node *n = rb_first(&root->rb_root); n; n = rb_parent(n))
			h++;
		*height_out = h;
	}
	return true;
}

} // namespace

KTEST(rbtree, random_against_model)
{
	rb_root_cached root = RB_ROOT_CACHED;
	test_prng rng(1);
	memset(items, 0, sizeof(items));
	int count = 0;
	for (int step = 0; step < 600 * TEST_SCALE; step++) {
		item *it = &items[rng.below(N)];
		if (!it->in_tree) {
			it->key = static_cast<int>(rng.below(64)); // many duplicates
			insert(&root, it);
			count++;
		} else {
			rb_erase_cached(&it->node, &root);
			RB_CLEAR_NODE(&it->node);
			it->in_tree = false;
			count--;
		}
		KASSERT_TRUE(check_tree(&root, count));
	}
	// Walk both ways: rb_prev undoes rb_next.
	for (rb_node *n = rb_first(&root.rb_root); n; n = rb_next(n)) {
		rb_node *nx = rb_next(n);
		if (nx)
			KEXPECT_EQ(rb_prev(nx), n);
	}
}

KTEST(rbtree, edges)
{
	rb_root_cached root = RB_ROOT_CACHED;
	KEXPECT_EQ(rb_first(&root.rb_root), nullptr);
	KEXPECT_EQ(rb_last(&root.rb_root), nullptr);
	KEXPECT_EQ(rb_first_postorder(&root.rb_root), nullptr);

	item a = {}, b = {};
	a.key = 1;
	insert(&root, &a);
	KEXPECT_EQ(rb_first_postorder(&root.rb_root), &a.node);
	KEXPECT_EQ(rb_next_postorder(&a.node), nullptr);
	KEXPECT_EQ(rb_next(&a.node), nullptr);
	KEXPECT_EQ(rb_prev(&a.node), nullptr);
	rb_erase_cached(&a.node, &root);
	KEXPECT_EQ(root.rb_root.rb_node, nullptr);
	KEXPECT_EQ(root.rb_leftmost, nullptr);

	RB_CLEAR_NODE(&b.node);
	KEXPECT_TRUE(RB_EMPTY_NODE(&b.node));
	KEXPECT_EQ(rb_next(&b.node), nullptr);
	KEXPECT_EQ(rb_prev(&b.node), nullptr);
}

KTEST(rbtree, ascending_height_and_postorder)
{
	rb_root_cached root = RB_ROOT_CACHED;
	memset(items, 0, sizeof(items));
	for (int i = 0; i < N; i++) {
		items[i].key = i;
		insert(&root, &items[i]);
		KASSERT_EQ(root.rb_leftmost, &items[0].node);
	}
	int height = 0;
	KASSERT_TRUE(check_tree(&root, N, &height));
	KEXPECT_LE(height, 2 * 8 + 1); // 2 log2(256) levels at most, counting both ends

	// Post-order: every node after its children, the root last.
	int visited = 0;
	bool order_ok = true;
	static bool done[N];
	memset(done, 0, sizeof(done));
	item *pos, *n;
	rbtree_postorder_for_each_entry_safe(pos, n, &root.rb_root, &item::node) {
		rb_node *kids[] = {pos->node.rb_left, pos->node.rb_right};
		for (rb_node *c : kids)
			if (c && !done[rb_entry(c, item, node)->key])
				order_ok = false;
		done[pos->key] = true;
		visited++;
		if (visited == N && &pos->node != root.rb_root.rb_node)
			order_ok = false;
	}
	KEXPECT_EQ(visited, N);
	KEXPECT_TRUE(order_ok);
}

KTEST(rbtree, replace_keeps_shape)
{
	rb_root_cached root = RB_ROOT_CACHED;
	memset(items, 0, sizeof(items));
	for (int i = 0; i < 7; i++) {
		items[i].key = i;
		insert(&root, &items[i]);
	}
	rb_node *top = root.rb_root.rb_node;
	item repl = {};
	repl.key = rb_entry(top, item, node)->key;
	unsigned long lc = top->rb_left ? rb_color(top->rb_left) : 9;
	unsigned long rc = top->rb_right ? rb_color(top->rb_right) : 9;
	rb_replace_node_cached(top, &repl.node, &root);
	KEXPECT_EQ(root.rb_root.rb_node, &repl.node);
	KEXPECT_EQ(rb_parent(repl.node.rb_left), &repl.node);
	KEXPECT_EQ(rb_color(repl.node.rb_left), lc);
	KEXPECT_EQ(rb_color(repl.node.rb_right), rc);
	KEXPECT_TRUE(check_tree(&root, 7));

	// Replacing the leftmost node moves the cache too.
	item first = {};
	rb_replace_node_cached(&items[0].node, &first.node, &root);
	KEXPECT_EQ(root.rb_leftmost, &first.node);
}

namespace {
int compute_max(item *it)
{
	int m = it->val;
	if (it->node.rb_left)
		m = kstd::max(m, rb_entry(it->node.rb_left, item, node)->subtree_max);
	if (it->node.rb_right)
		m = kstd::max(m, rb_entry(it->node.rb_right, item, node)->subtree_max);
	return m;
}
using aug = rb_augment_gen<item, &item::node, int, &item::subtree_max, compute_max>;

bool check_aug(const rb_node *n)
{
	if (!n)
		return true;
	item *it = rb_entry(const_cast<rb_node *>(n), item, node);
	return it->subtree_max == compute_max(it) && check_aug(n->rb_left) && check_aug(n->rb_right);
}
} // namespace

KTEST(rbtree, augmented_random)
{
	// Plain and cached roots; the augmented value is a second random number
	// so that a missed propagate or rotate shows even where keys agree.
	rb_root_cached root = RB_ROOT_CACHED;
	test_prng rng(7);
	memset(items, 0, sizeof(items));
	int live = 0;
	for (int step = 0; step < 400 * TEST_SCALE; step++) {
		item *it = &items[rng.below(N)];
		bool cached = step & 1;
		if (!it->in_tree) {
			it->key = static_cast<int>(rng.below(1000));
			it->val = static_cast<int>(rng.below(1000));
			it->subtree_max = it->val;
			rb_node **link = &root.rb_root.rb_node, *parent = nullptr;
			bool leftmost = true;
			while (*link) {
				parent = *link;
				item *p = rb_entry(parent, item, node);
				if (p->subtree_max < it->val)
					p->subtree_max = it->val;
				if (it->key < p->key) {
					link = &parent->rb_left;
				} else {
					link = &parent->rb_right;
					leftmost = false;
				}
			}
			rb_link_node(&it->node, parent, link);
			if (cached)
				rb_insert_augmented_cached(&it->node, &root, leftmost, &aug::callbacks);
			else
				rb_insert_augmented(&it->node, &root.rb_root, &aug::callbacks);
			if (!cached && leftmost)
				root.rb_leftmost = &it->node;
			it->in_tree = true;
			live++;
		} else {
			if (cached) {
				rb_erase_augmented_cached(&it->node, &root, &aug::callbacks);
			} else {
				if (root.rb_leftmost == &it->node)
					root.rb_leftmost = rb_next(&it->node);
				rb_erase_augmented(&it->node, &root.rb_root, &aug::callbacks);
			}
			it->in_tree = false;
			live--;
		}
		KASSERT_TRUE(check_aug(root.rb_root.rb_node));
		KASSERT_TRUE(check_tree(&root, live));
	}
}
