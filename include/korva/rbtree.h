#pragma once
// Intrusive red-black trees. The node lives inside the caller's record; the
// caller descends with its own comparison, links the new node with
// rb_link_node and then calls rb_insert_color to rebalance. The library never
// allocates, compares or locks.
#include <korva/compiler.h>
#include <korva/kernel.h>
#include <korva/types.h>

struct alignas(sizeof(long)) rb_node {
	unsigned long __rb_parent_color; // parent address | colour (bit 0: 1 black)
	rb_node *rb_right;
	rb_node *rb_left;
};
static_assert(sizeof(rb_node) == 3 * sizeof(long));
static_assert(__builtin_offsetof(rb_node, rb_right) == 8);
static_assert(__builtin_offsetof(rb_node, rb_left) == 16);

struct rb_root {
	struct rb_node *rb_node;
};

struct rb_root_cached {
	struct rb_root rb_root;
	rb_node *rb_leftmost;
};

#define RB_ROOT {nullptr}
#define RB_ROOT_CACHED {{nullptr}, nullptr}

inline rb_node *rb_parent(const rb_node *n)
{
	return reinterpret_cast<rb_node *>(n->__rb_parent_color & ~3ul);
}

inline bool RB_EMPTY_ROOT(const rb_root *root) { return READ_ONCE(root->rb_node) == nullptr; }
// A node outside any tree may carry the empty mark: its parent is itself.
inline bool RB_EMPTY_NODE(const rb_node *n)
{
	return n->__rb_parent_color == reinterpret_cast<unsigned long>(n);
}
inline void RB_CLEAR_NODE(rb_node *n) { n->__rb_parent_color = reinterpret_cast<unsigned long>(n); }

// Typed access to the record that embeds a node (NULL stays NULL).
template <typename T> inline T *rb_entry_safe(const rb_node *n, rb_node T::*member)
{
	return n ? container_of_impl<T>(const_cast<rb_node *>(n), member) : nullptr;
}
#define rb_entry(ptr, type, member) container_of(ptr, type, member)

void rb_insert_color(rb_node *node, rb_root *root);
void rb_erase(rb_node *node, rb_root *root);
void rb_insert_color_cached(rb_node *node, rb_root_cached *root, bool leftmost);
void rb_erase_cached(rb_node *node, rb_root_cached *root);

rb_node *rb_next(const rb_node *node);
rb_node *rb_prev(const rb_node *node);
rb_node *rb_first(const rb_root *root);
rb_node *rb_last(const rb_root *root);
rb_node *rb_first_postorder(const rb_root *root);
rb_node *rb_next_postorder(const rb_node *node);

void rb_replace_node(rb_node *victim, rb_node *n, rb_root *root);
void rb_replace_node_rcu(rb_node *victim, rb_node *n, rb_root *root);
void rb_replace_node_cached(rb_node *victim, rb_node *n, rb_root_cached *root);

inline rb_node *rb_first_cached(const rb_root_cached *root) { return root->rb_leftmost; }

inline void rb_link_node(rb_node *node, rb_node *parent, rb_node **rb_link)
{
	node->__rb_parent_color = reinterpret_cast<unsigned long>(parent);
	node->rb_left = node->rb_right = nullptr;
	*rb_link = node;
}

inline void rb_link_node_rcu(rb_node *node, rb_node *parent, rb_node **rb_link)
{
	node->__rb_parent_color = reinterpret_cast<unsigned long>(parent);
	node->rb_left = node->rb_right = nullptr;
	__atomic_store_n(rb_link, node, __ATOMIC_RELEASE);
}

// Post-order walk over records, safe against freeing each record in the body.
#define rbtree_postorder_for_each_entry_safe(pos, n, root, member)                               \
	for (pos = rb_entry_safe(rb_first_postorder(root), member);                              \
	     pos && ({                                                                           \
		     n = rb_entry_safe(rb_next_postorder(&(pos->*(member))), member);            \
		     1;                                                                          \
	     });                                                                                 \
	     pos = n)

// In-order range: for (T *e : rb_entries(&root, &T::node)).
template <typename T> struct rb_entry_range {
	const rb_root *root;
	rb_node T::*member;
	struct iterator {
		rb_node *cur;
		rb_node T::*member;
		T *operator*() const { return container_of_impl<T>(cur, member); }
		iterator &operator++()
		{
			cur = rb_next(cur);
			return *this;
		}
		bool operator!=(const iterator &o) const { return cur != o.cur; }
	};
	iterator begin() const { return {rb_first(root), member}; }
	iterator end() const { return {nullptr, member}; }
};
template <typename T> inline rb_entry_range<T> rb_entries(const rb_root *root, rb_node T::*member)
{
	return {root, member};
}
