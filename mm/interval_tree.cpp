// Interval trees over page-offset windows: mappings of a file (by their
// shared.rb node) and the chains of an anon_vma. Both are augmented
// red-black trees ordered by the window's start, each node keeping the
// largest last offset of its subtree; equal starts keep insertion order.
#include <korva/rbtree_augmented.h>
#include <korva/rmap.h>

namespace {
// Node access of one kind of tree.
struct vma_traits {
	using T = vm_area_struct;
	static rb_node *node(T *v) { return &v->shared.rb; }
	static T *of(rb_node *n)
	{
		return reinterpret_cast<T *>(reinterpret_cast<char *>(n) - __builtin_offsetof(vm_area_struct, shared.rb));
	}
	static unsigned long &subtree_last(T *v) { return v->shared.rb_subtree_last; }
	static unsigned long start(T *v) { return v->vm_pgoff; }
	static unsigned long last(T *v) { return v->vm_pgoff + vma_pages(v) - 1; }
};
struct avc_traits {
	using T = anon_vma_chain;
	static rb_node *node(T *c) { return &c->rb; }
	static T *of(rb_node *n) { return rb_entry(n, anon_vma_chain, rb); }
	static unsigned long &subtree_last(T *c) { return c->rb_subtree_last; }
	static unsigned long start(T *c) { return vma_traits::start(c->vma); }
	static unsigned long last(T *c) { return vma_traits::last(c->vma); }
};

template <typename X> unsigned long compute_subtree_last(typename X::T *v)
{
	unsigned long max = X::last(v);
	rb_node *n = X::node(v);
	if (n->rb_left && X::subtree_last(X::of(n->rb_left)) > max)
		max = X::subtree_last(X::of(n->rb_left));
	if (n->rb_right && X::subtree_last(X::of(n->rb_right)) > max)
		max = X::subtree_last(X::of(n->rb_right));
	return max;
}

template <typename X> struct callbacks {
	static void propagate(rb_node *rb, rb_node *stop)
	{
		while (rb != stop) {
			typename X::T *v = X::of(rb);
			unsigned long augmented = compute_subtree_last<X>(v);
			if (X::subtree_last(v) == augmented)
				break;
			X::subtree_last(v) = augmented;
			rb = rb_parent(rb);
		}
	}
	static void copy(rb_node *o, rb_node *n) { X::subtree_last(X::of(n)) = X::subtree_last(X::of(o)); }
	static void rotate(rb_node *o, rb_node *n)
	{
		X::subtree_last(X::of(n)) = X::subtree_last(X::of(o));
		X::subtree_last(X::of(o)) = compute_subtree_last<X>(X::of(o));
	}
	static constexpr rb_augment_callbacks table = {propagate, copy, rotate};
};

template <typename X> void insert(typename X::T *v, rb_root_cached *root)
{
	rb_node **link = &root->rb_root.rb_node, *parent = nullptr;
	unsigned long start = X::start(v), last = X::last(v);
	bool leftmost = true;
	while (*link) {
		parent = *link;
		typename X::T *p = X::of(parent);
		if (X::subtree_last(p) < last)
			X::subtree_last(p) = last;
		if (start < X::start(p)) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right;
			leftmost = false;
		}
	}
	X::subtree_last(v) = last;
	rb_link_node(X::node(v), parent, link);
	rb_insert_augmented_cached(X::node(v), root, leftmost, &callbacks<X>::table);
}

template <typename X> void remove(typename X::T *v, rb_root_cached *root)
{
	rb_erase_augmented_cached(X::node(v), root, &callbacks<X>::table);
}

// The leftmost node under v whose window overlaps [start, last].
template <typename X> typename X::T *subtree_search(typename X::T *v, unsigned long start, unsigned long last)
{
	for (;;) {
		rb_node *n = X::node(v);
		if (n->rb_left) {
			typename X::T *left = X::of(n->rb_left);
			if (start <= X::subtree_last(left)) {
				v = left;
				continue;
			}
		}
		if (X::start(v) <= last) {
			if (start <= X::last(v))
				return v;
			if (n->rb_right) {
				v = X::of(n->rb_right);
				if (start <= X::subtree_last(v))
					continue;
			}
		}
		return nullptr;
	}
}

template <typename X> typename X::T *iter_first(rb_root_cached *root, unsigned long start, unsigned long last)
{
	if (!root->rb_root.rb_node)
		return nullptr;
	typename X::T *top = X::of(root->rb_root.rb_node);
	if (X::subtree_last(top) < start)
		return nullptr;
	if (X::start(X::of(root->rb_leftmost)) > last)
		return nullptr;
	return subtree_search<X>(top, start, last);
}

template <typename X> typename X::T *iter_next(typename X::T *v, unsigned long start, unsigned long last)
{
	rb_node *rb = X::node(v)->rb_right, *prev;
	for (;;) {
		if (rb) {
			typename X::T *right = X::of(rb);
			if (start <= X::subtree_last(right))
				return subtree_search<X>(right, start, last);
		}
		// Climb to the first ancestor reached from its left side.
		do {
			rb = rb_parent(X::node(v));
			if (!rb)
				return nullptr;
			prev = X::node(v);
			v = X::of(rb);
			rb = X::node(v)->rb_right;
		} while (prev == rb);
		if (last < X::start(v))
			return nullptr;
		if (start <= X::last(v))
			return v;
	}
}
} // namespace

void vma_interval_tree_insert(vm_area_struct *node, rb_root_cached *root) { insert<vma_traits>(node, root); }

void vma_interval_tree_insert_after(vm_area_struct *node, vm_area_struct *prev, rb_root_cached *root)
{
	rb_node **link;
	vm_area_struct *parent;
	unsigned long last = vma_traits::last(node);
	if (!prev->shared.rb.rb_right) {
		parent = prev;
		link = &prev->shared.rb.rb_right;
	} else {
		parent = vma_traits::of(prev->shared.rb.rb_right);
		if (parent->shared.rb_subtree_last < last)
			parent->shared.rb_subtree_last = last;
		while (parent->shared.rb.rb_left) {
			parent = vma_traits::of(parent->shared.rb.rb_left);
			if (parent->shared.rb_subtree_last < last)
				parent->shared.rb_subtree_last = last;
		}
		link = &parent->shared.rb.rb_left;
	}
	node->shared.rb_subtree_last = last;
	rb_link_node(&node->shared.rb, &parent->shared.rb, link);
	rb_insert_augmented(&node->shared.rb, &root->rb_root, &callbacks<vma_traits>::table);
}

void vma_interval_tree_remove(vm_area_struct *node, rb_root_cached *root) { remove<vma_traits>(node, root); }

vm_area_struct *vma_interval_tree_subtree_search(vm_area_struct *node, unsigned long start, unsigned long last)
{
	return subtree_search<vma_traits>(node, start, last);
}

void vma_interval_tree_augment_rotate(rb_node *old, rb_node *n) { callbacks<vma_traits>::rotate(old, n); }

vm_area_struct *vma_interval_tree_iter_first(rb_root_cached *root, unsigned long start, unsigned long last)
{
	return iter_first<vma_traits>(root, start, last);
}

vm_area_struct *vma_interval_tree_iter_next(vm_area_struct *node, unsigned long start, unsigned long last)
{
	return iter_next<vma_traits>(node, start, last);
}

void anon_vma_interval_tree_insert(anon_vma_chain *node, rb_root_cached *root) { insert<avc_traits>(node, root); }

void anon_vma_interval_tree_remove(anon_vma_chain *node, rb_root_cached *root) { remove<avc_traits>(node, root); }

anon_vma_chain *anon_vma_interval_tree_iter_first(rb_root_cached *root, unsigned long start, unsigned long last)
{
	return iter_first<avc_traits>(root, start, last);
}

anon_vma_chain *anon_vma_interval_tree_iter_next(anon_vma_chain *node, unsigned long start, unsigned long last)
{
	return iter_next<avc_traits>(node, start, last);
}
