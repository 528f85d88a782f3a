#pragma once
// In-place heap sort and binary search over arrays, and a stable merge sort
// of intrusive lists. None allocates.
#include <korva/types.h>

struct list_head;

typedef int (*cmp_func_t)(const void *a, const void *b);
typedef void (*swap_func_t)(void *a, void *b, int size);

// Not stable. A null swap_func picks a 4-byte, 8-byte or byte-wise exchange
// from size. num * size must stay below 2^31.
void sort(void *base, size_t num, size_t size, cmp_func_t cmp_func, swap_func_t swap_func);
// Any element comparing equal to key, or null.
void *bsearch(const void *key, const void *base, size_t num, size_t size, cmp_func_t cmp);

// Stable: cmp(priv, a, b) > 0 puts b before a, anything else keeps the order.
typedef int (*list_cmp_func_t)(void *priv, list_head *a, list_head *b);
void list_sort(void *priv, list_head *head, list_cmp_func_t cmp);
