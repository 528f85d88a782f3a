// Red-black tree rebalancing and walks.
#include <korva/rbtree_augmented.h>

namespace {

inline void rb_set_black(rb_node *n) { n->__rb_parent_color |= RB_BLACK; }
inline rb_node *rb_red_parent(rb_node *red) { return reinterpret_cast<rb_node *>(red->__rb_parent_color); }

// new takes old's place (parent and colour); old becomes new's child with
// the given colour.
inline void __rb_rotate_set_parents(rb_node *old, rb_node *n, rb_root *root, unsigned long color)
{
	rb_node *parent = rb_parent(old);
	n->__rb_parent_color = old->__rb_parent_color;
	rb_set_parent_color(old, n, color);
	__rb_change_child(old, n, parent, root);
}

__always_inline void __rb_insert(rb_node *node, rb_root *root, bool newleft, rb_node **leftmost,
				 void (*augment_rotate)(rb_node *old, rb_node *n))
{
	rb_node *parent = rb_red_parent(node), *gparent, *tmp;

	if (newleft)
		*leftmost = node;

	for (;;) {
		if (!parent) {
			rb_set_parent_color(node, nullptr, RB_BLACK);
			break;
		}
		if (rb_is_black(parent))
			break;

		gparent = rb_red_parent(parent);
		tmp = gparent->rb_right;
		if (parent != tmp) { // parent is gparent's left child
			if (tmp && rb_is_red(tmp)) {
				rb_set_parent_color(tmp, gparent, RB_BLACK);
				rb_set_parent_color(parent, gparent, RB_BLACK);
				node = gparent;
				parent = rb_parent(node);
				rb_set_parent_color(node, parent, RB_RED);
				continue;
			}
			tmp = parent->rb_right;
			if (node == tmp) { // inner child: rotate left at parent
				tmp = node->rb_left;
				WRITE_ONCE(parent->rb_right, tmp);
				WRITE_ONCE(node->rb_left, parent);
				if (tmp)
					rb_set_parent_color(tmp, parent, RB_BLACK);
				rb_set_parent_color(parent, node, RB_RED);
				augment_rotate(parent, node);
				parent = node;
				tmp = node->rb_right;
			}
			// rotate right at gparent
			WRITE_ONCE(gparent->rb_left, tmp);
			WRITE_ONCE(parent->rb_right, gparent);
			if (tmp)
				rb_set_parent_color(tmp, gparent, RB_BLACK);
			__rb_rotate_set_parents(gparent, parent, root, RB_RED);
			augment_rotate(gparent, parent);
			break;
		} else {
			tmp = gparent->rb_left;
			if (tmp && rb_is_red(tmp)) {
				rb_set_parent_color(tmp, gparent, RB_BLACK);
				rb_set_parent_color(parent, gparent, RB_BLACK);
				node = gparent;
				parent = rb_parent(node);
				rb_set_parent_color(node, parent, RB_RED);
				continue;
			}
			tmp = parent->rb_left;
			if (node == tmp) {
				tmp = node->rb_right;
				WRITE_ONCE(parent->rb_left, tmp);
				WRITE_ONCE(node->rb_right, parent);
				if (tmp)
					rb_set_parent_color(tmp, parent, RB_BLACK);
				rb_set_parent_color(parent, node, RB_RED);
				augment_rotate(parent, node);
				parent = node;
				tmp = node->rb_left;
			}
			WRITE_ONCE(gparent->rb_right, tmp);
			WRITE_ONCE(parent->rb_left, gparent);
			if (tmp)
				rb_set_parent_color(tmp, gparent, RB_BLACK);
			__rb_rotate_set_parents(gparent, parent, root, RB_RED);
			augment_rotate(gparent, parent);
			break;
		}
	}
}

__always_inline void ____rb_erase_color(rb_node *parent, rb_root *root,
					void (*augment_rotate)(rb_node *old, rb_node *n))
{
	rb_node *node = nullptr, *sibling, *tmp1, *tmp2;

	for (;;) {
		// node is NULL on the first pass, and never red later on.
		sibling = parent->rb_right;
		if (node != sibling) { // node is the left child
			if (rb_is_red(sibling)) {
				tmp1 = sibling->rb_left;
				WRITE_ONCE(parent->rb_right, tmp1);
				WRITE_ONCE(sibling->rb_left, parent);
				rb_set_parent_color(tmp1, parent, RB_BLACK);
				__rb_rotate_set_parents(parent, sibling, root, RB_RED);
				augment_rotate(parent, sibling);
				sibling = tmp1;
			}
			tmp1 = sibling->rb_right;
			if (!tmp1 || rb_is_black(tmp1)) {
				tmp2 = sibling->rb_left;
				if (!tmp2 || rb_is_black(tmp2)) {
					rb_set_parent_color(sibling, parent, RB_RED);
					if (rb_is_red(parent)) {
						rb_set_black(parent);
					} else {
						node = parent;
						parent = rb_parent(node);
						if (parent)
							continue;
					}
					break;
				}
				// near child red, far child black: rotate right at sibling
				tmp1 = tmp2->rb_right;
				WRITE_ONCE(sibling->rb_left, tmp1);
				WRITE_ONCE(tmp2->rb_right, sibling);
				WRITE_ONCE(parent->rb_right, tmp2);
				if (tmp1)
					rb_set_parent_color(tmp1, sibling, RB_BLACK);
				augment_rotate(sibling, tmp2);
				tmp1 = sibling;
				sibling = tmp2;
			}
			// far child red: rotate left at parent
			tmp2 = sibling->rb_left;
			WRITE_ONCE(parent->rb_right, tmp2);
			WRITE_ONCE(sibling->rb_left, parent);
			rb_set_parent_color(tmp1, sibling, RB_BLACK);
			if (tmp2)
				rb_set_parent(tmp2, parent);
			__rb_rotate_set_parents(parent, sibling, root, RB_BLACK);
			augment_rotate(parent, sibling);
			break;
		} else {
			sibling = parent->rb_left;
			if (rb_is_red(sibling)) {
				tmp1 = sibling->rb_right;
				WRITE_ONCE(parent->rb_left, tmp1);
				WRITE_ONCE(sibling->rb_right, parent);
				rb_set_parent_color(tmp1, parent, RB_BLACK);
				__rb_rotate_set_parents(parent, sibling, root, RB_RED);
				augment_rotate(parent, sibling);
				sibling = tmp1;
			}
			tmp1 = sibling->rb_left;
			if (!tmp1 || rb_is_black(tmp1)) {
				tmp2 = sibling->rb_right;
				if (!tmp2 || rb_is_black(tmp2)) {
					rb_set_parent_color(sibling, parent, RB_RED);
					if (rb_is_red(parent)) {
						rb_set_black(parent);
					} else {
						node = parent;
						parent = rb_parent(node);
						if (parent)
							continue;
					}
					break;
				}
				tmp1 = tmp2->rb_left;
				WRITE_ONCE(sibling->rb_right, tmp1);
				WRITE_ONCE(tmp2->rb_left, sibling);
				WRITE_ONCE(parent->rb_left, tmp2);
				if (tmp1)
					rb_set_parent_color(tmp1, sibling, RB_BLACK);
				augment_rotate(sibling, tmp2);
				tmp1 = sibling;
				sibling = tmp2;
			}
			tmp2 = sibling->rb_right;
			WRITE_ONCE(parent->rb_left, tmp2);
			WRITE_ONCE(sibling->rb_right, parent);
			rb_set_parent_color(tmp1, sibling, RB_BLACK);
			if (tmp2)
				rb_set_parent(tmp2, parent);
			__rb_rotate_set_parents(parent, sibling, root, RB_BLACK);
			augment_rotate(parent, sibling);
			break;
		}
	}
}

void dummy_propagate(rb_node *, rb_node *) {}
void dummy_copy(rb_node *, rb_node *) {}
void dummy_rotate(rb_node *, rb_node *) {}

} // namespace

const rb_augment_callbacks dummy_callbacks = {dummy_propagate, dummy_copy, dummy_rotate};

void rb_insert_color(rb_node *node, rb_root *root) { __rb_insert(node, root, false, nullptr, dummy_rotate); }

void rb_insert_color_cached(rb_node *node, rb_root_cached *root, bool leftmost)
{
	__rb_insert(node, &root->rb_root, leftmost, &root->rb_leftmost, dummy_rotate);
}

void rb_erase(rb_node *node, rb_root *root)
{
	rb_node *rebalance = __rb_erase_augmented(node, root, nullptr, &dummy_callbacks);
	if (rebalance)
		____rb_erase_color(rebalance, root, dummy_rotate);
}

void rb_erase_cached(rb_node *node, rb_root_cached *root)
{
	rb_node *rebalance = __rb_erase_augmented(node, &root->rb_root, &root->rb_leftmost, &dummy_callbacks);
	if (rebalance)
		____rb_erase_color(rebalance, &root->rb_root, dummy_rotate);
}

void __rb_insert_augmented(rb_node *node, rb_root *root, bool newleft, rb_node **leftmost,
			   void (*augment_rotate)(rb_node *old, rb_node *n))
{
	__rb_insert(node, root, newleft, leftmost, augment_rotate);
}

void __rb_erase_color(rb_node *parent, rb_root *root, void (*augment_rotate)(rb_node *old, rb_node *n))
{
	____rb_erase_color(parent, root, augment_rotate);
}

rb_node *rb_first(const rb_root *root)
{
	rb_node *n = root->rb_node;
	if (!n)
		return nullptr;
	while (n->rb_left)
		n = n->rb_left;
	return n;
}

rb_node *rb_last(const rb_root *root)
{
	rb_node *n = root->rb_node;
	if (!n)
		return nullptr;
	while (n->rb_right)
		n = n->rb_right;
	return n;
}

rb_node *rb_next(const rb_node *node)
{
	if (RB_EMPTY_NODE(node))
		return nullptr;
	if (node->rb_right) {
		node = node->rb_right;
		while (node->rb_left)
			node = node->rb_left;
		return const_cast<rb_node *>(node);
	}
	rb_node *parent;
	while ((parent = rb_parent(node)) && node == parent->rb_right)
		node = parent;
	return parent;
}

rb_node *rb_prev(const rb_node *node)
{
	if (RB_EMPTY_NODE(node))
		return nullptr;
	if (node->rb_left) {
		node = node->rb_left;
		while (node->rb_right)
			node = node->rb_right;
		return const_cast<rb_node *>(node);
	}
	rb_node *parent;
	while ((parent = rb_parent(node)) && node == parent->rb_left)
		node = parent;
	return parent;
}

void rb_replace_node(rb_node *victim, rb_node *n, rb_root *root)
{
	rb_node *parent = rb_parent(victim);
	*n = *victim;
	if (victim->rb_left)
		rb_set_parent(victim->rb_left, n);
	if (victim->rb_right)
		rb_set_parent(victim->rb_right, n);
	__rb_change_child(victim, n, parent, root);
}

void rb_replace_node_cached(rb_node *victim, rb_node *n, rb_root_cached *root)
{
	if (root->rb_leftmost == victim)
		root->rb_leftmost = n;
	rb_replace_node(victim, n, &root->rb_root);
}

void rb_replace_node_rcu(rb_node *victim, rb_node *n, rb_root *root)
{
	rb_node *parent = rb_parent(victim);
	*n = *victim;
	if (victim->rb_left)
		rb_set_parent(victim->rb_left, n);
	if (victim->rb_right)
		rb_set_parent(victim->rb_right, n);
	rb_node **link = !parent ? &root->rb_node
			: parent->rb_left == victim ? &parent->rb_left : &parent->rb_right;
	__atomic_store_n(link, n, __ATOMIC_RELEASE);
}

static rb_node *rb_left_deepest_node(const rb_node *node)
{
	for (;;) {
		if (node->rb_left)
			node = node->rb_left;
		else if (node->rb_right)
			node = node->rb_right;
		else
			return const_cast<rb_node *>(node);
	}
}

rb_node *rb_next_postorder(const rb_node *node)
{
	if (!node)
		return nullptr;
	rb_node *parent = rb_parent(node);
	if (parent && node == parent->rb_left && parent->rb_right)
		return rb_left_deepest_node(parent->rb_right);
	return parent;
}

rb_node *rb_first_postorder(const rb_root *root)
{
	if (!root->rb_node)
		return nullptr;
	return rb_left_deepest_node(root->rb_node);
}
