#pragma once
// 64-bit division helpers.
#include <korva/types.h>

inline u64 div_u64_rem(u64 dividend, u32 divisor, u32 *remainder)
{
	*remainder = static_cast<u32>(dividend % divisor);
	return dividend / divisor;
}
inline u64 div_u64(u64 dividend, u32 divisor) { return dividend / divisor; }
inline s64 div_s64(s64 dividend, s32 divisor) { return dividend / divisor; }
inline u64 div64_u64(u64 dividend, u64 divisor) { return dividend / divisor; }
inline u64 mul_u64_u32_shr(u64 a, u32 mul, unsigned int shift)
{
	return static_cast<u64>((static_cast<unsigned __int128>(a) * mul) >> shift);
}

// Division by repeated subtraction, for quotients that are almost always 0
// or 1 (time-keeping normalisation), where it beats a division instruction.
u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder);
