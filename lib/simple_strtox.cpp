// Lenient number conversions: read as many digits as there are and report
// where they end.
#include <korva/ctype.h>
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

unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base)
{
	unsigned long long result = 0;
	cp = _parse_integer_fixup_radix(cp, &base);
	while (isxdigit(*cp)) {
		unsigned value = isdigit(*cp) ? *cp - '0' : _tolower(*cp) - 'a' + 10;
		if (value >= base)
			break;
		result = result * base + value;
		cp++;
	}
	if (endp)
		*endp = const_cast<char *>(cp);
	return result;
}

unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base)
{
	return simple_strtoull(cp, endp, base);
}

long simple_strtol(const char *cp, char **endp, unsigned int base)
{
	if (*cp == '-')
		return -static_cast<long>(simple_strtoul(cp + 1, endp, base));
	return static_cast<long>(simple_strtoul(cp, endp, base));
}

long long simple_strtoll(const char *cp, char **endp, unsigned int base)
{
	if (*cp == '-')
		return -static_cast<long long>(simple_strtoull(cp + 1, endp, base));
	return static_cast<long long>(simple_strtoull(cp, endp, base));
}
