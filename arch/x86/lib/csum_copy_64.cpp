// Copy and checksum between kernel and user memory. The bulk copy is
// csum_partial_copy_generic (assembly, with exception-table fix-ups); these
// wrappers check the user range and first bring the user address to an
// 8-byte boundary (up to bit 0, which stays as it is) with 16-bit user
// accesses, so that the bulk copy's 64-bit user accesses are aligned.
#include <korva/checksum.h>
#include <korva/errno.h>
#include <korva/string.h>
#include <korva/uaccess.h>
#include <korva/unaligned.h>

#ifdef KORVA_HOST
#include "csum_64.h"

// Host test programs: user memory is process memory whose first page
// faults (see asm/uaccess.h), so a copy touching it fails as a whole.
__wsum csum_partial_copy_generic(const void *src, void *dst, int len, __wsum sum,
				 int *src_err_ptr, int *dst_err_ptr)
{
	if (len > 0 && __host_user_faults(src)) {
		if (src_err_ptr)
			*src_err_ptr = -EFAULT;
		return sum;
	}
	if (len > 0 && __host_user_faults(dst)) {
		if (dst_err_ptr)
			*dst_err_ptr = -EFAULT;
		return sum;
	}
	const u8 *s = static_cast<const u8 *>(src);
	u8 *d = static_cast<u8 *>(dst);
	u64 acc = sum;
	for (; len >= 64; len -= 64, s += 64, d += 64) {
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
	u64 tail = add32_with_carry(acc >> 32, acc & 0xffffffff);
	for (; len >= 2; len -= 2, s += 2, d += 2) {
		u16 w = get_unaligned_le16(s);
		tail += w;
		put_unaligned_le16(w, d);
	}
	if (len > 0) {
		tail += *s;
		*d = *s;
	}
	return add32_with_carry(tail >> 32, tail & 0xffffffff);
}
#endif

__wsum csum_partial_copy_nocheck(const void *src, void *dst, int len, __wsum sum)
{
	return csum_partial_copy_generic(src, dst, len, sum, nullptr, nullptr);
}

__wsum csum_partial_copy_from_user(user_ptr<const void> src, void *dst, int len, __wsum isum,
				   int *errp)
{
	unsigned long s = src.addr();
	u8 *d = static_cast<u8 *>(dst);

	*errp = 0;
	if (unlikely(len < 0 || !access_ok(src, len)))
		goto fail;
	while ((s & 6) && len >= 2) {
		u16 val16;
		if (get_user(val16, user_ptr<const u16>::from_addr(s)))
			goto fail;
		put_unaligned_le16(val16, d);
		isum = add32_with_carry(isum, val16);
		s += 2;
		d += 2;
		len -= 2;
	}
	stac();
	isum = csum_partial_copy_generic(reinterpret_cast<const void *>(s), d, len, isum, errp,
					 nullptr);
	clac();
	if (likely(!*errp))
		return isum;
fail:
	*errp = -EFAULT;
	if (len > 0)
		memset(d, 0, len);
	return isum;
}

__wsum csum_partial_copy_to_user(const void *src, user_ptr<void> dst, int len, __wsum isum,
				 int *errp)
{
	if (unlikely(len < 0 || !access_ok(dst, len))) {
		*errp = -EFAULT;
		return 0;
	}
	const u8 *s = static_cast<const u8 *>(src);
	unsigned long d = dst.addr();
	while ((d & 6) && len >= 2) {
		u16 val16 = get_unaligned_le16(s);
		if (put_user(val16, user_ptr<u16>::from_addr(d))) {
			*errp = -EFAULT;
			return isum;
		}
		isum = add32_with_carry(isum, val16);
		s += 2;
		d += 2;
		len -= 2;
	}
	*errp = 0;
	stac();
	isum = csum_partial_copy_generic(s, reinterpret_cast<void *>(d), len, isum, nullptr, errp);
	clac();
	return isum;
}
