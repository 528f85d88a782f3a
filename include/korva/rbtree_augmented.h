#pragma once
// Red-black trees that keep per-subtree data (the largest end of an interval,
// the largest gap ...) up to date through three caller callbacks. The
// rebalancing workers live in lib/rbtree.cpp; the unlink step is inline here
// so that the callbacks can be inlined into it.
#include <korva/rbtree.h>

struct rb_augment_callbacks {
	void (*propagate)(rb_node *node, rb_node *stop);
	void (*copy)(rb_node *old, rb_node *n);
	void (*rotate)(rb_node *old, rb_node *n);
};

extern const rb_augment_callbacks dummy_callbacks;

constexpr unsigned long RB_RED = 0;
constexpr unsigned long RB_BLACK = 1;

inline unsigned long __rb_color(unsigned long pc) { return pc & 1; }
inline bool __rb_is_black(unsigned long pc) { return __rb_color(pc); }
inline bool __rb_is_red(unsigned long pc) { return !__rb_color(pc); }
inline rb_node *__rb_parent(unsigned long pc) { return reinterpret_cast<rb_node *>(pc & ~3ul); }
inline unsigned long rb_color(const rb_node *n) { return __rb_color(n->__rb_parent_color); }
inline bool rb_is_red(const rb_node *n) { return __rb_is_red(n->__rb_parent_color); }
inline bool rb_is_black(const rb_node *n) { return __rb_is_black(n->__rb_parent_color); }

inline void rb_set_parent(rb_node *n, rb_node *p)
{
	n->__rb_parent_color = rb_color(n) | reinterpret_cast<unsigned long>(p);
}
inline void rb_set_parent_color(rb_node *n, rb_node *p, unsigned long color)
{
	n->__rb_parent_color = reinterpret_cast<unsigned long>(p) | color;
}

inline void __rb_change_child(rb_node *old, rb_node *n, rb_node *parent, rb_root *root)
{
	if (parent) {
		if (parent->rb_left == old)
			WRITE_ONCE(parent->rb_left, n);
		else
			WRITE_ONCE(parent->rb_right, n);
	} else {
		WRITE_ONCE(root->rb_node, n);
	}
}

void __rb_insert_augmented(rb_node *node, rb_root *root, bool newleft, rb_node **leftmost,
			   void (*augment_rotate)(rb_node *old, rb_node *n));
void __rb_erase_color(rb_node *parent, rb_root *root,
		      void (*augment_rotate)(rb_node *old, rb_node *n));

// The caller has linked node and propagated its value up the path.
inline void rb_insert_augmented(rb_node *node, rb_root *root, const rb_augment_callbacks *augment)
{
	__rb_insert_augmented(node, root, false, nullptr, augment->rotate);
}
inline void rb_insert_augmented_cached(rb_node *node, rb_root_cached *root, bool newleft,
				       const rb_augment_callbacks *augment)
{
	__rb_insert_augmented(node, &root->rb_root, newleft, &root->rb_leftmost, augment->rotate);
}

// Unlinks node; returns the parent from which the removal rebalancing must
// start, or NULL when none is needed.
__always_inline rb_node *__rb_erase_augmented(rb_node *node, rb_root *root, rb_node **leftmost,
					      const rb_augment_callbacks *augment)
{
	rb_node *child = node->rb_right;
	rb_node *tmp = node->rb_left;
	rb_node *parent, *rebalance;
	unsigned long pc;

	if (leftmost && node == *leftmost)
		*leftmost = rb_next(node);

	if (!tmp) {
		pc = node->__rb_parent_color;
		parent = __rb_parent(pc);
		__rb_change_child(node, child, parent, root);
		if (child) {
			child->__rb_parent_color = pc;
			rebalance = nullptr;
		} else {
			rebalance = __rb_is_black(pc) ? parent : nullptr;
		}
		tmp = parent;
	} else if (!child) {
		tmp->__rb_parent_color = pc = node->__rb_parent_color;
		parent = __rb_parent(pc);
		__rb_change_child(node, tmp, parent, root);
		rebalance = nullptr;
		tmp = parent;
	} else {
		rb_node *successor = child, *child2;
		tmp = child->rb_left;
		if (!tmp) {
			// The successor is the right child itself.
			parent = successor;
			child2 = successor->rb_right;
			augment->copy(node, successor);
		} else {
			do {
				parent = successor;
				successor = tmp;
				tmp = tmp->rb_left;
			} while (tmp);
			child2 = successor->rb_right;
			WRITE_ONCE(parent->rb_left, child2);
			WRITE_ONCE(successor->rb_right, child);
			rb_set_parent(child, successor);
			augment->copy(node, successor);
			augment->propagate(parent, successor);
		}
		tmp = node->rb_left;
		WRITE_ONCE(successor->rb_left, tmp);
		rb_set_parent(tmp, successor);

		pc = node->__rb_parent_color;
		tmp = __rb_parent(pc);
		__rb_change_child(node, successor, tmp, root);

		if (child2) {
			successor->__rb_parent_color = pc;
			rb_set_parent_color(child2, parent, RB_BLACK);
			rebalance = nullptr;
		} else {
			unsigned long pc2 = successor->__rb_parent_color;
			successor->__rb_parent_color = pc;
			rebalance = __rb_is_black(pc2) ? parent : nullptr;
		}
		tmp = successor;
	}
	augment->propagate(tmp, nullptr);
	return rebalance;
}

inline void rb_erase_augmented(rb_node *node, rb_root *root, const rb_augment_callbacks *augment)
{
	rb_node *rebalance = __rb_erase_augmented(node, root, nullptr, augment);
	if (rebalance)
		__rb_erase_color(rebalance, root, augment->rotate);
}
inline void rb_erase_augmented_cached(rb_node *node, rb_root_cached *root,
				      const rb_augment_callbacks *augment)
{
	rb_node *rebalance = __rb_erase_augmented(node, &root->rb_root, &root->rb_leftmost, augment);
	if (rebalance)
		__rb_erase_color(rebalance, &root->rb_root, augment->rotate);
}

// Generates the three callbacks for a record T whose rb_node member is Node
// and whose augmented field Field holds compute(record) over its subtree.
// compute(T *) must return the value from the record and its children's
// Field. Use: constexpr rb_augment_callbacks cb = rb_augment_callbacks_for<...>().
template <typename T, rb_node T::*Node, typename V, V T::*Field, V (*Compute)(T *)>
struct rb_augment_gen {
	static T *of(rb_node *n) { return container_of_impl<T>(n, Node); }
	static void propagate(rb_node *rb, rb_node *stop)
	{
		while (rb != stop) {
			T *node = of(rb);
			V augmented = Compute(node);
			if (node->*Field == augmented)
				break;
			node->*Field = augmented;
			rb = rb_parent(&(node->*Node));
		}
	}
	static void copy(rb_node *rb_old, rb_node *rb_new) { of(rb_new)->*Field = of(rb_old)->*Field; }
	static void rotate(rb_node *rb_old, rb_node *rb_new)
	{
		T *old = of(rb_old), *n = of(rb_new);
		n->*Field = old->*Field;
		old->*Field = Compute(old);
	}
	static constexpr rb_augment_callbacks callbacks = {propagate, copy, rotate};
};
