// Multipliers for division by an invariant divisor.
#include <korva/bitops.h>
#include <korva/bug.h>
#include <korva/kstd.h>
#include <korva/reciprocal_div.h>

struct reciprocal_value reciprocal_value(u32 d)
{
	struct reciprocal_value R;
	int l = fls(d - 1);
	u64 m = ((1ULL << 32) * ((1ULL << l) - d));
	m /= d;
	++m;
	R.m = static_cast<u32>(m);
	R.sh1 = static_cast<u8>(kstd::min(l, 1));
	R.sh2 = static_cast<u8>(kstd::max(l - 1, 0));
	return R;
}

struct reciprocal_value_adv reciprocal_value_adv(u32 d, u8 prec)
{
	struct reciprocal_value_adv R;
	u32 l = fls(d - 1);
	// Divisors above 2^31 need 2^64 and more below; callers handle them.
	WARN(l == 32, "ceil(log2(0x%08x)) == 32, %s doesn't support such divisor", d,
	     __func__);
	if (l >= 32)
		l = 31;

	u64 mlow = (1ULL << (32 + l)) / d;
	u64 mhigh = ((1ULL << (32 + l)) + (1ULL << (32 + l - prec))) / d;
	u32 post_shift = l;
	for (; post_shift > 0; post_shift--) {
		u64 lo = mlow >> 1, hi = mhigh >> 1;
		if (lo >= hi)
			break;
		mlow = lo;
		mhigh = hi;
	}
	R.m = static_cast<u32>(mhigh);
	R.sh = static_cast<u8>(post_shift);
	R.exp = static_cast<u8>(l);
	R.is_wide_m = mhigh > 0xffffffffULL;
	return R;
}
