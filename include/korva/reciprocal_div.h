#pragma once
// Division by an invariant divisor through a precomputed multiplier.
#include <korva/types.h>

struct reciprocal_value {
	u32 m;
	u8 sh1, sh2;
};

struct reciprocal_value_adv {
	u32 m;
	u8 sh, exp;
	bool is_wide_m;
};

// Named as the type, so callers write struct-qualified names for the type.
struct reciprocal_value reciprocal_value(u32 d);
struct reciprocal_value_adv reciprocal_value_adv(u32 d, u8 prec);

// floor(a / d) for every 32-bit a.
inline u32 reciprocal_divide(u32 a, struct reciprocal_value R)
{
	u32 t = static_cast<u32>((static_cast<u64>(a) * R.m) >> 32);
	return (t + ((a - t) >> R.sh1)) >> R.sh2;
}
