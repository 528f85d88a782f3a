// IDR and IDA: ID allocation on the radix tree's free-slot search.
#include <korva/bug.h>
#include <korva/idr.h>
#include <korva/slab.h>

constexpr unsigned IDR_FREE = 0;
// The largest IDA leaf index: IDs stop at 2^31 - 1.
constexpr unsigned long IDA_MAX = 0x80000000ul / IDA_BITMAP_BITS - 1;
static_assert(IDA_MAX == 0x1fffff);

int idr_alloc_u32(idr *idr, void *ptr, u32 *nextid, unsigned long max, gfp_t gfp)
{
	radix_tree_iter iter;
	unsigned int base = idr->idr_base;
	unsigned int id = *nextid;

	if (WARN_ON_ONCE(radix_tree_is_internal_node(ptr)))
		return -EINVAL;
	if (WARN_ON_ONCE(!(idr->idr_rt.gfp_mask & ROOT_IS_IDR)))
		idr->idr_rt.gfp_mask |= IDR_RT_MARKER;
	// IDs are 32-bit: one above that could not be handed back in *nextid.
	if (max > UINT_MAX)
		max = UINT_MAX;
	// A bound below the base leaves no ID (max - base would wrap around).
	if (max < base)
		return -ENOSPC;

	id = (id < base) ? 0 : id - base;
	radix_tree_iter_init(&iter, id);
	void **slot = idr_get_free(&idr->idr_rt, &iter, gfp, max - base);
	if (IS_ERR(slot))
		return PTR_ERR(slot);

	*nextid = iter.index + base;
	radix_tree_iter_replace(&idr->idr_rt, &iter, slot, ptr);
	radix_tree_iter_tag_clear(&idr->idr_rt, &iter, IDR_FREE);
	return 0;
}

int idr_alloc(idr *idr, void *ptr, int start, int end, gfp_t gfp)
{
	u32 id = start;
	if (WARN_ON_ONCE(start < 0))
		return -EINVAL;
	int ret = idr_alloc_u32(idr, ptr, &id, end > 0 ? end - 1 : INT_MAX, gfp);
	if (ret)
		return ret;
	return id;
}

int idr_alloc_cyclic(idr *idr, void *ptr, int start, int end, gfp_t gfp)
{
	u32 id = idr->idr_next;
	int max = end > 0 ? end - 1 : INT_MAX;

	if (static_cast<int>(id) < start)
		id = start;
	int err = idr_alloc_u32(idr, ptr, &id, max, gfp);
	if (err == -ENOSPC && id > static_cast<u32>(start)) {
		id = start;
		err = idr_alloc_u32(idr, ptr, &id, max, gfp);
	}
	if (err)
		return err;
	idr->idr_next = id + 1;
	return id;
}

void *idr_remove(idr *idr, unsigned long id)
{
	return radix_tree_delete_item(&idr->idr_rt, id - idr->idr_base, nullptr);
}

void *idr_find(const idr *idr, unsigned long id)
{
	return radix_tree_lookup(&idr->idr_rt, id - idr->idr_base);
}

int idr_for_each(const idr *idr, int (*fn)(int id, void *p, void *data), void *data)
{
	radix_tree_iter iter;
	void **slot;
	unsigned long base = idr->idr_base;

	radix_tree_for_each_slot(slot, &idr->idr_rt, &iter, 0) {
		unsigned long id = iter.index + base;
		if (WARN_ON_ONCE(id > INT_MAX))
			break;
		int ret = fn(static_cast<int>(id), READ_ONCE(*slot), data);
		if (ret)
			return ret;
	}
	return 0;
}

void *idr_get_next_ul(idr *idr, unsigned long *nextid)
{
	radix_tree_iter iter;
	void **slot;
	void *entry = nullptr;
	unsigned long base = idr->idr_base;
	unsigned long id = *nextid;

	id = (id < base) ? 0 : id - base;
	radix_tree_for_each_slot(slot, &idr->idr_rt, &iter, id) {
		entry = READ_ONCE(*slot);
		if (!entry)
			continue;
		if (!radix_tree_deref_retry(entry))
			break;
		if (slot != &idr->idr_rt.rnode && entry != RADIX_TREE_RETRY)
			break;
		slot = radix_tree_iter_retry(&iter);
	}
	if (!slot)
		return nullptr;
	*nextid = iter.index + base;
	return entry;
}

void *idr_get_next(idr *idr, int *nextid)
{
	unsigned long id = *nextid;
	void *entry = idr_get_next_ul(idr, &id);
	if (!entry)
		return nullptr;
	if (WARN_ON_ONCE(id > INT_MAX))
		return nullptr;
	*nextid = static_cast<int>(id);
	return entry;
}

void *idr_replace(idr *idr, void *ptr, unsigned long id)
{
	radix_tree_node *node;
	void **slot = nullptr;

	if (WARN_ON_ONCE(radix_tree_is_internal_node(ptr)))
		return ERR_PTR(-EINVAL);
	id -= idr->idr_base;

	void *entry = __radix_tree_lookup(&idr->idr_rt, id, &node, &slot);
	if (!slot || radix_tree_tag_get(&idr->idr_rt, id, IDR_FREE))
		return ERR_PTR(-ENOENT);

	__radix_tree_replace(&idr->idr_rt, node, slot, ptr, nullptr);
	return entry;
}

namespace {

inline bool ida_bitmap_full(const ida_bitmap *b)
{
	for (unsigned i = 0; i < IDA_BITMAP_LONGS; i++)
		if (~b->bitmap[i])
			return false;
	return true;
}

inline bool ida_bitmap_empty(const ida_bitmap *b)
{
	for (unsigned i = 0; i < IDA_BITMAP_LONGS; i++)
		if (b->bitmap[i])
			return false;
	return true;
}

unsigned find_next_zero_bit(const unsigned long *map, unsigned size, unsigned start)
{
	for (unsigned bit = start; bit < size;) {
		unsigned long word = ~map[bit / 64] >> (bit % 64);
		if (word) {
			bit += __builtin_ctzl(word);
			return bit < size ? bit : size;
		}
		bit = (bit / 64 + 1) * 64;
	}
	return size;
}

// Allocates the lowest free ID at or above start; -EAGAIN asks the caller
// to refill the preload pool and spare bitmap and try again.
int ida_get_new_above(ida *ida, int start)
{
	radix_tree_root *root = &ida->ida_rt;
	radix_tree_iter iter;
	unsigned long index = start / IDA_BITMAP_BITS;
	unsigned bit = start % IDA_BITMAP_BITS;
	unsigned ebit = bit + RADIX_TREE_EXCEPTIONAL_SHIFT;
	int id;

	void **slot = radix_tree_iter_init(&iter, index);
	for (;;) {
		if (slot)
			slot = radix_tree_next_slot(slot, &iter, RADIX_TREE_ITER_TAGGED);
		if (!slot) {
			slot = idr_get_free(root, &iter, GFP_NOWAIT, IDA_MAX);
			if (IS_ERR(slot)) {
				if (PTR_ERR(slot) == -ENOMEM)
					return -EAGAIN;
				return PTR_ERR(slot);
			}
		}
		if (iter.index > index) {
			bit = 0;
			ebit = RADIX_TREE_EXCEPTIONAL_SHIFT;
		}
		id = iter.index * IDA_BITMAP_BITS;
		void *entry = READ_ONCE(*slot);
		ida_bitmap *bitmap = static_cast<ida_bitmap *>(entry);
		if (radix_tree_exception(entry)) {
			// Up to 62 IDs live in the entry itself.
			unsigned long tmp = reinterpret_cast<unsigned long>(entry);
			ebit = find_next_zero_bit(&tmp, 64, ebit);
			if (ebit < 64) {
				tmp |= 1ul << ebit;
				rcu_assign_pointer(*slot, reinterpret_cast<void *>(tmp));
				return id + ebit - RADIX_TREE_EXCEPTIONAL_SHIFT;
			}
			bitmap = ida_take_spare_bitmap();
			if (!bitmap)
				return -EAGAIN;
			bitmap->bitmap[0] = tmp >> RADIX_TREE_EXCEPTIONAL_SHIFT;
			radix_tree_iter_replace(root, &iter, slot, bitmap);
		}

		if (bitmap) {
			bit = find_next_zero_bit(bitmap->bitmap, IDA_BITMAP_BITS, bit);
			id += bit;
			if (id < 0)
				return -ENOSPC;
			if (bit == IDA_BITMAP_BITS)
				continue;
			bitmap->bitmap[bit / 64] |= 1ul << (bit % 64);
			if (ida_bitmap_full(bitmap))
				radix_tree_iter_tag_clear(root, &iter, IDR_FREE);
		} else {
			id += bit;
			if (id < 0)
				return -ENOSPC;
			if (ebit < 64) {
				void *value = reinterpret_cast<void *>((1ul << ebit) | RADIX_TREE_EXCEPTIONAL_ENTRY);
				radix_tree_iter_replace(root, &iter, slot, value);
				return id;
			}
			bitmap = ida_take_spare_bitmap();
			if (!bitmap)
				return -EAGAIN;
			bitmap->bitmap[bit / 64] |= 1ul << (bit % 64);
			radix_tree_iter_replace(root, &iter, slot, bitmap);
		}
		return id;
	}
}

void ida_remove(ida *ida, int id)
{
	unsigned long index = id / IDA_BITMAP_BITS;
	unsigned offset = id % IDA_BITMAP_BITS;
	radix_tree_iter iter;

	void **slot = radix_tree_iter_lookup(&ida->ida_rt, &iter, index);
	if (slot && iter.index == index) {
		void *entry = READ_ONCE(*slot);
		if (radix_tree_exception(entry)) {
			unsigned long value = reinterpret_cast<unsigned long>(entry);
			offset += RADIX_TREE_EXCEPTIONAL_SHIFT;
			if (offset < 64 && (value & (1ul << offset))) {
				value &= ~(1ul << offset);
				WRITE_ONCE(*slot, reinterpret_cast<void *>(value));
				radix_tree_iter_tag_set(&ida->ida_rt, &iter, IDR_FREE);
				if (value == RADIX_TREE_EXCEPTIONAL_ENTRY)
					radix_tree_iter_delete(&ida->ida_rt, &iter, slot);
				return;
			}
		} else {
			auto *bitmap = static_cast<ida_bitmap *>(entry);
			unsigned long mask = 1ul << (offset % 64);
			if (bitmap->bitmap[offset / 64] & mask) {
				bitmap->bitmap[offset / 64] &= ~mask;
				radix_tree_iter_tag_set(&ida->ida_rt, &iter, IDR_FREE);
				if (ida_bitmap_empty(bitmap)) {
					kfree(bitmap);
					radix_tree_iter_delete(&ida->ida_rt, &iter, slot);
				}
				return;
			}
		}
	}
	WARN(1, "ida_free called for id=%d which is not allocated.\n", id);
}

} // namespace

int ida_alloc_range(ida *ida, unsigned int min, unsigned int max, gfp_t gfp)
{
	if (static_cast<int>(min) < 0)
		return -ENOSPC;
	if (static_cast<int>(max) < 0)
		max = INT_MAX;

	// Each retry follows a successful refill; a bounded number of them
	// keeps a tree that cannot get nodes from looping for ever.
	for (int tries = 0; tries < 16; tries++) {
		unsigned long flags;
		spin_lock_irqsave(&ida->ida_rt.xa_lock, flags);
		int id = ida_get_new_above(ida, min);
		if (id > static_cast<int>(max)) {
			ida_remove(ida, id);
			id = -ENOSPC;
		}
		spin_unlock_irqrestore(&ida->ida_rt.xa_lock, flags);

		if (id != -EAGAIN)
			return id;
		if (!ida_pre_get(ida, gfp))
			return -ENOMEM;
	}
	return -ENOMEM;
}

void ida_free(ida *ida, unsigned int id)
{
	BUG_ON(static_cast<int>(id) < 0);
	unsigned long flags;
	spin_lock_irqsave(&ida->ida_rt.xa_lock, flags);
	ida_remove(ida, id);
	spin_unlock_irqrestore(&ida->ida_rt.xa_lock, flags);
}

void ida_destroy(ida *ida)
{
	radix_tree_iter iter;
	void **slot;
	unsigned long flags;

	spin_lock_irqsave(&ida->ida_rt.xa_lock, flags);
	radix_tree_for_each_slot(slot, &ida->ida_rt, &iter, 0) {
		void *entry = READ_ONCE(*slot);
		if (!radix_tree_exception(entry))
			kfree(entry);
		radix_tree_iter_delete(&ida->ida_rt, &iter, slot);
	}
	spin_unlock_irqrestore(&ida->ida_rt.xa_lock, flags);
}
