#pragma once
// A 64-way radix tree mapping unsigned long indices to pointer-sized
// entries, with three tag bitmaps per node and multi-order entries. Writers
// are serialised by the user (xa_lock); readers may walk without a lock.
//
// Entry encoding in the low two bits of a slot or of rnode:
//   00 a user pointer (or NULL), 01 an internal entry (a child node, a
//   sibling slot of a multi-order entry, or exactly 1: the retry entry),
//   10 an exceptional value (not a pointer; shifted left by 2).
#include <korva/errno.h>
#include <korva/gfp.h>
#include <korva/kernel.h>
#include <korva/list.h>
#include <korva/rcupdate.h>
#include <korva/spinlock.h>

constexpr unsigned RADIX_TREE_MAP_SHIFT = 6;
constexpr unsigned RADIX_TREE_MAP_SIZE = 1u << RADIX_TREE_MAP_SHIFT;
constexpr unsigned long RADIX_TREE_MAP_MASK = RADIX_TREE_MAP_SIZE - 1;
constexpr unsigned RADIX_TREE_MAX_TAGS = 3;
constexpr unsigned RADIX_TREE_INDEX_BITS = 64;
constexpr unsigned RADIX_TREE_MAX_PATH =
	(RADIX_TREE_INDEX_BITS + RADIX_TREE_MAP_SHIFT - 1) / RADIX_TREE_MAP_SHIFT;

constexpr unsigned long RADIX_TREE_ENTRY_MASK = 3;
constexpr unsigned long RADIX_TREE_INTERNAL_NODE = 1;
constexpr unsigned long RADIX_TREE_EXCEPTIONAL_ENTRY = 2;
constexpr unsigned RADIX_TREE_EXCEPTIONAL_SHIFT = 2;
#define RADIX_TREE_RETRY (reinterpret_cast<void *>(RADIX_TREE_INTERNAL_NODE))

// The root's gfp_mask also carries the IDR-mode bit and the root tags.
constexpr gfp_t ROOT_IS_IDR = 4;
constexpr unsigned ROOT_TAG_SHIFT = 23;

// Preload targets: one insertion of any index; an IDR and an IDA allocation.
constexpr unsigned RADIX_TREE_PRELOAD_SIZE = RADIX_TREE_MAX_PATH * 2 - 1;
constexpr unsigned IDR_PRELOAD_SIZE = 11;
constexpr unsigned IDA_PRELOAD_SIZE = 7;

struct radix_tree_root;

struct radix_tree_node {
	unsigned char shift;       // index bits below this node
	unsigned char offset;      // slot in the parent
	unsigned char count;       // non-NULL slots
	unsigned char exceptional; // exceptional slots
	radix_tree_node *parent;   // links the preload pool while unused
	radix_tree_root *root;
	union {
		list_head private_list;
		struct rcu_head rcu_head;
	};
	void *slots[RADIX_TREE_MAP_SIZE];
	unsigned long tags[RADIX_TREE_MAX_TAGS][1];
};

struct radix_tree_root {
	spinlock_t xa_lock;
	gfp_t gfp_mask;
	void *rnode;
};

#define RADIX_TREE_INIT(name, mask) {__SPIN_LOCK_UNLOCKED(name.xa_lock), (mask), nullptr}
#define RADIX_TREE(name, mask) radix_tree_root name = RADIX_TREE_INIT(name, mask)

inline void INIT_RADIX_TREE(radix_tree_root *root, gfp_t mask)
{
	spin_lock_init(&root->xa_lock);
	root->gfp_mask = mask;
	root->rnode = nullptr;
}

inline bool radix_tree_empty(const radix_tree_root *root) { return root->rnode == nullptr; }

inline bool radix_tree_is_internal_node(const void *ptr)
{
	return (reinterpret_cast<unsigned long>(ptr) & RADIX_TREE_ENTRY_MASK) == RADIX_TREE_INTERNAL_NODE;
}
inline bool radix_tree_exceptional_entry(const void *arg)
{
	return reinterpret_cast<unsigned long>(arg) & RADIX_TREE_EXCEPTIONAL_ENTRY;
}
inline bool radix_tree_exception(const void *arg)
{
	return reinterpret_cast<unsigned long>(arg) & RADIX_TREE_ENTRY_MASK;
}
inline bool radix_tree_deref_retry(const void *arg) { return unlikely(radix_tree_is_internal_node(arg)); }

// Chunked iteration cursor.
struct radix_tree_iter {
	unsigned long index;
	unsigned long next_index;
	unsigned long tags;
	radix_tree_node *node;
	unsigned int shift;
};

constexpr unsigned RADIX_TREE_ITER_TAG_MASK = 0x0f;
constexpr unsigned RADIX_TREE_ITER_TAGGED = 0x10;
constexpr unsigned RADIX_TREE_ITER_CONTIG = 0x20;

typedef void (*radix_tree_update_node_t)(radix_tree_node *node);

void radix_tree_init();
int radix_tree_cpu_dead(unsigned int cpu);

int radix_tree_preload(gfp_t gfp_mask);
int radix_tree_maybe_preload(gfp_t gfp_mask);
int radix_tree_maybe_preload_order(gfp_t gfp_mask, int order);
void radix_tree_preload_end();
int radix_tree_split_preload(unsigned old_order, unsigned new_order, gfp_t gfp_mask);

int __radix_tree_create(radix_tree_root *root, unsigned long index, unsigned order,
			radix_tree_node **nodep, void ***slotp);
int __radix_tree_insert(radix_tree_root *root, unsigned long index, unsigned order, void *item);
inline int radix_tree_insert(radix_tree_root *root, unsigned long index, void *entry)
{
	return __radix_tree_insert(root, index, 0, entry);
}

void *__radix_tree_lookup(const radix_tree_root *root, unsigned long index, radix_tree_node **nodep,
			  void ***slotp);
void *radix_tree_lookup(const radix_tree_root *root, unsigned long index);
void **radix_tree_lookup_slot(const radix_tree_root *root, unsigned long index);

void __radix_tree_replace(radix_tree_root *root, radix_tree_node *node, void **slot, void *entry,
			  radix_tree_update_node_t update_node);
void radix_tree_iter_replace(radix_tree_root *root, const radix_tree_iter *iter, void **slot,
			     void *entry);
void radix_tree_replace_slot(radix_tree_root *root, void **slot, void *entry);

void __radix_tree_delete_node(radix_tree_root *root, radix_tree_node *node,
			      radix_tree_update_node_t update_node);
void radix_tree_iter_delete(radix_tree_root *root, radix_tree_iter *iter, void **slot);
void *radix_tree_delete_item(radix_tree_root *root, unsigned long index, void *item);
void *radix_tree_delete(radix_tree_root *root, unsigned long index);
void radix_tree_clear_tags(radix_tree_root *root, radix_tree_node *node, void **slot);

// Multi-order restructuring: join makes the aligned 2^order range around
// index one entry; split turns the entry at index into entries of order,
// each holding RADIX_TREE_RETRY until the caller stores the real entries.
int radix_tree_join(radix_tree_root *root, unsigned long index, unsigned order, void *item);
int radix_tree_split(radix_tree_root *root, unsigned long index, unsigned order);

unsigned int radix_tree_gang_lookup(const radix_tree_root *root, void **results,
				    unsigned long first_index, unsigned int max_items);
unsigned int radix_tree_gang_lookup_slot(const radix_tree_root *root, void ***results,
					 unsigned long *indices, unsigned long first_index,
					 unsigned int max_items);
unsigned int radix_tree_gang_lookup_tag(const radix_tree_root *root, void **results,
					unsigned long first_index, unsigned int max_items,
					unsigned int tag);
unsigned int radix_tree_gang_lookup_tag_slot(const radix_tree_root *root, void ***results,
					     unsigned long first_index, unsigned int max_items,
					     unsigned int tag);

void *radix_tree_tag_set(radix_tree_root *root, unsigned long index, unsigned int tag);
void *radix_tree_tag_clear(radix_tree_root *root, unsigned long index, unsigned int tag);
int radix_tree_tag_get(const radix_tree_root *root, unsigned long index, unsigned int tag);
void radix_tree_iter_tag_set(radix_tree_root *root, const radix_tree_iter *iter, unsigned int tag);
void radix_tree_iter_tag_clear(radix_tree_root *root, const radix_tree_iter *iter, unsigned int tag);
int radix_tree_tagged(const radix_tree_root *root, unsigned int tag);

void **radix_tree_next_chunk(const radix_tree_root *root, radix_tree_iter *iter, unsigned flags);
void **__radix_tree_next_slot(void **slot, radix_tree_iter *iter, unsigned flags);
void **radix_tree_iter_resume(void **slot, radix_tree_iter *iter);

// IDR mode (the IDR and IDA allocators).
void **idr_get_free(radix_tree_root *root, radix_tree_iter *iter, gfp_t gfp, unsigned long max);

// The callers' side of chunked iteration.
inline void **radix_tree_iter_init(radix_tree_iter *iter, unsigned long start)
{
	// index 0 with next_index 0 is the "not yet started" state; a walk
	// that wrapped past the largest index has next_index 0 and index != 0.
	iter->index = 0;
	iter->next_index = start;
	return nullptr;
}

// Restarts the walk at the current index (after reading a retry entry).
[[nodiscard]] inline void **radix_tree_iter_retry(radix_tree_iter *iter)
{
	iter->next_index = iter->index;
	iter->tags = 0;
	return nullptr;
}

inline unsigned long __radix_tree_iter_add(const radix_tree_iter *iter, unsigned long slots)
{
	return iter->index + (slots << iter->shift);
}

inline long radix_tree_chunk_size(const radix_tree_iter *iter)
{
	return static_cast<long>((iter->next_index - iter->index) >> iter->shift);
}

// Steps to the next slot of the current chunk, or NULL when the chunk ends.
__always_inline void **radix_tree_next_slot(void **slot, radix_tree_iter *iter, unsigned flags)
{
	if (flags & RADIX_TREE_ITER_TAGGED) {
		iter->tags >>= 1;
		if (unlikely(!iter->tags))
			return nullptr;
		if (likely(iter->tags & 1ul)) {
			iter->index = __radix_tree_iter_add(iter, 1);
			slot++;
			goto found;
		}
		if (!(flags & RADIX_TREE_ITER_CONTIG)) {
			unsigned offset = __builtin_ctzl(iter->tags);
			iter->tags >>= offset++;
			iter->index = __radix_tree_iter_add(iter, offset);
			slot += offset;
			goto found;
		}
	} else {
		long count = radix_tree_chunk_size(iter);
		while (--count > 0) {
			slot++;
			iter->index = __radix_tree_iter_add(iter, 1);
			if (likely(READ_ONCE(*slot)))
				goto found;
			if (flags & RADIX_TREE_ITER_CONTIG) {
				// forbid switching to the next chunk
				iter->next_index = 0;
				break;
			}
		}
	}
	return nullptr;
found:
	if (unlikely(radix_tree_is_internal_node(READ_ONCE(*slot))))
		return __radix_tree_next_slot(slot, iter, flags);
	return slot;
}

#define radix_tree_for_each_slot(slot, root, iter, start)                                        \
	for (slot = radix_tree_iter_init(iter, start);                                           \
	     slot || (slot = radix_tree_next_chunk(root, iter, 0));                              \
	     slot = radix_tree_next_slot(slot, iter, 0))

#define radix_tree_for_each_contig(slot, root, iter, start)                                      \
	for (slot = radix_tree_iter_init(iter, start);                                           \
	     slot || (slot = radix_tree_next_chunk(root, iter, RADIX_TREE_ITER_CONTIG));         \
	     slot = radix_tree_next_slot(slot, iter, RADIX_TREE_ITER_CONTIG))

#define radix_tree_for_each_tagged(slot, root, iter, start, tag)                                 \
	for (slot = radix_tree_iter_init(iter, start);                                           \
	     slot || (slot = radix_tree_next_chunk(root, iter, RADIX_TREE_ITER_TAGGED | (tag))); \
	     slot = radix_tree_next_slot(slot, iter, RADIX_TREE_ITER_TAGGED | (tag)))

inline void **radix_tree_iter_lookup(const radix_tree_root *root, radix_tree_iter *iter,
				     unsigned long index)
{
	radix_tree_iter_init(iter, index);
	return radix_tree_next_chunk(root, iter, RADIX_TREE_ITER_CONTIG);
}
