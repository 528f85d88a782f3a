// Integer square root, one result bit per step from the top.
#include <korva/bitops.h>
#include <korva/math.h>

unsigned long int_sqrt(unsigned long x)
{
	if (x <= 1)
		return x;
	unsigned long m = 1UL << (__fls(x) & ~1UL);
	unsigned long y = 0;
	while (m != 0) {
		unsigned long b = y + m;
		y >>= 1;
		if (x >= b) {
			x -= b;
			y += m;
		}
		m >>= 2;
	}
	return y;
}
