#pragma once
// Bitmaps: arrays of unsigned long in which bit n lives in word n / 64 at
// position n % 64. Bits at and above nbits in the last word are tail bits:
// counts and truth values ignore them, the whole-word operations (or, xor,
// complement, shift left) may set them.
#include <korva/bitops.h>
#include <korva/gfp.h>
#include <korva/string.h>
#include <korva/types.h>
#include <korva/user_ptr.h>

#define DECLARE_BITMAP(name, bits) unsigned long name[BITS_TO_LONGS(bits)]

constexpr unsigned long BITMAP_FIRST_WORD_MASK(unsigned long start)
{
	return ~0UL << (start % BITS_PER_LONG);
}
constexpr unsigned long BITMAP_LAST_WORD_MASK(unsigned long nbits)
{
	return ~0UL >> (-nbits % BITS_PER_LONG);
}

int __bitmap_and(unsigned long *dst, const unsigned long *b1, const unsigned long *b2,
		 unsigned int nbits);
int __bitmap_andnot(unsigned long *dst, const unsigned long *b1, const unsigned long *b2,
		    unsigned int nbits);
void __bitmap_or(unsigned long *dst, const unsigned long *b1, const unsigned long *b2,
		 unsigned int nbits);
void __bitmap_xor(unsigned long *dst, const unsigned long *b1, const unsigned long *b2,
		  unsigned int nbits);
void __bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int nbits);
int __bitmap_equal(const unsigned long *b1, const unsigned long *b2, unsigned int nbits);
int __bitmap_intersects(const unsigned long *b1, const unsigned long *b2, unsigned int nbits);
int __bitmap_subset(const unsigned long *b1, const unsigned long *b2, unsigned int nbits);
int __bitmap_weight(const unsigned long *bitmap, unsigned int nbits);
void __bitmap_set(unsigned long *map, unsigned int start, int len);
void __bitmap_clear(unsigned long *map, unsigned int start, int len);
void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int shift,
			  unsigned int nbits);
void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int shift,
			 unsigned int nbits);
void bitmap_from_arr32(unsigned long *bitmap, const u32 *buf, unsigned int nbits);
void bitmap_to_arr32(u32 *buf, const unsigned long *bitmap, unsigned int nbits);

unsigned long *bitmap_alloc(unsigned int nbits, gfp_t flags);
unsigned long *bitmap_zalloc(unsigned int nbits, gfp_t flags);
void bitmap_free(const unsigned long *bitmap);

int bitmap_find_free_region(unsigned long *bitmap, unsigned int bits, int order);
int bitmap_allocate_region(unsigned long *bitmap, unsigned int pos, int order);
void bitmap_release_region(unsigned long *bitmap, unsigned int pos, int order);
unsigned long bitmap_find_next_zero_area_off(unsigned long *map, unsigned long size,
					     unsigned long start, unsigned int nr,
					     unsigned long align_mask,
					     unsigned long align_offset);
inline unsigned long bitmap_find_next_zero_area(unsigned long *map, unsigned long size,
						unsigned long start, unsigned int nr,
						unsigned long align_mask)
{
	return bitmap_find_next_zero_area_off(map, size, start, nr, align_mask, 0);
}
int bitmap_pos_to_ord(const unsigned long *buf, unsigned int pos, unsigned int nbits);
unsigned int bitmap_ord_to_pos(const unsigned long *buf, unsigned int ord, unsigned int nbits);

void bitmap_remap(unsigned long *dst, const unsigned long *src, const unsigned long *old,
		  const unsigned long *new_map, unsigned int nbits);
int bitmap_bitremap(int oldbit, const unsigned long *old, const unsigned long *new_map,
		    int bits);
void bitmap_onto(unsigned long *dst, const unsigned long *orig, const unsigned long *relmap,
		 unsigned int bits);
void bitmap_fold(unsigned long *dst, const unsigned long *orig, unsigned int sz,
		 unsigned int nbits);

// Text forms. The hexadecimal form is comma-separated 32-bit chunks, most
// significant first; the list form is "0,3-5,8-15:2/4". is_user marks buf as
// a user address (read with get_user; -EFAULT on a fault).
int __bitmap_parse(const char *buf, unsigned int buflen, int is_user, unsigned long *maskp,
		   int nmaskbits);
int bitmap_parse_user(user_ptr<const char> ubuf, unsigned int ulen, unsigned long *maskp,
		      int nmaskbits);
inline int bitmap_parse(const char *buf, unsigned int buflen, unsigned long *maskp,
			int nmaskbits)
{
	return __bitmap_parse(buf, buflen, 0, maskp, nmaskbits);
}
int __bitmap_parselist(const char *buf, unsigned int buflen, int is_user, unsigned long *maskp,
		       int nmaskbits);
int bitmap_parselist(const char *buf, unsigned long *maskp, int nmaskbits);
int bitmap_parselist_user(user_ptr<const char> ubuf, unsigned int ulen, unsigned long *maskp,
			  int nmaskbits);
int bitmap_print_to_pagebuf(bool list, char *buf, const unsigned long *maskp, int nmaskbits);

// The text producers behind the printf conversions %*pb and %*pbl: write the
// hexadecimal or list form of the first nr_bits bits at buf, storing only
// below end, and return where the text would end (printf engine convention).
char *bitmap_string(char *buf, char *end, const unsigned long *bitmap, int nr_bits);
char *bitmap_list_string(char *buf, char *end, const unsigned long *bitmap, int nr_bits);

// Searches: a result of size means "not found".
unsigned long find_first_bit(const unsigned long *addr, unsigned long size);
unsigned long find_first_zero_bit(const unsigned long *addr, unsigned long size);
unsigned long find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset);
unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size,
				 unsigned long offset);
unsigned long find_next_and_bit(const unsigned long *addr1, const unsigned long *addr2,
				unsigned long size, unsigned long offset);
unsigned long find_last_bit(const unsigned long *addr, unsigned long size);

#define for_each_set_bit(bit, addr, size)                                                        \
	for ((bit) = find_first_bit((addr), (size)); (bit) < (size);                             \
	     (bit) = find_next_bit((addr), (size), (bit) + 1))
#define for_each_clear_bit(bit, addr, size)                                                      \
	for ((bit) = find_first_zero_bit((addr), (size)); (bit) < (size);                        \
	     (bit) = find_next_zero_bit((addr), (size), (bit) + 1))

size_t memweight(const void *ptr, size_t bytes);

inline void bitmap_zero(unsigned long *dst, unsigned int nbits)
{
	memset(dst, 0, BITS_TO_LONGS(nbits) * sizeof(unsigned long));
}
inline void bitmap_fill(unsigned long *dst, unsigned int nbits)
{
	memset(dst, 0xff, BITS_TO_LONGS(nbits) * sizeof(unsigned long));
}
inline void bitmap_copy(unsigned long *dst, const unsigned long *src, unsigned int nbits)
{
	memcpy(dst, src, BITS_TO_LONGS(nbits) * sizeof(unsigned long));
}
inline int bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b,
		      unsigned int nbits)
{
	return __bitmap_and(dst, a, b, nbits);
}
inline int bitmap_andnot(unsigned long *dst, const unsigned long *a, const unsigned long *b,
			 unsigned int nbits)
{
	return __bitmap_andnot(dst, a, b, nbits);
}
inline void bitmap_or(unsigned long *dst, const unsigned long *a, const unsigned long *b,
		      unsigned int nbits)
{
	__bitmap_or(dst, a, b, nbits);
}
inline void bitmap_xor(unsigned long *dst, const unsigned long *a, const unsigned long *b,
		       unsigned int nbits)
{
	__bitmap_xor(dst, a, b, nbits);
}
inline void bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int nbits)
{
	__bitmap_complement(dst, src, nbits);
}
inline bool bitmap_equal(const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
	return __bitmap_equal(a, b, nbits);
}
inline bool bitmap_intersects(const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
	return __bitmap_intersects(a, b, nbits);
}
inline bool bitmap_subset(const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
	return __bitmap_subset(a, b, nbits);
}
inline bool bitmap_empty(const unsigned long *src, unsigned int nbits)
{
	return find_first_bit(src, nbits) == nbits;
}
inline bool bitmap_full(const unsigned long *src, unsigned int nbits)
{
	return find_first_zero_bit(src, nbits) == nbits;
}
inline int bitmap_weight(const unsigned long *src, unsigned int nbits)
{
	return __bitmap_weight(src, nbits);
}
inline void bitmap_set(unsigned long *map, unsigned int start, unsigned int nbits)
{
	__bitmap_set(map, start, nbits);
}
inline void bitmap_clear(unsigned long *map, unsigned int start, unsigned int nbits)
{
	__bitmap_clear(map, start, nbits);
}
inline void bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int shift,
			       unsigned int nbits)
{
	__bitmap_shift_right(dst, src, shift, nbits);
}
inline void bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int shift,
			      unsigned int nbits)
{
	__bitmap_shift_left(dst, src, shift, nbits);
}
