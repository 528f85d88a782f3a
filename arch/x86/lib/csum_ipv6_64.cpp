// Checksum of the IPv6 pseudo-header (addresses, length, next header)
// added to a partial sum.
#include <korva/checksum.h>

#include "csum_64.h"

__sum16 csum_ipv6_magic(const in6_addr *saddr, const in6_addr *daddr, u32 len, u8 proto,
			__wsum sum)
{
	u64 rest = static_cast<u64>(__builtin_bswap32(len)) +
		   static_cast<u64>(__builtin_bswap16(proto)) + sum;
	u64 a[2], b[2];
	__builtin_memcpy(a, saddr, sizeof(a));
	__builtin_memcpy(b, daddr, sizeof(b));
	u64 s64 = rest;
	s64 = csum_add_word64(s64, a[0]);
	s64 = csum_add_word64(s64, a[1]);
	s64 = csum_add_word64(s64, b[0]);
	s64 = csum_add_word64(s64, b[1]);
	return csum_fold(add32_with_carry(s64 & 0xffffffff, s64 >> 32));
}
