#pragma once
// Associative array: a 16-way radix tree over index keys of any length, with
// shortcuts across runs of key bits that every object below shares. The user
// supplies the key arithmetic through assoc_array_ops.
//
// Changes come in two steps: assoc_array_insert/delete/clear allocate all
// they need and return an edit that nobody can see yet; the caller then
// commits it with assoc_array_apply_edit (which cannot fail) under its own
// lock, or drops it with assoc_array_cancel_edit. Readers (find, iterate)
// need only an RCU read-side section.
#include <korva/kernel.h>
#include <korva/types.h>

// Opaque: a tagged pointer to a leaf (a user object), a node or a shortcut.
struct assoc_array_ptr;

struct assoc_array {
	assoc_array_ptr *root;
	unsigned long nr_leaves_on_tree;
};

struct assoc_array_ops {
	// The 64-bit chunk of the search key that contains bit `level`.
	unsigned long (*get_key_chunk)(const void *index_key, int level);
	// The same for the key of a stored object.
	unsigned long (*get_object_key_chunk)(const void *object, int level);
	bool (*compare_object)(const void *object, const void *index_key);
	// First bit at which the object's key differs from index_key.
	int (*diff_objects)(const void *object, const void *index_key);
	void (*free_object)(void *object);
};

struct assoc_array_edit;

inline void assoc_array_init(assoc_array *array)
{
	array->root = nullptr;
	array->nr_leaves_on_tree = 0;
}

int assoc_array_iterate(const assoc_array *array,
			int (*iterator)(const void *object, void *iterator_data),
			void *iterator_data);
void *assoc_array_find(const assoc_array *array, const assoc_array_ops *ops,
		       const void *index_key);
void assoc_array_destroy(assoc_array *array, const assoc_array_ops *ops);
assoc_array_edit *assoc_array_insert(assoc_array *array, const assoc_array_ops *ops,
				     const void *index_key, void *object);
void assoc_array_insert_set_object(assoc_array_edit *edit, void *object);
assoc_array_edit *assoc_array_delete(assoc_array *array, const assoc_array_ops *ops,
				     const void *index_key);
assoc_array_edit *assoc_array_clear(assoc_array *array, const assoc_array_ops *ops);
void assoc_array_apply_edit(assoc_array_edit *edit);
void assoc_array_cancel_edit(assoc_array_edit *edit);
int assoc_array_gc(assoc_array *array, const assoc_array_ops *ops,
		   bool (*iterator)(void *object, void *iterator_data), void *iterator_data);
