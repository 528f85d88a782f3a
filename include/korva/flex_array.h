#pragma once
// Flexible arrays: fixed-size elements stored in separately allocated pages
// (parts), so that a large table never needs a large contiguous allocation.
// Elements are copied in and out by value; the caller serialises changes.
// An array whose data fits in the header page keeps it there.
#include <korva/gfp.h>
#include <korva/reciprocal_div.h>
#include <korva/types.h>

constexpr size_t FLEX_ARRAY_PART_SIZE = 4096;
constexpr size_t FLEX_ARRAY_BASE_SIZE = 4096;
// Unused element bytes hold this; a part made only of it holds nothing.
constexpr u8 FLEX_ARRAY_FREE = 0x6c;

struct flex_array_part {
	char elements[FLEX_ARRAY_PART_SIZE];
};

constexpr size_t FLEX_ARRAY_HEADER_SIZE = 24;
constexpr size_t FLEX_ARRAY_BASE_BYTES_LEFT = FLEX_ARRAY_BASE_SIZE - FLEX_ARRAY_HEADER_SIZE;
constexpr size_t FLEX_ARRAY_NR_BASE_PTRS = FLEX_ARRAY_BASE_BYTES_LEFT / sizeof(void *);

struct flex_array {
	int element_size;
	unsigned int total_nr_elements;
	int elems_per_part;
	struct reciprocal_value reciprocal_elems;
	// The part pointers, or the elements themselves when they fit here.
	flex_array_part *parts[FLEX_ARRAY_NR_BASE_PTRS];
};
static_assert(__builtin_offsetof(flex_array, parts) == FLEX_ARRAY_HEADER_SIZE);
static_assert(sizeof(flex_array) == FLEX_ARRAY_BASE_SIZE);
static_assert(FLEX_ARRAY_NR_BASE_PTRS == 509);

flex_array *flex_array_alloc(int element_size, unsigned int total, gfp_t flags);
int flex_array_prealloc(flex_array *fa, unsigned int start, unsigned int nr_elements, gfp_t flags);
void flex_array_free(flex_array *fa);
void flex_array_free_parts(flex_array *fa);
int flex_array_put(flex_array *fa, unsigned int element_nr, const void *src, gfp_t flags);
int flex_array_clear(flex_array *fa, unsigned int element_nr);
void *flex_array_get(flex_array *fa, unsigned int element_nr);
void *flex_array_get_ptr(flex_array *fa, unsigned int element_nr);
int flex_array_shrink(flex_array *fa);
