#pragma once
// Internal records of the associative array, for its implementation and for
// code that checks the shape of a tree.
#include <korva/assoc_array.h>
#include <korva/rcupdate.h>

constexpr int ASSOC_ARRAY_FAN_OUT = 16;
constexpr int ASSOC_ARRAY_FAN_MASK = ASSOC_ARRAY_FAN_OUT - 1;
constexpr int ASSOC_ARRAY_LEVEL_STEP = 4;
constexpr int ASSOC_ARRAY_LEVEL_STEP_MASK = ASSOC_ARRAY_LEVEL_STEP - 1;
constexpr int ASSOC_ARRAY_KEY_CHUNK_SIZE = 64;
constexpr int ASSOC_ARRAY_KEY_CHUNK_SHIFT = 6;
constexpr int ASSOC_ARRAY_KEY_CHUNK_MASK = ASSOC_ARRAY_KEY_CHUNK_SIZE - 1;
static_assert(sizeof(unsigned long) * 8 == ASSOC_ARRAY_KEY_CHUNK_SIZE);

// Tag bits of an assoc_array_ptr: bit 0 clear is a leaf (or NULL); 01 is a
// node, 11 a shortcut.
constexpr unsigned long ASSOC_ARRAY_PTR_TYPE_MASK = 0x1;
constexpr unsigned long ASSOC_ARRAY_PTR_LEAF_TYPE = 0x0;
constexpr unsigned long ASSOC_ARRAY_PTR_META_TYPE = 0x1;
constexpr unsigned long ASSOC_ARRAY_PTR_SUBTYPE_MASK = 0x2;
constexpr unsigned long ASSOC_ARRAY_PTR_NODE_SUBTYPE = 0x0;
constexpr unsigned long ASSOC_ARRAY_PTR_SHORTCUT_SUBTYPE = 0x2;

struct assoc_array_node {
	assoc_array_ptr *back_pointer;
	u8 parent_slot;
	assoc_array_ptr *slots[ASSOC_ARRAY_FAN_OUT];
	unsigned long nr_leaves_on_branch;
};

struct assoc_array_shortcut {
	assoc_array_ptr *back_pointer;
	int parent_slot;
	int skip_to_level;
	assoc_array_ptr *next_node;
	unsigned long index_key[]; // chunks covering bits [0, skip_to_level)
};

struct assoc_array_edit {
	rcu_head rcu;
	assoc_array *array;
	const assoc_array_ops *ops;
	const assoc_array_ops *ops_for_excised_subtree;
	assoc_array_ptr *leaf;
	assoc_array_ptr **leaf_p;
	assoc_array_ptr *dead_leaf;
	assoc_array_ptr *new_meta[3];
	// A full node below a shortcut that must become a shortcut itself
	// retires both the node and the shortcut above it, hence two.
	assoc_array_ptr *excised_meta[2];
	assoc_array_ptr *excised_subtree;
	assoc_array_ptr **set_backpointers[ASSOC_ARRAY_FAN_OUT];
	assoc_array_ptr *set_backpointers_to;
	assoc_array_node *adjust_count_on;
	long adjust_count_by;
	struct {
		assoc_array_ptr **ptr;
		assoc_array_ptr *to;
	} set[2];
	struct {
		u8 *p;
		u8 to;
	} set_parent_slot[1];
	u8 segment_cache[ASSOC_ARRAY_FAN_OUT + 1];
};

inline unsigned long assoc_array_ptr_bits(const assoc_array_ptr *x)
{
	return reinterpret_cast<unsigned long>(x);
}
inline bool assoc_array_ptr_is_meta(const assoc_array_ptr *x)
{
	return assoc_array_ptr_bits(x) & ASSOC_ARRAY_PTR_TYPE_MASK;
}
inline bool assoc_array_ptr_is_leaf(const assoc_array_ptr *x)
{
	return !assoc_array_ptr_is_meta(x);
}
inline bool assoc_array_ptr_is_shortcut(const assoc_array_ptr *x)
{
	return assoc_array_ptr_bits(x) & ASSOC_ARRAY_PTR_SUBTYPE_MASK;
}
inline bool assoc_array_ptr_is_node(const assoc_array_ptr *x)
{
	return assoc_array_ptr_is_meta(x) && !assoc_array_ptr_is_shortcut(x);
}
inline void *assoc_array_ptr_to_leaf(const assoc_array_ptr *x)
{
	return reinterpret_cast<void *>(assoc_array_ptr_bits(x));
}
inline assoc_array_node *assoc_array_ptr_to_node(const assoc_array_ptr *x)
{
	return reinterpret_cast<assoc_array_node *>(assoc_array_ptr_bits(x) &
						    ~(ASSOC_ARRAY_PTR_TYPE_MASK |
						      ASSOC_ARRAY_PTR_SUBTYPE_MASK));
}
inline assoc_array_shortcut *assoc_array_ptr_to_shortcut(const assoc_array_ptr *x)
{
	return reinterpret_cast<assoc_array_shortcut *>(
		assoc_array_ptr_bits(x) & ~(ASSOC_ARRAY_PTR_TYPE_MASK | ASSOC_ARRAY_PTR_SUBTYPE_MASK));
}
inline assoc_array_ptr *assoc_array_leaf_to_ptr(const void *p)
{
	return reinterpret_cast<assoc_array_ptr *>(reinterpret_cast<unsigned long>(p) |
						   ASSOC_ARRAY_PTR_LEAF_TYPE);
}
inline assoc_array_ptr *assoc_array_node_to_ptr(const assoc_array_node *p)
{
	return reinterpret_cast<assoc_array_ptr *>(reinterpret_cast<unsigned long>(p) |
						   ASSOC_ARRAY_PTR_META_TYPE |
						   ASSOC_ARRAY_PTR_NODE_SUBTYPE);
}
inline assoc_array_ptr *assoc_array_shortcut_to_ptr(const assoc_array_shortcut *p)
{
	return reinterpret_cast<assoc_array_ptr *>(reinterpret_cast<unsigned long>(p) |
						   ASSOC_ARRAY_PTR_META_TYPE |
						   ASSOC_ARRAY_PTR_SHORTCUT_SUBTYPE);
}

enum assoc_array_walk_status {
	assoc_array_walk_tree_empty = 0,
	assoc_array_walk_found_terminal_node = 1,
	assoc_array_walk_found_wrong_shortcut = 2,
};

struct assoc_array_walk_result {
	struct {
		assoc_array_node *node;
		int level;
		int slot;
	} terminal_node;
	struct {
		assoc_array_shortcut *shortcut;
		int level;
		int sc_level;
		unsigned long sc_segments;
		unsigned long dissimilarity;
	} wrong_shortcut;
};
