// Copy and checksum in one pass over the data.
//
// INTERIM (docs/interim.md): the loads and stores carry no exception-table
// entries yet, so a fault is not turned into -EFAULT at the error locations;
// they gain fix-ups when the exception tables exist.
#include <korva/checksum.h>
#include <korva/unaligned.h>

#include "csum_64.h"

__wsum csum_partial_copy_generic(const void *src, void *dst, int len, __wsum sum,
				 int *src_err_ptr, int *dst_err_ptr)
{
	const u8 *s = static_cast<const u8 *>(src);
	u8 *d = static_cast<u8 *>(dst);
	u64 acc = sum;
	for (; len >= 64; len -= 64, s += 64, d += 64) {
		__builtin_prefetch(s + 320);
		u64 w[8];
		__builtin_memcpy(w, s, sizeof(w));
		acc = csum_add_block64(acc, w);
		__builtin_memcpy(d, w, sizeof(w));
	}
	for (; len >= 8; len -= 8, s += 8, d += 8) {
		u64 w = get_unaligned_le64(s);
		acc = csum_add_word64(acc, w);
		put_unaligned_le64(w, d);
	}
	u32 r = add32_with_carry(acc >> 32, acc & 0xffffffff);
	u64 tail = r;
	for (; len >= 2; len -= 2, s += 2, d += 2) {
		u16 w = get_unaligned_le16(s);
		tail += w;
		put_unaligned_le16(w, d);
	}
	if (len) {
		tail += *s;
		*d = *s;
	}
	return add32_with_carry(tail >> 32, tail & 0xffffffff);
}

__wsum csum_partial_copy_nocheck(const void *src, void *dst, int len, __wsum sum)
{
	return csum_partial_copy_generic(src, dst, len, sum, nullptr, nullptr);
}
