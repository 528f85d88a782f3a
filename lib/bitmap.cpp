// Out-of-line bitmap operations: word-wise logic, runs, shifts, aligned
// regions, ordinal positions and the remappings used when a task moves
// between processor or node sets.
#include <korva/bitmap.h>
#include <korva/bug.h>
#include <korva/errno.h>
#include <korva/kernel.h>
#include <korva/slab.h>

int __bitmap_and(unsigned long *dst, const unsigned long *b1, const unsigned long *b2,
		 unsigned int nbits)
{
	unsigned int k, lim = nbits / BITS_PER_LONG;
	unsigned long result = 0;
	for (k = 0; k < lim; k++)
		result |= (dst[k] = b1[k] & b2[k]);
	if (nbits % BITS_PER_LONG)
		result |= (dst[k] = b1[k] & b2[k] & BITMAP_LAST_WORD_MASK(nbits));
	return result != 0;
}

int __bitmap_andnot(unsigned long *dst, const unsigned long *b1, const unsigned long *b2,
		    unsigned int nbits)
{
	unsigned int k, lim = nbits / BITS_PER_LONG;
	unsigned long result = 0;
	for (k = 0; k < lim; k++)
		result |= (dst[k] = b1[k] & ~b2[k]);
	if (nbits % BITS_PER_LONG)
		result |= (dst[k] = b1[k] & ~b2[k] & BITMAP_LAST_WORD_MASK(nbits));
	return result != 0;
}

void __bitmap_or(unsigned long *dst, const unsigned long *b1, const unsigned long *b2,
		 unsigned int nbits)
{
	for (unsigned int k = 0; k < BITS_TO_LONGS(nbits); k++)
		dst[k] = b1[k] | b2[k];
}

void __bitmap_xor(unsigned long *dst, const unsigned long *b1, const unsigned long *b2,
		  unsigned int nbits)
{
	for (unsigned int k = 0; k < BITS_TO_LONGS(nbits); k++)
		dst[k] = b1[k] ^ b2[k];
}

void __bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int nbits)
{
	for (unsigned int k = 0; k < BITS_TO_LONGS(nbits); k++)
		dst[k] = ~src[k];
}

int __bitmap_equal(const unsigned long *b1, const unsigned long *b2, unsigned int nbits)
{
	unsigned int k, lim = nbits / BITS_PER_LONG;
	for (k = 0; k < lim; k++)
		if (b1[k] != b2[k])
			return 0;
	if (nbits % BITS_PER_LONG)
		if ((b1[k] ^ b2[k]) & BITMAP_LAST_WORD_MASK(nbits))
			return 0;
	return 1;
}

int __bitmap_intersects(const unsigned long *b1, const unsigned long *b2, unsigned int nbits)
{
	unsigned int k, lim = nbits / BITS_PER_LONG;
	for (k = 0; k < lim; k++)
		if (b1[k] & b2[k])
			return 1;
	if (nbits % BITS_PER_LONG)
		if ((b1[k] & b2[k]) & BITMAP_LAST_WORD_MASK(nbits))
			return 1;
	return 0;
}

int __bitmap_subset(const unsigned long *b1, const unsigned long *b2, unsigned int nbits)
{
	unsigned int k, lim = nbits / BITS_PER_LONG;
	for (k = 0; k < lim; k++)
		if (b1[k] & ~b2[k])
			return 0;
	if (nbits % BITS_PER_LONG)
		if ((b1[k] & ~b2[k]) & BITMAP_LAST_WORD_MASK(nbits))
			return 0;
	return 1;
}

int __bitmap_weight(const unsigned long *bitmap, unsigned int nbits)
{
	unsigned int k, lim = nbits / BITS_PER_LONG;
	int w = 0;
	for (k = 0; k < lim; k++)
		w += hweight_long(bitmap[k]);
	if (nbits % BITS_PER_LONG)
		w += hweight_long(bitmap[k] & BITMAP_LAST_WORD_MASK(nbits));
	return w;
}

// Applies op(word, mask) to the words covering bits start..start+len-1,
// with the mask of the bits of the range in that word.
template <typename Op>
static void bitmap_range_op(unsigned long *map, unsigned int start, int len, Op op)
{
	unsigned long *p = map + BIT_WORD(start);
	const unsigned int size = start + len;
	int bits = BITS_PER_LONG - (start % BITS_PER_LONG);
	unsigned long mask = BITMAP_FIRST_WORD_MASK(start);

	while (len - bits >= 0) {
		op(*p, mask);
		len -= bits;
		bits = BITS_PER_LONG;
		mask = ~0UL;
		p++;
	}
	if (len)
		op(*p, mask & BITMAP_LAST_WORD_MASK(size));
}

void __bitmap_set(unsigned long *map, unsigned int start, int len)
{
	bitmap_range_op(map, start, len, [](unsigned long &w, unsigned long m) { w |= m; });
}

void __bitmap_clear(unsigned long *map, unsigned int start, int len)
{
	bitmap_range_op(map, start, len, [](unsigned long &w, unsigned long m) { w &= ~m; });
}

void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int shift,
			  unsigned int nbits)
{
	unsigned int k, lim = BITS_TO_LONGS(nbits);
	unsigned int off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;
	unsigned long mask = BITMAP_LAST_WORD_MASK(nbits);

	for (k = 0; off + k < lim; k++) {
		unsigned long upper, lower;
		// The source's tail bits must not be shifted into the result.
		if (!rem || off + k + 1 >= lim) {
			upper = 0;
		} else {
			upper = src[off + k + 1];
			if (off + k + 1 == lim - 1)
				upper &= mask;
			upper <<= BITS_PER_LONG - rem;
		}
		lower = src[off + k];
		if (off + k == lim - 1)
			lower &= mask;
		lower >>= rem;
		dst[k] = lower | upper;
	}
	// A shift by nbits or more empties the map rather than writing before it.
	if (off)
		memset(&dst[lim - kstd::min(off, lim)], 0, kstd::min(off, lim) * sizeof(unsigned long));
}

void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int shift,
			 unsigned int nbits)
{
	unsigned int lim = BITS_TO_LONGS(nbits);
	unsigned int off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;

	for (int k = static_cast<int>(lim) - static_cast<int>(off) - 1; k >= 0; k--) {
		unsigned long upper, lower;
		if (rem && k > 0)
			lower = src[k - 1] >> (BITS_PER_LONG - rem);
		else
			lower = 0;
		upper = src[k] << rem;
		dst[k + off] = lower | upper;
	}
	if (off)
		memset(dst, 0, kstd::min(off, lim) * sizeof(unsigned long));
}

void bitmap_from_arr32(unsigned long *bitmap, const u32 *buf, unsigned int nbits)
{
	unsigned int halfwords = DIV_ROUND_UP(nbits, 32u);
	for (unsigned int i = 0; i < halfwords; i++) {
		bitmap[i / 2] = static_cast<unsigned long>(buf[i]);
		if (++i < halfwords)
			bitmap[i / 2] |= static_cast<unsigned long>(buf[i]) << 32;
	}
	if (nbits % BITS_PER_LONG)
		bitmap[(halfwords - 1) / 2] &= BITMAP_LAST_WORD_MASK(nbits);
}

void bitmap_to_arr32(u32 *buf, const unsigned long *bitmap, unsigned int nbits)
{
	unsigned int halfwords = DIV_ROUND_UP(nbits, 32u);
	for (unsigned int i = 0; i < halfwords; i++) {
		buf[i] = static_cast<u32>(bitmap[i / 2]);
		if (++i < halfwords)
			buf[i] = static_cast<u32>(bitmap[i / 2] >> 32);
	}
	if (nbits % 32)
		buf[halfwords - 1] &= U32_MAX >> ((-nbits) & 31);
}

unsigned long *bitmap_alloc(unsigned int nbits, gfp_t flags)
{
	return static_cast<unsigned long *>(
		kmalloc_array(BITS_TO_LONGS(nbits), sizeof(unsigned long), flags));
}

unsigned long *bitmap_zalloc(unsigned int nbits, gfp_t flags)
{
	return bitmap_alloc(nbits, flags | __GFP_ZERO);
}

void bitmap_free(const unsigned long *bitmap) { kfree(bitmap); }

namespace {
enum class reg_op { isfree, alloc, release };

// Regions are aligned to their size, so a region below 64 bits lies in one
// word and a larger one covers whole words: one mask serves every word.
bool region_op(unsigned long *bitmap, unsigned int pos, int order, reg_op op)
{
	unsigned int nbits_reg = 1u << order;
	unsigned int index = pos / BITS_PER_LONG;
	unsigned int offset = pos - index * BITS_PER_LONG;
	unsigned int nlongs_reg = BITS_TO_LONGS(nbits_reg);
	unsigned int nbitsinlong = kstd::min(nbits_reg, BITS_PER_LONG);
	unsigned long mask = 1UL << (nbitsinlong - 1);
	mask += mask - 1;
	mask <<= offset;

	for (unsigned int i = 0; i < nlongs_reg; i++) {
		switch (op) {
		case reg_op::isfree:
			if (bitmap[index + i] & mask)
				return false;
			break;
		case reg_op::alloc:
			bitmap[index + i] |= mask;
			break;
		case reg_op::release:
			bitmap[index + i] &= ~mask;
			break;
		}
	}
	return true;
}
} // namespace

int bitmap_find_free_region(unsigned long *bitmap, unsigned int bits, int order)
{
	for (unsigned int pos = 0, end; (end = pos + (1u << order)) <= bits; pos = end) {
		if (!region_op(bitmap, pos, order, reg_op::isfree))
			continue;
		region_op(bitmap, pos, order, reg_op::alloc);
		return pos;
	}
	return -ENOMEM;
}

int bitmap_allocate_region(unsigned long *bitmap, unsigned int pos, int order)
{
	if (!region_op(bitmap, pos, order, reg_op::isfree))
		return -EBUSY;
	region_op(bitmap, pos, order, reg_op::alloc);
	return 0;
}

void bitmap_release_region(unsigned long *bitmap, unsigned int pos, int order)
{
	region_op(bitmap, pos, order, reg_op::release);
}

unsigned long bitmap_find_next_zero_area_off(unsigned long *map, unsigned long size,
					     unsigned long start, unsigned int nr,
					     unsigned long align_mask,
					     unsigned long align_offset)
{
	for (;;) {
		unsigned long index = find_next_zero_bit(map, size, start);
		index = ((index + align_offset + align_mask) & ~align_mask) - align_offset;
		unsigned long end = index + nr;
		if (end > size)
			return end;
		unsigned long i = find_next_bit(map, end, index);
		if (i >= end)
			return index;
		start = i + 1;
	}
}

int bitmap_pos_to_ord(const unsigned long *buf, unsigned int pos, unsigned int nbits)
{
	if (pos >= nbits || !test_bit(pos, buf))
		return -1;
	return __bitmap_weight(buf, pos);
}

unsigned int bitmap_ord_to_pos(const unsigned long *buf, unsigned int ord, unsigned int nbits)
{
	unsigned int pos;
	for (pos = find_first_bit(buf, nbits); pos < nbits && ord;
	     pos = find_next_bit(buf, nbits, pos + 1))
		ord--;
	return pos;
}

void bitmap_remap(unsigned long *dst, const unsigned long *src, const unsigned long *old,
		  const unsigned long *new_map, unsigned int nbits)
{
	if (dst == src)
		return;
	bitmap_zero(dst, nbits);
	int w = bitmap_weight(new_map, nbits);
	unsigned int oldbit;
	for_each_set_bit(oldbit, src, nbits) {
		int n = bitmap_pos_to_ord(old, oldbit, nbits);
		if (n < 0 || w == 0)
			set_bit(oldbit, dst);
		else
			set_bit(bitmap_ord_to_pos(new_map, n % w, nbits), dst);
	}
}

int bitmap_bitremap(int oldbit, const unsigned long *old, const unsigned long *new_map, int bits)
{
	int w = bitmap_weight(new_map, bits);
	int n = bitmap_pos_to_ord(old, oldbit, bits);
	if (n < 0 || w == 0)
		return oldbit;
	return bitmap_ord_to_pos(new_map, n % w, bits);
}

void bitmap_onto(unsigned long *dst, const unsigned long *orig, const unsigned long *relmap,
		 unsigned int bits)
{
	if (dst == orig)
		return;
	bitmap_zero(dst, bits);
	unsigned int m = 0, n;
	for_each_set_bit(n, relmap, bits) {
		if (test_bit(m, orig))
			set_bit(n, dst);
		m++;
	}
}

void bitmap_fold(unsigned long *dst, const unsigned long *orig, unsigned int sz,
		 unsigned int nbits)
{
	if (dst == orig)
		return;
	bitmap_zero(dst, nbits);
	unsigned int oldbit;
	for_each_set_bit(oldbit, orig, nbits)
		set_bit(oldbit % sz, dst);
}

size_t memweight(const void *ptr, size_t bytes)
{
	const unsigned char *bitmap = static_cast<const unsigned char *>(ptr);
	size_t ret = 0;

	for (; bytes > 0 && reinterpret_cast<unsigned long>(bitmap) % sizeof(long);
	     bytes--, bitmap++)
		ret += hweight8(*bitmap);

	size_t longs = bytes / sizeof(long);
	if (longs) {
		// The word part is counted as one bitmap whose weight is an int.
		BUG_ON(longs >= INT_MAX / BITS_PER_LONG);
		ret += bitmap_weight(reinterpret_cast<const unsigned long *>(bitmap),
				     longs * BITS_PER_LONG);
		bytes -= longs * sizeof(long);
		bitmap += longs * sizeof(long);
	}
	for (; bytes > 0; bytes--, bitmap++)
		ret += hweight8(*bitmap);
	return ret;
}
