#pragma once
// The ones'-complement Internet checksum. A __wsum is a 32-bit partial sum of
// 16-bit little-endian words; folding it gives the 16-bit checksum.
#include <korva/types.h>
#include <korva/user_ptr.h>

typedef u32 __wsum;
typedef u16 __sum16;
struct in6_addr;

__wsum csum_partial(const void *buff, int len, __wsum sum);
__sum16 ip_compute_csum(const void *buff, int len);

// Copy while summing. A fault while reading stores -EFAULT at *src_err_ptr
// and one while writing at *dst_err_ptr (either may be null); the sum so far
// is returned. Assembly in the kernel, hence C linkage.
extern "C" __wsum csum_partial_copy_generic(const void *src, void *dst, int len, __wsum sum,
					    int *src_err_ptr, int *dst_err_ptr);
__wsum csum_partial_copy_nocheck(const void *src, void *dst, int len, __wsum sum);

// The same with user memory on one side. *errp is 0, or -EFAULT when the
// range is not a user range or a fault ended the copy; then the result is
// the sum so far, and a copy from user memory zeroes the remaining
// destination (every byte the bulk copy after the alignment words was to
// write), so no stale kernel data survives in it.
__wsum csum_partial_copy_from_user(user_ptr<const void> src, void *dst, int len, __wsum isum,
				   int *errp);
__wsum csum_partial_copy_to_user(const void *src, user_ptr<void> dst, int len, __wsum isum,
				 int *errp);

__sum16 csum_ipv6_magic(const in6_addr *saddr, const in6_addr *daddr, u32 len, u8 proto,
			__wsum sum);

constexpr u32 add32_with_carry(u32 a, u32 b)
{
	u64 s = static_cast<u64>(a) + b;
	return static_cast<u32>(s) + static_cast<u32>(s >> 32);
}

constexpr __sum16 csum_fold(__wsum sum)
{
	u32 s = (sum & 0xffff) + (sum >> 16);
	s = (s & 0xffff) + (s >> 16);
	return static_cast<__sum16>(~s);
}

constexpr __wsum csum_add(__wsum csum, __wsum addend) { return add32_with_carry(csum, addend); }
