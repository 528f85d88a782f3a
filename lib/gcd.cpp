// Greatest common divisor by the binary method, and least common multiple.
#include <korva/math.h>

unsigned long gcd(unsigned long a, unsigned long b)
{
	unsigned long r = a | b;
	if (!a || !b)
		return r;

	b >>= __builtin_ctzl(b);
	if (b == 1)
		return r & -r;
	for (;;) {
		a >>= __builtin_ctzl(a);
		if (a == 1)
			return r & -r;
		if (a == b)
			return a << __builtin_ctzl(r);
		if (a < b) {
			unsigned long t = a;
			a = b;
			b = t;
		}
		a -= b;
	}
}

unsigned long lcm(unsigned long a, unsigned long b)
{
	if (a && b)
		return (a / gcd(a, b)) * b;
	return 0;
}

unsigned long lcm_not_zero(unsigned long a, unsigned long b)
{
	unsigned long l = lcm(a, b);
	if (l)
		return l;
	return b ? b : a;
}
