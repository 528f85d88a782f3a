#pragma once
// Walks shared by the associative array's edit and garbage-collection code.
#include <korva/assoc_array_priv.h>

// A shortcut at the root compares from bit 0: it behaves as if it hung from
// a node one level step above the root.
constexpr int ASSOC_ARRAY_ROOT_PARENT_LEVEL = -ASSOC_ARRAY_LEVEL_STEP;

int assoc_array_subtree_iterate(const assoc_array_ptr *root, const assoc_array_ptr *stop,
				int (*iterator)(const void *leaf, void *iterator_data),
				void *iterator_data);
void assoc_array_destroy_subtree(assoc_array_ptr *root, const assoc_array_ops *ops);

inline size_t assoc_array_shortcut_size(int skip_to_level)
{
	size_t keylen = static_cast<size_t>(skip_to_level + ASSOC_ARRAY_KEY_CHUNK_MASK) >>
			ASSOC_ARRAY_KEY_CHUNK_SHIFT;
	return sizeof(assoc_array_shortcut) + keylen * sizeof(unsigned long);
}
