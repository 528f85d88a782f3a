// Bit searches: one pass over whole words, a bit scan on the first word that
// qualifies, the result capped at size so that tail bits never count.
#include <korva/bitmap.h>
#include <korva/kstd.h>

namespace {
// invert turns a search for set bits into one for clear bits.
unsigned long find_next(const unsigned long *addr1, const unsigned long *addr2,
			unsigned long nbits, unsigned long start, unsigned long invert)
{
	if (start >= nbits)
		return nbits;
	unsigned long tmp = addr1[start / BITS_PER_LONG];
	if (addr2)
		tmp &= addr2[start / BITS_PER_LONG];
	tmp ^= invert;
	tmp &= BITMAP_FIRST_WORD_MASK(start);
	start -= start % BITS_PER_LONG;
	while (!tmp) {
		start += BITS_PER_LONG;
		if (start >= nbits)
			return nbits;
		tmp = addr1[start / BITS_PER_LONG];
		if (addr2)
			tmp &= addr2[start / BITS_PER_LONG];
		tmp ^= invert;
	}
	return kstd::min(start + __ffs(tmp), nbits);
}
} // namespace

unsigned long find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset)
{
	return find_next(addr, nullptr, size, offset, 0);
}

unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size,
				 unsigned long offset)
{
	return find_next(addr, nullptr, size, offset, ~0UL);
}

unsigned long find_next_and_bit(const unsigned long *addr1, const unsigned long *addr2,
				unsigned long size, unsigned long offset)
{
	return find_next(addr1, addr2, size, offset, 0);
}

unsigned long find_first_bit(const unsigned long *addr, unsigned long size)
{
	return find_next(addr, nullptr, size, 0, 0);
}

unsigned long find_first_zero_bit(const unsigned long *addr, unsigned long size)
{
	return find_next(addr, nullptr, size, 0, ~0UL);
}

unsigned long find_last_bit(const unsigned long *addr, unsigned long size)
{
	if (!size)
		return size;
	unsigned long val = BITMAP_LAST_WORD_MASK(size);
	unsigned long idx = (size - 1) / BITS_PER_LONG;
	for (;;) {
		val &= addr[idx];
		if (val)
			return idx * BITS_PER_LONG + __fls(val);
		if (idx-- == 0)
			return size;
		val = ~0UL;
	}
}
