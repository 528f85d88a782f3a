// The Internet checksum: 64-bit additions with the carry flag chained across
// whole 64-byte blocks, folded to 32 bits only at the end.
#include <korva/checksum.h>
#include <korva/compiler.h>
#include <korva/unaligned.h>

#include "csum_64.h"

namespace {
u32 from32to16(u32 a)
{
	u32 s = (a >> 16) + (a & 0xffff);
	return (s & 0xffff) + (s >> 16);
}

u32 do_csum(const u8 *buff, unsigned len)
{
	u64 result = 0;
	if (unlikely(len == 0))
		return 0;
	// Summing from an odd address yields the byte-swapped sum: start with
	// the first byte in the high half and swap back at the end.
	bool odd = reinterpret_cast<unsigned long>(buff) & 1;
	if (unlikely(odd)) {
		result = static_cast<u64>(*buff) << 8;
		len--;
		buff++;
	}
	unsigned count = len >> 1;
	if (count) {
		if (reinterpret_cast<unsigned long>(buff) & 2) {
			result += get_unaligned_le16(buff);
			count--;
			len -= 2;
			buff += 2;
		}
		count >>= 1;
		if (count) {
			if (reinterpret_cast<unsigned long>(buff) & 4) {
				result += get_unaligned_le32(buff);
				count--;
				len -= 4;
				buff += 4;
			}
			count >>= 1;
			for (unsigned blocks = count >> 3; blocks; blocks--, buff += 64)
				result = csum_add_block64(result, buff);
			for (count %= 8; count; count--, buff += 8)
				result = csum_add_word64(result, get_unaligned_le64(buff));
			result = add32_with_carry(result >> 32, result & 0xffffffff);
			if (len & 4) {
				result += get_unaligned_le32(buff);
				buff += 4;
			}
		}
		if (len & 2) {
			result += get_unaligned_le16(buff);
			buff += 2;
		}
	}
	if (len & 1)
		result += *buff;
	result = add32_with_carry(result >> 32, result & 0xffffffff);
	if (unlikely(odd)) {
		result = from32to16(result);
		result = ((result >> 8) & 0xff) | ((result & 0xff) << 8);
	}
	return result;
}
} // namespace

__wsum csum_partial(const void *buff, int len, __wsum sum)
{
	return add32_with_carry(do_csum(static_cast<const u8 *>(buff), len), sum);
}

__sum16 ip_compute_csum(const void *buff, int len) { return csum_fold(csum_partial(buff, len, 0)); }
