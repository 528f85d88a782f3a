// Strings from user memory: copying and measuring, eight bytes a step.
#include <korva/kernel.h>
#include <korva/uaccess.h>

namespace {
constexpr u64 ONE_BITS = 0x0101010101010101ull;
constexpr u64 HIGH_BITS = 0x8080808080808080ull;

// Nonzero exactly when w holds a zero byte; its lowest 0x80 bit marks the
// first one.
inline u64 has_zero(u64 w) { return (w - ONE_BITS) & ~w & HIGH_BITS; }

// Index of the first zero byte marked by has_zero, with one multiply.
inline unsigned find_zero(u64 v)
{
	u64 below = ((v - 1) & ~v) >> 7;
	return static_cast<unsigned>((below * 0x0001020304050608ull) >> 56);
}

long do_strncpy_from_user(char *dst, unsigned long src, long count, unsigned long max)
{
	unsigned long res = 0;
	while (max >= sizeof(u64)) {
		u64 c;
		if (__get_user_raw<u64>(c, src + res))
			break; // the rest may still be readable byte by byte
		__builtin_memcpy(dst + res, &c, sizeof(c));
		if (u64 z = has_zero(c))
			return static_cast<long>(res + find_zero(z));
		res += sizeof(u64);
		max -= sizeof(u64);
	}
	while (max) {
		u8 c;
		if (__get_user_raw<u8>(c, src + res))
			return -EFAULT;
		dst[res] = static_cast<char>(c);
		if (!c)
			return static_cast<long>(res);
		res++;
		max--;
	}
	// The caller's limit was reached; otherwise the address limit cut the
	// string short.
	if (res >= static_cast<unsigned long>(count))
		return static_cast<long>(res);
	return -EFAULT;
}

// Whole aligned words only, so no page is touched that holds none of the
// string's bytes.
long do_strnlen_user(unsigned long src, long count, unsigned long max)
{
	unsigned long align = src & (sizeof(u64) - 1);
	src -= align;
	max += align;

	u64 c;
	if (__get_user_raw<u64>(c, src))
		return 0;
	// Bytes before the string must not count as its terminator.
	if (align)
		c |= (1ull << (8 * align)) - 1;

	unsigned long res = 0;
	for (;;) {
		if (u64 z = has_zero(c))
			return static_cast<long>(res + find_zero(z) + 1 - align);
		res += sizeof(u64);
		if (max <= sizeof(u64))
			break;
		max -= sizeof(u64);
		if (__get_user_raw<u64>(c, src + res))
			return 0;
	}
	res -= align;
	if (res >= static_cast<unsigned long>(count))
		return count + 1;
	return 0;
}
} // namespace

long strncpy_from_user(char *dst, user_ptr<const char> src, long count)
{
	if (count <= 0)
		return 0;
	unsigned long max_addr = user_addr_max(), src_addr = src.addr();
	if (src_addr >= max_addr)
		return -EFAULT;
	unsigned long max = kstd::min(max_addr - src_addr, static_cast<unsigned long>(count));
	if (!__range_ok(src_addr, max, max_addr))
		return -EFAULT;
	return do_strncpy_from_user(dst, src_addr, count, max);
}

long strnlen_user(user_ptr<const char> str, long count)
{
	if (count <= 0)
		return 0;
	unsigned long max_addr = user_addr_max(), src_addr = str.addr();
	if (src_addr >= max_addr)
		return 0;
	unsigned long max = kstd::min(max_addr - src_addr, static_cast<unsigned long>(count));
	if (!__range_ok(src_addr, max, max_addr))
		return 0;
	return do_strnlen_user(src_addr, count, max);
}
