// Associative array: walks, lookup, iteration, destruction and the edit
// scripts for insertion, deletion and clearing.
//
// Invariants the code below keeps:
//  - a node holding metadata (nodes or shortcuts) sits at the level its
//    position implies, and each metadata pointer is in the slot of its
//    segment at that level; a node holding only leaves may sit anywhere,
//    since a lookup scans all its slots;
//  - a shortcut always leads to a node, never to another shortcut;
//  - a shortcut's index_key holds the key bits from 0 up to skip_to_level.
#include <korva/atomic.h>
#include <korva/bitops.h>
#include <korva/bug.h>
#include <korva/errno.h>
#include <korva/slab.h>
#include <korva/string.h>
#include "assoc_array_internal.h"

namespace {

assoc_array_walk_status assoc_array_walk(const assoc_array *array, const assoc_array_ops *ops,
					 const void *index_key, assoc_array_walk_result *result)
{
	assoc_array_ptr *cursor = READ_ONCE(array->root);
	if (!cursor)
		return assoc_array_walk_tree_empty;

	int parent_level = ASSOC_ARRAY_ROOT_PARENT_LEVEL;
	unsigned long segments = ops->get_key_chunk(index_key, 0);
	int chunk = 0; // which key chunk `segments` holds
	auto fetch = [&](int level) {
		if ((level >> ASSOC_ARRAY_KEY_CHUNK_SHIFT) != chunk) {
			chunk = level >> ASSOC_ARRAY_KEY_CHUNK_SHIFT;
			segments = ops->get_key_chunk(index_key, level);
		}
	};

	for (;;) {
		int level;
		if (assoc_array_ptr_is_shortcut(cursor)) {
			assoc_array_shortcut *shortcut = assoc_array_ptr_to_shortcut(cursor);
			int skip = shortcut->skip_to_level;
			int sc_level = parent_level + ASSOC_ARRAY_LEVEL_STEP;
			BUG_ON(sc_level > skip);
			while (sc_level < skip) {
				fetch(sc_level);
				unsigned long sc_segments =
					shortcut->index_key[sc_level >> ASSOC_ARRAY_KEY_CHUNK_SHIFT];
				unsigned long dissimilarity = segments ^ sc_segments;
				// The chunk end, not sc_level rounded up: a chunk-aligned
				// sc_level still has a whole chunk ahead of it.
				int chunk_end = (sc_level & ~ASSOC_ARRAY_KEY_CHUNK_MASK) +
						ASSOC_ARRAY_KEY_CHUNK_SIZE;
				int next_sc_level;
				if (chunk_end > skip) {
					int shift = skip & ASSOC_ARRAY_KEY_CHUNK_MASK;
					dissimilarity &= ~(ULONG_MAX << shift);
					next_sc_level = skip;
				} else {
					next_sc_level = chunk_end;
				}
				if (dissimilarity) {
					result->wrong_shortcut.shortcut = shortcut;
					result->wrong_shortcut.level = parent_level;
					result->wrong_shortcut.sc_level = sc_level;
					result->wrong_shortcut.sc_segments = sc_segments;
					result->wrong_shortcut.dissimilarity = dissimilarity;
					return assoc_array_walk_found_wrong_shortcut;
				}
				sc_level = next_sc_level;
			}
			cursor = READ_ONCE(shortcut->next_node);
			level = skip;
		} else {
			level = parent_level + ASSOC_ARRAY_LEVEL_STEP;
		}

		assoc_array_node *node = assoc_array_ptr_to_node(cursor);
		fetch(level);
		int slot = (segments >> (level & ASSOC_ARRAY_KEY_CHUNK_MASK)) & ASSOC_ARRAY_FAN_MASK;
		assoc_array_ptr *ptr = READ_ONCE(node->slots[slot]);
		if (!assoc_array_ptr_is_meta(ptr)) {
			result->terminal_node.node = node;
			result->terminal_node.level = level;
			result->terminal_node.slot = slot;
			return assoc_array_walk_found_terminal_node;
		}
		cursor = ptr;
		parent_level = level;
	}
}

// Where the pointer to the node or shortcut `x` (whose back pointer and
// parent slot are given) is stored.
assoc_array_ptr **assoc_array_link_to(assoc_array *array, assoc_array_ptr *back_pointer,
				      int parent_slot)
{
	if (!back_pointer)
		return &array->root;
	if (assoc_array_ptr_is_shortcut(back_pointer))
		return &assoc_array_ptr_to_shortcut(back_pointer)->next_node;
	return &assoc_array_ptr_to_node(back_pointer)->slots[parent_slot];
}

void assoc_array_free_meta(assoc_array_ptr *ptr)
{
	if (assoc_array_ptr_is_shortcut(ptr))
		kfree(assoc_array_ptr_to_shortcut(ptr));
	else
		kfree(assoc_array_ptr_to_node(ptr));
}

assoc_array_ptr **assoc_array_back_pointer_of(assoc_array_ptr *ptr)
{
	if (assoc_array_ptr_is_shortcut(ptr))
		return &assoc_array_ptr_to_shortcut(ptr)->back_pointer;
	return &assoc_array_ptr_to_node(ptr)->back_pointer;
}

void assoc_array_rcu_cleanup(rcu_head *head)
{
	assoc_array_edit *edit = container_of(head, assoc_array_edit, rcu);

	if (edit->dead_leaf)
		edit->ops->free_object(assoc_array_ptr_to_leaf(edit->dead_leaf));
	for (assoc_array_ptr *meta : edit->excised_meta)
		if (meta)
			assoc_array_free_meta(meta);
	if (edit->excised_subtree) {
		BUG_ON(assoc_array_ptr_is_leaf(edit->excised_subtree));
		*assoc_array_back_pointer_of(edit->excised_subtree) = nullptr;
		assoc_array_destroy_subtree(edit->excised_subtree, edit->ops_for_excised_subtree);
	}
	kfree(edit);
}

bool assoc_array_insert_in_empty_tree(assoc_array_edit *edit)
{
	auto *new_n0 = static_cast<assoc_array_node *>(kzalloc(sizeof(assoc_array_node), GFP_KERNEL));
	if (!new_n0)
		return false;
	edit->new_meta[0] = assoc_array_node_to_ptr(new_n0);
	edit->leaf_p = &new_n0->slots[0];
	edit->adjust_count_on = new_n0;
	edit->set[0].ptr = &edit->array->root;
	edit->set[0].to = assoc_array_node_to_ptr(new_n0);
	return true;
}

// Splits a full node whose segment cache is filled: new_n0 replaces it,
// new_n1 takes the first segment that two of the 17 leaves share.
void assoc_array_split_node(assoc_array_edit *edit, assoc_array_node *node,
			    assoc_array_node *new_n0, assoc_array_node *new_n1)
{
	new_n0->nr_leaves_on_branch = node->nr_leaves_on_branch;
	new_n1->nr_leaves_on_branch = 0;

	// Two leaves must share a slot: a leaf whose segment names a metadata
	// slot would live behind that pointer, so N leaf slots hold N + 1
	// leaves over at most N segments.
	int i, j = 0, slot = -1;
	for (i = 0; i < ASSOC_ARRAY_FAN_OUT && slot < 0; i++) {
		if (edit->segment_cache[i] == 0xff)
			continue;
		for (j = i + 1; j < ASSOC_ARRAY_FAN_OUT + 1; j++)
			if (edit->segment_cache[j] == edit->segment_cache[i]) {
				slot = edit->segment_cache[i];
				break;
			}
	}
	BUG_ON(slot < 0 || slot >= ASSOC_ARRAY_FAN_OUT);
	new_n1->parent_slot = static_cast<u8>(slot);

	for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
		new_n0->slots[i] = assoc_array_ptr_is_meta(node->slots[i]) ? node->slots[i] : nullptr;
	BUG_ON(new_n0->slots[slot]);
	new_n0->slots[slot] = assoc_array_node_to_ptr(new_n1);

	int free_slot = -1, next_slot = 0;
	auto next_free = [&] {
		do
			free_slot++;
		while (new_n0->slots[free_slot]);
		return free_slot;
	};
	for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		if (assoc_array_ptr_is_meta(node->slots[i]))
			continue;
		if (edit->segment_cache[i] == slot) {
			new_n1->slots[next_slot++] = node->slots[i];
			new_n1->nr_leaves_on_branch++;
		} else {
			new_n0->slots[next_free()] = node->slots[i];
		}
	}
	if (edit->segment_cache[ASSOC_ARRAY_FAN_OUT] != slot) {
		edit->leaf_p = &new_n0->slots[next_free()];
		edit->adjust_count_on = new_n0;
	} else {
		edit->leaf_p = &new_n1->slots[next_slot++];
		edit->adjust_count_on = new_n1;
	}
	BUG_ON(next_slot <= 1);

	edit->set_backpointers_to = assoc_array_node_to_ptr(new_n0);
	for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		if (edit->segment_cache[i] != 0xff)
			continue;
		assoc_array_ptr *ptr = node->slots[i];
		BUG_ON(assoc_array_ptr_is_leaf(ptr));
		edit->set_backpointers[i] = assoc_array_back_pointer_of(ptr);
	}
	edit->excised_meta[0] = assoc_array_node_to_ptr(node);
}

u8 assoc_array_segment(unsigned long chunk, int level)
{
	return (chunk >> (level & ASSOC_ARRAY_KEY_CHUNK_MASK)) & ASSOC_ARRAY_FAN_MASK;
}

bool assoc_array_insert_into_terminal_node(assoc_array_edit *edit, const assoc_array_ops *ops,
					   const void *index_key,
					   const assoc_array_walk_result *result)
{
	assoc_array_node *node = result->terminal_node.node;
	int level = result->terminal_node.level;
	edit->segment_cache[ASSOC_ARRAY_FAN_OUT] = static_cast<u8>(result->terminal_node.slot);

	int free_slot = -1;
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		assoc_array_ptr *ptr = node->slots[i];
		if (!ptr) {
			free_slot = i;
			continue;
		}
		if (assoc_array_ptr_is_leaf(ptr) &&
		    ops->compare_object(assoc_array_ptr_to_leaf(ptr), index_key)) {
			edit->leaf_p = &node->slots[i];
			edit->dead_leaf = node->slots[i];
			return true;
		}
	}
	if (free_slot >= 0) {
		edit->leaf_p = &node->slots[free_slot];
		edit->adjust_count_on = node;
		return true;
	}

	auto *new_n0 = static_cast<assoc_array_node *>(kzalloc(sizeof(assoc_array_node), GFP_KERNEL));
	if (!new_n0)
		return false;
	edit->new_meta[0] = assoc_array_node_to_ptr(new_n0);
	auto *new_n1 = static_cast<assoc_array_node *>(kzalloc(sizeof(assoc_array_node), GFP_KERNEL));
	if (!new_n1)
		return false;
	edit->new_meta[1] = assoc_array_node_to_ptr(new_n1);

	bool have_meta = false;
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		assoc_array_ptr *ptr = node->slots[i];
		if (assoc_array_ptr_is_meta(ptr)) {
			edit->segment_cache[i] = 0xff;
			have_meta = true;
			continue;
		}
		unsigned long chunk = ops->get_object_key_chunk(assoc_array_ptr_to_leaf(ptr), level);
		edit->segment_cache[i] = assoc_array_segment(chunk, level);
	}

	bool all_cluster = !have_meta;
	for (int i = 1; i <= ASSOC_ARRAY_FAN_OUT && all_cluster; i++)
		all_cluster = edit->segment_cache[i] == edit->segment_cache[0];

	if (!all_cluster) {
		new_n0->back_pointer = node->back_pointer;
		new_n0->parent_slot = node->parent_slot;
		new_n1->back_pointer = assoc_array_node_to_ptr(new_n0);
		edit->set[0].ptr = assoc_array_link_to(edit->array, node->back_pointer,
						       node->parent_slot);
		edit->set[0].to = assoc_array_node_to_ptr(new_n0);
		assoc_array_split_node(edit, node, new_n0, new_n1);
		return true;
	}

	// All 17 leaves share this segment: put a shortcut in the node's place
	// that skips to the first level at which they differ, and split there.
	int diff = INT_MAX;
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		int x = ops->diff_objects(assoc_array_ptr_to_leaf(node->slots[i]), index_key);
		if (x < diff) {
			BUG_ON(x < 0);
			diff = x;
		}
	}
	BUG_ON(diff == INT_MAX);
	BUG_ON(diff < level + ASSOC_ARRAY_LEVEL_STEP);

	int skip = diff & ~ASSOC_ARRAY_LEVEL_STEP_MASK;
	auto *new_s0 = static_cast<assoc_array_shortcut *>(
		kzalloc(assoc_array_shortcut_size(skip), GFP_KERNEL));
	if (!new_s0)
		return false;
	edit->new_meta[2] = assoc_array_shortcut_to_ptr(new_s0);

	// A shortcut must not lead to another, so a shortcut above the node is
	// retired and the new one covers its bits too.
	assoc_array_ptr *above = node->back_pointer;
	int above_slot = node->parent_slot;
	if (above && assoc_array_ptr_is_shortcut(above)) {
		assoc_array_shortcut *old = assoc_array_ptr_to_shortcut(above);
		edit->excised_meta[1] = above;
		above = old->back_pointer;
		above_slot = old->parent_slot;
	}
	new_s0->back_pointer = above;
	new_s0->parent_slot = above ? above_slot : 0;
	new_s0->next_node = assoc_array_node_to_ptr(new_n0);
	new_s0->skip_to_level = skip;
	new_n0->back_pointer = assoc_array_shortcut_to_ptr(new_s0);
	new_n0->parent_slot = 0;
	new_n1->back_pointer = assoc_array_node_to_ptr(new_n0);
	edit->set[0].ptr = assoc_array_link_to(edit->array, above, above_slot);
	edit->set[0].to = assoc_array_shortcut_to_ptr(new_s0);

	int keylen = (skip + ASSOC_ARRAY_KEY_CHUNK_MASK) >> ASSOC_ARRAY_KEY_CHUNK_SHIFT;
	for (int i = 0; i < keylen; i++)
		new_s0->index_key[i] = ops->get_key_chunk(index_key, i * ASSOC_ARRAY_KEY_CHUNK_SIZE);
	if (skip & ASSOC_ARRAY_KEY_CHUNK_MASK)
		new_s0->index_key[keylen - 1] &= ~(ULONG_MAX << (skip & ASSOC_ARRAY_KEY_CHUNK_MASK));

	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		unsigned long chunk =
			ops->get_object_key_chunk(assoc_array_ptr_to_leaf(node->slots[i]), skip);
		edit->segment_cache[i] = assoc_array_segment(chunk, skip);
	}
	edit->segment_cache[ASSOC_ARRAY_FAN_OUT] =
		assoc_array_segment(ops->get_key_chunk(index_key, skip), skip);
	assoc_array_split_node(edit, node, new_n0, new_n1);
	return true;
}

// The new key leaves a shortcut part-way: cut it at the first differing
// level and hang a node there that holds both the rest and the new leaf.
bool assoc_array_insert_mid_shortcut(assoc_array_edit *edit,
				     const assoc_array_walk_result *result)
{
	assoc_array_shortcut *shortcut = result->wrong_shortcut.shortcut;
	int level = result->wrong_shortcut.level;
	int sc_level = result->wrong_shortcut.sc_level;
	unsigned long sc_segments = result->wrong_shortcut.sc_segments;
	unsigned long dissimilarity = result->wrong_shortcut.dissimilarity;

	int diff = (__ffs(dissimilarity) & ~ASSOC_ARRAY_LEVEL_STEP_MASK) +
		   (sc_level & ~ASSOC_ARRAY_KEY_CHUNK_MASK);

	BUG_ON(shortcut->back_pointer && assoc_array_ptr_is_shortcut(shortcut->back_pointer));
	edit->set[0].ptr =
		assoc_array_link_to(edit->array, shortcut->back_pointer, shortcut->parent_slot);
	edit->excised_meta[0] = assoc_array_shortcut_to_ptr(shortcut);

	auto *new_n0 = static_cast<assoc_array_node *>(kzalloc(sizeof(assoc_array_node), GFP_KERNEL));
	if (!new_n0)
		return false;
	edit->new_meta[0] = assoc_array_node_to_ptr(new_n0);
	edit->adjust_count_on = new_n0;

	if (diff > level + ASSOC_ARRAY_LEVEL_STEP) {
		auto *new_s0 = static_cast<assoc_array_shortcut *>(
			kzalloc(assoc_array_shortcut_size(diff), GFP_KERNEL));
		if (!new_s0)
			return false;
		edit->new_meta[1] = assoc_array_shortcut_to_ptr(new_s0);
		edit->set[0].to = assoc_array_shortcut_to_ptr(new_s0);
		new_s0->back_pointer = shortcut->back_pointer;
		new_s0->parent_slot = shortcut->parent_slot;
		new_s0->next_node = assoc_array_node_to_ptr(new_n0);
		new_s0->skip_to_level = diff;
		new_n0->back_pointer = assoc_array_shortcut_to_ptr(new_s0);
		new_n0->parent_slot = 0;

		int keylen = (diff + ASSOC_ARRAY_KEY_CHUNK_MASK) >> ASSOC_ARRAY_KEY_CHUNK_SHIFT;
		memcpy(new_s0->index_key, shortcut->index_key, keylen * sizeof(unsigned long));
		if (diff & ASSOC_ARRAY_KEY_CHUNK_MASK)
			new_s0->index_key[keylen - 1] &=
				~(ULONG_MAX << (diff & ASSOC_ARRAY_KEY_CHUNK_MASK));
	} else {
		edit->set[0].to = assoc_array_node_to_ptr(new_n0);
		new_n0->back_pointer = shortcut->back_pointer;
		new_n0->parent_slot = static_cast<u8>(shortcut->parent_slot);
	}

	assoc_array_node *side = assoc_array_ptr_to_node(shortcut->next_node);
	new_n0->nr_leaves_on_branch = side->nr_leaves_on_branch;

	int sc_slot = assoc_array_segment(sc_segments, diff);
	if (diff + ASSOC_ARRAY_LEVEL_STEP < shortcut->skip_to_level) {
		auto *new_s1 = static_cast<assoc_array_shortcut *>(
			kzalloc(assoc_array_shortcut_size(shortcut->skip_to_level), GFP_KERNEL));
		if (!new_s1)
			return false;
		edit->new_meta[2] = assoc_array_shortcut_to_ptr(new_s1);
		new_s1->back_pointer = assoc_array_node_to_ptr(new_n0);
		new_s1->parent_slot = sc_slot;
		new_s1->next_node = shortcut->next_node;
		new_s1->skip_to_level = shortcut->skip_to_level;
		memcpy(new_s1->index_key, shortcut->index_key,
		       assoc_array_shortcut_size(shortcut->skip_to_level) -
			       sizeof(assoc_array_shortcut));
		new_n0->slots[sc_slot] = assoc_array_shortcut_to_ptr(new_s1);
		edit->set[1].ptr = &side->back_pointer;
		edit->set[1].to = assoc_array_shortcut_to_ptr(new_s1);
	} else {
		// The node below keeps its record: its parent slot changes before
		// its back pointer, and the old shortcut never reads the slot.
		new_n0->slots[sc_slot] = shortcut->next_node;
		edit->set_parent_slot[0].p = &side->parent_slot;
		edit->set_parent_slot[0].to = static_cast<u8>(sc_slot);
		edit->set_backpointers[0] = &side->back_pointer;
		edit->set_backpointers_to = assoc_array_node_to_ptr(new_n0);
	}

	edit->leaf_p = &new_n0->slots[sc_slot == 0 ? 1 : 0];
	return true;
}

struct assoc_array_delete_collapse_context {
	assoc_array_node *node;
	const void *skip_leaf;
	int slot;
};

int assoc_array_delete_collapse_iterator(const void *leaf, void *iterator_data)
{
	auto *collapse = static_cast<assoc_array_delete_collapse_context *>(iterator_data);
	if (leaf == collapse->skip_leaf)
		return 0;
	BUG_ON(collapse->slot >= ASSOC_ARRAY_FAN_OUT);
	collapse->node->slots[collapse->slot++] = assoc_array_leaf_to_ptr(leaf);
	return 0;
}

} // namespace

int assoc_array_subtree_iterate(const assoc_array_ptr *root, const assoc_array_ptr *stop,
				int (*iterator)(const void *leaf, void *iterator_data),
				void *iterator_data)
{
	const assoc_array_ptr *cursor = root, *parent;
	const assoc_array_node *node;
	int slot;

begin_node:
	if (assoc_array_ptr_is_shortcut(cursor))
		cursor = READ_ONCE(assoc_array_ptr_to_shortcut(cursor)->next_node);
	node = assoc_array_ptr_to_node(cursor);

	// Leaves first: if an insertion splits this node while we descend, its
	// leaves have already been seen (some may be seen twice, none missed).
	{
		bool has_meta = false;
		for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
			const assoc_array_ptr *ptr = READ_ONCE(node->slots[slot]);
			if (!ptr)
				continue;
			if (assoc_array_ptr_is_meta(ptr)) {
				has_meta = true;
				continue;
			}
			int ret = iterator(assoc_array_ptr_to_leaf(ptr), iterator_data);
			if (ret)
				return ret;
		}
		if (!has_meta)
			goto finished_node;
	}
	slot = 0;

continue_node:
	node = assoc_array_ptr_to_node(cursor);
	for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		const assoc_array_ptr *ptr = READ_ONCE(node->slots[slot]);
		if (assoc_array_ptr_is_meta(ptr)) {
			cursor = ptr;
			goto begin_node;
		}
	}

finished_node:
	parent = READ_ONCE(node->back_pointer);
	slot = node->parent_slot;
	if (parent == stop)
		return 0;
	if (assoc_array_ptr_is_shortcut(parent)) {
		const assoc_array_shortcut *shortcut = assoc_array_ptr_to_shortcut(parent);
		parent = READ_ONCE(shortcut->back_pointer);
		slot = shortcut->parent_slot;
		if (parent == stop)
			return 0;
	}
	cursor = parent;
	slot++;
	goto continue_node;
}

int assoc_array_iterate(const assoc_array *array,
			int (*iterator)(const void *object, void *iterator_data),
			void *iterator_data)
{
	assoc_array_ptr *root = READ_ONCE(array->root);
	if (!root)
		return 0;
	return assoc_array_subtree_iterate(root, nullptr, iterator, iterator_data);
}

void *assoc_array_find(const assoc_array *array, const assoc_array_ops *ops,
		       const void *index_key)
{
	assoc_array_walk_result result;
	if (assoc_array_walk(array, ops, index_key, &result) !=
	    assoc_array_walk_found_terminal_node)
		return nullptr;

	const assoc_array_node *node = result.terminal_node.node;
	for (int slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		const assoc_array_ptr *ptr = READ_ONCE(node->slots[slot]);
		if (ptr && assoc_array_ptr_is_leaf(ptr)) {
			void *leaf = assoc_array_ptr_to_leaf(ptr);
			if (ops->compare_object(leaf, index_key))
				return leaf;
		}
	}
	return nullptr;
}

void assoc_array_destroy_subtree(assoc_array_ptr *root, const assoc_array_ops *ops)
{
	assoc_array_ptr *cursor = root, *parent = nullptr;
	assoc_array_node *node;
	assoc_array_shortcut *shortcut;
	int slot = -1;

	if (!root)
		return;

descend:
	if (assoc_array_ptr_is_shortcut(cursor)) {
		shortcut = assoc_array_ptr_to_shortcut(cursor);
		BUG_ON(shortcut->back_pointer != parent);
		BUG_ON(slot != -1 && shortcut->parent_slot != slot);
		parent = cursor;
		cursor = shortcut->next_node;
		slot = -1;
		if (!cursor) {
			// Only a tree under construction has a shortcut without
			// its node yet.
			cursor = parent;
			goto ascend_from_shortcut;
		}
		BUG_ON(!assoc_array_ptr_is_node(cursor));
	}
	node = assoc_array_ptr_to_node(cursor);
	BUG_ON(node->back_pointer != parent);
	BUG_ON(slot != -1 && node->parent_slot != slot);
	slot = 0;

continue_node:
	for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		assoc_array_ptr *ptr = node->slots[slot];
		if (!ptr)
			continue;
		if (assoc_array_ptr_is_meta(ptr)) {
			parent = cursor;
			cursor = ptr;
			goto descend;
		}
		if (ops)
			ops->free_object(assoc_array_ptr_to_leaf(ptr));
	}

	parent = node->back_pointer;
	slot = node->parent_slot;
	kfree(node);
	if (!parent)
		return;
	if (assoc_array_ptr_is_shortcut(parent)) {
		shortcut = assoc_array_ptr_to_shortcut(parent);
		BUG_ON(shortcut->next_node != cursor);
		cursor = parent;
	ascend_from_shortcut:
		shortcut = assoc_array_ptr_to_shortcut(cursor);
		parent = shortcut->back_pointer;
		slot = shortcut->parent_slot;
		kfree(shortcut);
		if (!parent)
			return;
		BUG_ON(!assoc_array_ptr_is_node(parent));
	}
	cursor = parent;
	node = assoc_array_ptr_to_node(cursor);
	slot++;
	goto continue_node;
}

void assoc_array_destroy(assoc_array *array, const assoc_array_ops *ops)
{
	assoc_array_destroy_subtree(array->root, ops);
	array->root = nullptr;
	array->nr_leaves_on_tree = 0;
}

assoc_array_edit *assoc_array_insert(assoc_array *array, const assoc_array_ops *ops,
				     const void *index_key, void *object)
{
	// Bit 0 tags metadata, so it cannot be part of an object pointer.
	BUG_ON(assoc_array_ptr_is_meta(assoc_array_leaf_to_ptr(object)));

	auto *edit = static_cast<assoc_array_edit *>(kzalloc(sizeof(assoc_array_edit), GFP_KERNEL));
	if (!edit)
		return ERR_PTR<assoc_array_edit>(-ENOMEM);
	edit->array = array;
	edit->ops = ops;
	edit->leaf = assoc_array_leaf_to_ptr(object);
	edit->adjust_count_by = 1;

	assoc_array_walk_result result;
	bool ok = false;
	switch (assoc_array_walk(array, ops, index_key, &result)) {
	case assoc_array_walk_tree_empty:
		ok = assoc_array_insert_in_empty_tree(edit);
		break;
	case assoc_array_walk_found_terminal_node:
		ok = assoc_array_insert_into_terminal_node(edit, ops, index_key, &result);
		break;
	case assoc_array_walk_found_wrong_shortcut:
		ok = assoc_array_insert_mid_shortcut(edit, &result);
		break;
	}
	if (!ok) {
		assoc_array_cancel_edit(edit);
		return ERR_PTR<assoc_array_edit>(-ENOMEM);
	}
	return edit;
}

void assoc_array_insert_set_object(assoc_array_edit *edit, void *object)
{
	BUG_ON(!object);
	BUG_ON(assoc_array_ptr_is_meta(assoc_array_leaf_to_ptr(object)));
	edit->leaf = assoc_array_leaf_to_ptr(object);
}

assoc_array_edit *assoc_array_delete(assoc_array *array, const assoc_array_ops *ops,
				     const void *index_key)
{
	assoc_array_walk_result result;
	if (assoc_array_walk(array, ops, index_key, &result) !=
	    assoc_array_walk_found_terminal_node)
		return nullptr;

	assoc_array_node *node = result.terminal_node.node;
	int slot;
	for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		assoc_array_ptr *ptr = node->slots[slot];
		if (ptr && assoc_array_ptr_is_leaf(ptr) &&
		    ops->compare_object(assoc_array_ptr_to_leaf(ptr), index_key))
			break;
	}
	if (slot == ASSOC_ARRAY_FAN_OUT)
		return nullptr;
	BUG_ON(array->nr_leaves_on_tree == 0);

	auto *edit = static_cast<assoc_array_edit *>(kzalloc(sizeof(assoc_array_edit), GFP_KERNEL));
	if (!edit)
		return ERR_PTR<assoc_array_edit>(-ENOMEM);
	edit->array = array;
	edit->ops = ops;
	edit->adjust_count_by = -1;
	edit->dead_leaf = node->slots[slot];
	edit->set[0].ptr = &node->slots[slot];
	edit->set[0].to = nullptr;
	edit->adjust_count_on = node;

	if (array->nr_leaves_on_tree == 1) {
		edit->set[1].ptr = &array->root;
		edit->set[1].to = nullptr;
		edit->adjust_count_on = nullptr;
		edit->excised_subtree = array->root;
		return edit;
	}

	if (node->nr_leaves_on_branch > ASSOC_ARRAY_FAN_OUT + 1)
		return edit;

	bool has_meta = false;
	for (assoc_array_ptr *ptr : node->slots)
		has_meta |= assoc_array_ptr_is_meta(ptr);

	// Climb while the next node up would also fit in one node after the
	// removal.
	assoc_array_node *top = node;
	for (;;) {
		assoc_array_ptr *ptr = top->back_pointer;
		if (ptr && assoc_array_ptr_is_shortcut(ptr))
			ptr = assoc_array_ptr_to_shortcut(ptr)->back_pointer;
		if (!ptr)
			break;
		assoc_array_node *up = assoc_array_ptr_to_node(ptr);
		if (up->nr_leaves_on_branch > ASSOC_ARRAY_FAN_OUT + 1)
			break;
		top = up;
	}
	if (!has_meta && top == node)
		return edit;

	auto *new_n0 = static_cast<assoc_array_node *>(kzalloc(sizeof(assoc_array_node), GFP_KERNEL));
	if (!new_n0) {
		kfree(edit);
		return ERR_PTR<assoc_array_edit>(-ENOMEM);
	}
	edit->new_meta[0] = assoc_array_node_to_ptr(new_n0);
	new_n0->back_pointer = top->back_pointer;
	new_n0->parent_slot = top->parent_slot;
	new_n0->nr_leaves_on_branch = top->nr_leaves_on_branch;
	edit->adjust_count_on = new_n0;

	assoc_array_delete_collapse_context collapse = {
		new_n0, assoc_array_ptr_to_leaf(edit->dead_leaf), 0};
	assoc_array_subtree_iterate(assoc_array_node_to_ptr(top), top->back_pointer,
				    assoc_array_delete_collapse_iterator, &collapse);
	BUG_ON(static_cast<unsigned long>(collapse.slot) != new_n0->nr_leaves_on_branch - 1);

	edit->set[1].ptr = assoc_array_link_to(array, top->back_pointer, top->parent_slot);
	edit->set[1].to = assoc_array_node_to_ptr(new_n0);
	edit->excised_subtree = assoc_array_node_to_ptr(top);
	return edit;
}

assoc_array_edit *assoc_array_clear(assoc_array *array, const assoc_array_ops *ops)
{
	if (!array->root)
		return nullptr;
	auto *edit = static_cast<assoc_array_edit *>(kzalloc(sizeof(assoc_array_edit), GFP_KERNEL));
	if (!edit)
		return ERR_PTR<assoc_array_edit>(-ENOMEM);
	edit->array = array;
	edit->ops = ops;
	edit->set[1].ptr = &array->root;
	edit->set[1].to = nullptr;
	edit->excised_subtree = array->root;
	edit->ops_for_excised_subtree = ops;
	return edit;
}

void assoc_array_apply_edit(assoc_array_edit *edit)
{
	// Each group is visible before the next: a reader sees the new leaf
	// before it can reach it, and moved records point at their new
	// parents before the parents are linked in.
	smp_wmb();
	if (edit->leaf_p)
		WRITE_ONCE(*edit->leaf_p, edit->leaf);

	smp_wmb();
	for (auto &s : edit->set_parent_slot)
		if (s.p)
			WRITE_ONCE(*s.p, s.to);

	smp_wmb();
	for (assoc_array_ptr **bp : edit->set_backpointers)
		if (bp)
			WRITE_ONCE(*bp, edit->set_backpointers_to);

	smp_wmb();
	for (auto &s : edit->set)
		if (s.ptr)
			WRITE_ONCE(*s.ptr, s.to);

	assoc_array *array = edit->array;
	if (!array->root) {
		array->nr_leaves_on_tree = 0;
	} else if (edit->adjust_count_on) {
		assoc_array_node *node = edit->adjust_count_on;
		for (;;) {
			node->nr_leaves_on_branch += edit->adjust_count_by;
			assoc_array_ptr *ptr = node->back_pointer;
			if (ptr && assoc_array_ptr_is_shortcut(ptr))
				ptr = assoc_array_ptr_to_shortcut(ptr)->back_pointer;
			if (!ptr)
				break;
			node = assoc_array_ptr_to_node(ptr);
		}
		array->nr_leaves_on_tree += edit->adjust_count_by;
	}

	call_rcu(&edit->rcu, assoc_array_rcu_cleanup);
}

void assoc_array_cancel_edit(assoc_array_edit *edit)
{
	for (assoc_array_ptr *meta : edit->new_meta)
		if (meta)
			assoc_array_free_meta(meta);
	kfree(edit);
}
