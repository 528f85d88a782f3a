// The integer parser shared by the strict and the lenient conversions, and
// the lenient ones themselves: read as many digits as there are and report
// where they end.
#include <korva/ctype.h>
#include <korva/kernel.h>
#include <korva/kstrtox.h>

const char *_parse_integer_fixup_radix(const char *s, unsigned int *base)
{
	if (*base == 0) {
		if (s[0] == '0') {
			if (_tolower(s[1]) == 'x' && isxdigit(s[2]))
				*base = 16;
			else
				*base = 8;
		} else {
			*base = 10;
		}
	}
	if (*base == 16 && s[0] == '0' && _tolower(s[1]) == 'x')
		s += 2;
	return s;
}

// Digits keep being consumed after an overflow so that callers see where the
// number ends; the stored value then wraps.
unsigned int _parse_integer_limit(const char *s, unsigned int base, unsigned long long *p,
				  size_t max_chars)
{
	unsigned long long res = 0;
	unsigned int rv = 0;

	while (max_chars--) {
		unsigned int c = static_cast<unsigned char>(*s);
		unsigned int lc = c | 0x20;
		unsigned int val;

		if ('0' <= c && c <= '9')
			val = c - '0';
		else if ('a' <= lc && lc <= 'f')
			val = lc - 'a' + 10;
		else
			break;
		if (val >= base)
			break;
		// Only values above 2^60 - 1 can overflow in the next step.
		if (unlikely(res & (~0ull << 60))) {
			if (res > (ULLONG_MAX - val) / base)
				rv |= KSTRTOX_OVERFLOW;
		}
		res = res * base + val;
		rv++;
		s++;
	}
	*p = res;
	return rv;
}

unsigned int _parse_integer(const char *s, unsigned int base, unsigned long long *p)
{
	return _parse_integer_limit(s, base, p, INT_MAX);
}

unsigned long long simple_strntoull(const char *startp, size_t max_chars, char **endp,
				    unsigned int base)
{
	const char *cp;
	unsigned long long result = 0;
	size_t prefix_chars;
	unsigned int rv;

	cp = _parse_integer_fixup_radix(startp, &base);
	prefix_chars = cp - startp;
	if (prefix_chars < max_chars) {
		rv = _parse_integer_limit(cp, base, &result, max_chars - prefix_chars);
		cp += (rv & ~KSTRTOX_OVERFLOW);
	} else {
		// The prefix alone used up the field.
		cp = startp + max_chars;
	}
	if (endp)
		*endp = const_cast<char *>(cp);
	return result;
}

unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base)
{
	return simple_strntoull(cp, INT_MAX, endp, base);
}

unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base)
{
	return simple_strtoull(cp, endp, base);
}

// The negation is done unsigned, so the most negative value (and a wrapped
// one) needs no signed overflow.
long simple_strtol(const char *cp, char **endp, unsigned int base)
{
	if (*cp == '-')
		return static_cast<long>(-simple_strtoul(cp + 1, endp, base));
	return static_cast<long>(simple_strtoul(cp, endp, base));
}

long long simple_strtoll(const char *cp, char **endp, unsigned int base)
{
	if (*cp == '-')
		return static_cast<long long>(-simple_strtoull(cp + 1, endp, base));
	return static_cast<long long>(simple_strtoull(cp, endp, base));
}
