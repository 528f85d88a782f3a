// Division by repeated subtraction.
#include <korva/math64.h>

u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder)
{
	u32 ret = 0;
	while (dividend >= divisor) {
		// The empty asm keeps the compiler from turning the loop back
		// into a division.
		asm("" : "+rm"(dividend));
		dividend -= divisor;
		ret++;
	}
	*remainder = dividend;
	return ret;
}
