// Associative array garbage collection: copy the tree keeping only the
// objects the caller wants, compacting nodes on the way back up, then swap
// the copy in with one edit. The copy is built without recursion (keys may
// be long, so trees may be deep): a new record's back pointer leads up the
// copy while the old records' back pointers lead up the original.
#include <korva/bug.h>
#include <korva/errno.h>
#include <korva/slab.h>
#include <korva/string.h>
#include "assoc_array_internal.h"

namespace {

unsigned long assoc_array_branch_count(const assoc_array_ptr *ptr)
{
	if (assoc_array_ptr_is_shortcut(ptr))
		ptr = assoc_array_ptr_to_shortcut(ptr)->next_node;
	return assoc_array_ptr_to_node(ptr)->nr_leaves_on_branch;
}

// Folds child nodes into `node` while their objects fit in its free slots,
// and sets its branch count. Passes repeat until nothing folds: a child
// passed over early can fit once later (possibly empty) children have been
// folded, and a branch of at most 16 objects must end as leaves only.
void assoc_array_gc_compress(assoc_array_node *node)
{
	int nr_free = 0;
	unsigned long nr_leaves = 0;
	for (assoc_array_ptr *ptr : node->slots) {
		if (!ptr)
			nr_free++;
		else if (assoc_array_ptr_is_leaf(ptr))
			nr_leaves++;
	}

	bool folded;
	do {
		folded = false;
		for (int slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
			assoc_array_ptr *ptr = node->slots[slot];
			if (!ptr || assoc_array_ptr_is_leaf(ptr))
				continue;
			if (assoc_array_branch_count(ptr) > static_cast<unsigned long>(nr_free) + 1)
				continue;
			// A shortcut above a small branch was removed when that
			// branch was finished.
			BUG_ON(assoc_array_ptr_is_shortcut(ptr));
			assoc_array_node *child = assoc_array_ptr_to_node(ptr);
			node->slots[slot] = nullptr;
			nr_free++;
			int next_slot = 0;
			for (assoc_array_ptr *p : child->slots) {
				if (!p)
					continue;
				BUG_ON(assoc_array_ptr_is_meta(p));
				while (next_slot < ASSOC_ARRAY_FAN_OUT && node->slots[next_slot])
					next_slot++;
				BUG_ON(next_slot >= ASSOC_ARRAY_FAN_OUT);
				node->slots[next_slot++] = p;
				nr_free--;
				nr_leaves++;
			}
			kfree(child);
			folded = true;
		}
	} while (folded);

	for (assoc_array_ptr *ptr : node->slots)
		if (ptr && assoc_array_ptr_is_meta(ptr))
			nr_leaves += assoc_array_branch_count(ptr);
	node->nr_leaves_on_branch = nr_leaves;
}

// Puts `ptr` (a node or shortcut of the copy) where its back pointer says.
void assoc_array_gc_link(assoc_array_ptr **new_root, assoc_array_ptr *ptr)
{
	assoc_array_ptr *parent;
	int slot;
	if (assoc_array_ptr_is_shortcut(ptr)) {
		parent = assoc_array_ptr_to_shortcut(ptr)->back_pointer;
		slot = assoc_array_ptr_to_shortcut(ptr)->parent_slot;
	} else {
		parent = assoc_array_ptr_to_node(ptr)->back_pointer;
		slot = assoc_array_ptr_to_node(ptr)->parent_slot;
	}
	if (!parent)
		*new_root = ptr;
	else
		assoc_array_ptr_to_node(parent)->slots[slot] = ptr;
}

// Simplifies the finished copy `new_n` where its neighbours allow it and
// returns the copy of its parent node (NULL at the root).
assoc_array_node *assoc_array_gc_finish_node(assoc_array_node *new_n, assoc_array_ptr **new_root)
{
	assoc_array_gc_compress(new_n);

	assoc_array_ptr *only = nullptr;
	int used = 0;
	for (assoc_array_ptr *ptr : new_n->slots)
		if (ptr) {
			used++;
			only = ptr;
		}

	assoc_array_ptr *up = new_n->back_pointer;
	int up_slot = new_n->parent_slot;

	if (used == 1 && assoc_array_ptr_is_meta(only) && assoc_array_ptr_is_shortcut(only)) {
		// A node holding nothing but a shortcut is dropped, along with a
		// shortcut above it, so that the lower shortcut links up directly.
		assoc_array_shortcut *s = assoc_array_ptr_to_shortcut(only);
		kfree(new_n);
		if (up && assoc_array_ptr_is_shortcut(up)) {
			assoc_array_shortcut *above = assoc_array_ptr_to_shortcut(up);
			up = above->back_pointer;
			up_slot = above->parent_slot;
			kfree(above);
		}
		s->back_pointer = up;
		s->parent_slot = up ? up_slot : 0;
		assoc_array_gc_link(new_root, only);
		return up ? assoc_array_ptr_to_node(up) : nullptr;
	}

	if (up && assoc_array_ptr_is_shortcut(up)) {
		assoc_array_shortcut *above = assoc_array_ptr_to_shortcut(up);
		up = above->back_pointer;
		up_slot = above->parent_slot;
		if (new_n->nr_leaves_on_branch <= static_cast<unsigned long>(ASSOC_ARRAY_FAN_OUT)) {
			// Leaves only now: no key bits need checking on the way in.
			kfree(above);
			new_n->back_pointer = up;
			new_n->parent_slot = static_cast<u8>(up ? up_slot : 0);
			assoc_array_gc_link(new_root, assoc_array_node_to_ptr(new_n));
		}
	}
	return up ? assoc_array_ptr_to_node(up) : nullptr;
}

} // namespace

int assoc_array_gc(assoc_array *array, const assoc_array_ops *ops,
		   bool (*iterator)(void *object, void *iterator_data), void *iterator_data)
{
	if (!array->root)
		return 0;

	auto *edit = static_cast<assoc_array_edit *>(kzalloc(sizeof(assoc_array_edit), GFP_KERNEL));
	if (!edit)
		return -ENOMEM;
	edit->array = array;
	edit->ops = ops;
	edit->ops_for_excised_subtree = ops;
	edit->set[0].ptr = &array->root;
	edit->excised_subtree = array->root;

	assoc_array_ptr *new_root = nullptr;
	assoc_array_ptr *new_parent = nullptr;
	assoc_array_ptr **new_ptr_pp = &new_root;
	assoc_array_ptr *cursor = array->root;
	assoc_array_node *node, *new_n;
	unsigned long nr_kept = 0;
	int slot;

descend:
	if (assoc_array_ptr_is_shortcut(cursor)) {
		assoc_array_shortcut *shortcut = assoc_array_ptr_to_shortcut(cursor);
		size_t size = assoc_array_shortcut_size(shortcut->skip_to_level);
		auto *new_s = static_cast<assoc_array_shortcut *>(kmalloc(size, GFP_KERNEL));
		if (!new_s)
			goto enomem;
		memcpy(new_s, shortcut, size);
		new_s->back_pointer = new_parent;
		new_s->next_node = nullptr;
		*new_ptr_pp = new_parent = assoc_array_shortcut_to_ptr(new_s);
		new_ptr_pp = &new_s->next_node;
		cursor = shortcut->next_node;
	}
	node = assoc_array_ptr_to_node(cursor);
	new_n = static_cast<assoc_array_node *>(kzalloc(sizeof(assoc_array_node), GFP_KERNEL));
	if (!new_n)
		goto enomem;
	new_n->back_pointer = new_parent;
	new_n->parent_slot = node->parent_slot;
	*new_ptr_pp = new_parent = assoc_array_node_to_ptr(new_n);
	slot = 0;

continue_node:
	for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		assoc_array_ptr *ptr = node->slots[slot];
		if (!ptr)
			continue;
		if (assoc_array_ptr_is_leaf(ptr)) {
			if (iterator(assoc_array_ptr_to_leaf(ptr), iterator_data)) {
				new_n->slots[slot] = ptr;
				nr_kept++;
			}
			continue;
		}
		new_ptr_pp = &new_n->slots[slot];
		cursor = ptr;
		goto descend;
	}

	{
		assoc_array_node *new_up = assoc_array_gc_finish_node(new_n, &new_root);

		assoc_array_ptr *old_up = node->back_pointer;
		slot = node->parent_slot;
		if (old_up && assoc_array_ptr_is_shortcut(old_up)) {
			assoc_array_shortcut *shortcut = assoc_array_ptr_to_shortcut(old_up);
			old_up = shortcut->back_pointer;
			slot = shortcut->parent_slot;
		}
		if (old_up) {
			BUG_ON(!new_up);
			node = assoc_array_ptr_to_node(old_up);
			new_n = new_up;
			new_parent = assoc_array_node_to_ptr(new_n);
			slot++;
			goto continue_node;
		}
	}

	edit->set[0].to = new_root;
	assoc_array_apply_edit(edit);
	array->nr_leaves_on_tree = nr_kept;
	return 0;

enomem:
	// The references the iterator took for the copy go with it.
	assoc_array_destroy_subtree(new_root, ops);
	kfree(edit);
	return -ENOMEM;
}
