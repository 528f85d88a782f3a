#pragma once
// Small integer ID allocators on the radix tree in IDR mode: idr maps each ID
// to a pointer; ida only records which IDs are in use, as bits. Both hand out
// the lowest free ID at or above a start value.
#include <korva/radix-tree.h>

// IDR mode with root tag 0 (the free tag) set: the state of an empty idr.
constexpr gfp_t IDR_RT_MARKER = ROOT_IS_IDR | (1u << ROOT_TAG_SHIFT);

struct idr {
	radix_tree_root idr_rt;
	unsigned int idr_base;
	unsigned int idr_next;
};

#define IDR_INIT_BASE(name, base) {RADIX_TREE_INIT(name.idr_rt, IDR_RT_MARKER), (base), 0}
#define IDR_INIT(name) IDR_INIT_BASE(name, 0)
#define DEFINE_IDR(name) struct idr name = IDR_INIT(name)

inline void idr_init_base(idr *idr, int base)
{
	INIT_RADIX_TREE(&idr->idr_rt, IDR_RT_MARKER);
	idr->idr_base = base;
	idr->idr_next = 0;
}
inline void idr_init(idr *idr) { idr_init_base(idr, 0); }
inline bool idr_is_empty(const idr *idr)
{
	return radix_tree_empty(&idr->idr_rt) && radix_tree_tagged(&idr->idr_rt, 0);
}
inline unsigned int idr_get_cursor(const idr *idr) { return READ_ONCE(idr->idr_next); }
inline void idr_set_cursor(idr *idr, unsigned int val) { WRITE_ONCE(idr->idr_next, val); }

void idr_preload(gfp_t gfp_mask);
void idr_preload_end();
int idr_alloc(idr *idr, void *ptr, int start, int end, gfp_t gfp);
int idr_alloc_u32(idr *idr, void *ptr, u32 *nextid, unsigned long max, gfp_t gfp);
int idr_alloc_cyclic(idr *idr, void *ptr, int start, int end, gfp_t gfp);
void *idr_remove(idr *idr, unsigned long id);
void *idr_find(const idr *idr, unsigned long id);
void *idr_replace(idr *idr, void *ptr, unsigned long id);
int idr_for_each(const idr *idr, int (*fn)(int id, void *p, void *data), void *data);
void *idr_get_next(idr *idr, int *nextid);
void *idr_get_next_ul(idr *idr, unsigned long *nextid);
void idr_destroy(idr *idr);

// Walk every non-NULL entry in ID order.
#define idr_for_each_entry(idr, entry, id)                                                        \
	for (id = 0; ((entry) = static_cast<decltype(entry)>(idr_get_next(idr, &(id)))) != nullptr; ++id)

constexpr unsigned IDA_CHUNK_SIZE = 128; // bytes in one leaf bitmap
constexpr unsigned IDA_BITMAP_LONGS = IDA_CHUNK_SIZE / sizeof(long);
constexpr unsigned IDA_BITMAP_BITS = IDA_BITMAP_LONGS * sizeof(long) * 8;

struct ida_bitmap {
	unsigned long bitmap[IDA_BITMAP_LONGS];
};
static_assert(sizeof(ida_bitmap) == 128 && IDA_BITMAP_BITS == 1024);

struct ida {
	radix_tree_root ida_rt;
};

#define IDA_INIT(name) {RADIX_TREE_INIT(name.ida_rt, IDR_RT_MARKER)}
#define DEFINE_IDA(name) struct ida name = IDA_INIT(name)

inline void ida_init(ida *ida) { INIT_RADIX_TREE(&ida->ida_rt, IDR_RT_MARKER); }
inline bool ida_is_empty(const ida *ida) { return radix_tree_empty(&ida->ida_rt); }

int ida_pre_get(ida *ida, gfp_t gfp_mask);
int ida_alloc_range(ida *ida, unsigned int min, unsigned int max, gfp_t gfp);
void ida_free(ida *ida, unsigned int id);
void ida_destroy(ida *ida);

inline int ida_alloc(ida *ida, gfp_t gfp) { return ida_alloc_range(ida, 0, ~0u, gfp); }
inline int ida_alloc_min(ida *ida, unsigned int min, gfp_t gfp) { return ida_alloc_range(ida, min, ~0u, gfp); }
inline int ida_alloc_max(ida *ida, unsigned int max, gfp_t gfp) { return ida_alloc_range(ida, 0, max, gfp); }

// Takes this CPU's spare bitmap (NULL when there is none).
ida_bitmap *ida_take_spare_bitmap();
