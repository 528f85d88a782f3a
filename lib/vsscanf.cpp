// scanf-style parsing of kernel strings. Failure shows only in the count of
// conversions stored: parsing stops where input and format disagree.
#include "vsprintf.h"

#include <korva/ctype.h>
#include <korva/kernel.h>
#include <korva/kstrtox.h>
#include <korva/sprintf.h>
#include <korva/string.h>

static long long simple_strntoll(const char *cp, size_t max_chars, char **endp, unsigned int base)
{
	// The sign uses one character of the field.
	if (*cp == '-' && max_chars > 0)
		return static_cast<long long>(-simple_strntoull(cp + 1, max_chars - 1, endp, base));
	return static_cast<long long>(simple_strntoull(cp, max_chars, endp, base));
}

namespace {
struct char_set {
	u64 bits[4];
	void set(u8 c) { bits[c / 64] |= 1ull << (c % 64); }
	bool test(u8 c) const { return bits[c / 64] & (1ull << (c % 64)); }
	void complement()
	{
		for (auto &w : bits)
			w = ~w;
	}
};
} // namespace

int vsscanf(const char *buf, const char *fmt, va_list args)
{
	const char *str = buf;
	char *next;
	char digit;
	int num = 0;
	u8 qualifier;
	unsigned int base;
	union {
		long long s;
		unsigned long long u;
	} val;
	s16 field_width;
	bool is_sign;

	while (*fmt) {
		// White space in the format matches any amount, also none.
		if (isspace(*fmt)) {
			fmt = skip_spaces(++fmt);
			str = skip_spaces(str);
		}
		if (*fmt != '%' && *fmt) {
			if (*fmt++ != *str++)
				break;
			continue;
		}
		if (!*fmt)
			break;
		++fmt;

		// %*: skip a field in both strings up to the next white space.
		if (*fmt == '*') {
			if (!*str)
				break;
			while (!isspace(*fmt) && *fmt != '%' && *fmt) {
				// Skipped character sets are not supported.
				if (*fmt == '[')
					return num;
				fmt++;
			}
			while (!isspace(*str) && *str)
				str++;
			continue;
		}

		field_width = -1;
		if (isdigit(*fmt)) {
			field_width = static_cast<s16>(skip_atoi(&fmt));
			if (field_width <= 0)
				break;
		}

		qualifier = 0xff;
		if (*fmt == 'h' || _tolower(*fmt) == 'l' || *fmt == 'z') {
			qualifier = *fmt++;
			if (unlikely(qualifier == *fmt)) {
				if (qualifier == 'h') {
					qualifier = 'H';
					fmt++;
				} else if (qualifier == 'l') {
					qualifier = 'L';
					fmt++;
				}
			}
		}

		if (!*fmt)
			break;
		if (*fmt == 'n') {
			*va_arg(args, int *) = static_cast<int>(str - buf);
			++fmt;
			continue;
		}
		if (!*str)
			break;

		base = 10;
		is_sign = false;

		switch (*fmt++) {
		case 'c': {
			char *s = va_arg(args, char *);
			if (field_width == -1)
				field_width = 1;
			do {
				*s++ = *str++;
			} while (--field_width > 0 && *str);
			num++;
			continue;
		}
		case 's': {
			char *s = va_arg(args, char *);
			if (field_width == -1)
				field_width = S16_MAX;
			str = skip_spaces(str);
			while (*str && !isspace(*str) && field_width--)
				*s++ = *str++;
			*s = '\0';
			num++;
			continue;
		}
		case '[': {
			char *s = va_arg(args, char *);
			char_set set = {};
			unsigned int len = 0;
			bool negate = (*fmt == '^');

			if (field_width == -1)
				return num;
			if (negate)
				++fmt;
			for (; *fmt && *fmt != ']'; ++fmt, ++len)
				set.set(static_cast<u8>(*fmt));
			if (!*fmt || !len)
				return num;
			++fmt;
			if (negate) {
				set.complement();
				set.bits[0] &= ~1ull; // NUL ends the input, never matches
			}
			if (!set.test(static_cast<u8>(*str)))
				return num;
			while (set.test(static_cast<u8>(*str)) && field_width--)
				*s++ = *str++;
			*s = '\0';
			++num;
			continue;
		}
		case 'o':
			base = 8;
			break;
		case 'x':
		case 'X':
			base = 16;
			break;
		case 'i':
			base = 0;
			[[fallthrough]];
		case 'd':
			is_sign = true;
			[[fallthrough]];
		case 'u':
			break;
		case '%':
			if (*str++ != '%')
				return num;
			continue;
		default:
			return num;
		}

		str = skip_spaces(str);
		digit = *str;
		if (is_sign && digit == '-') {
			if (field_width == 1)
				break;
			digit = *(str + 1);
		}
		if (!digit || (base == 16 && !isxdigit(digit)) || (base == 10 && !isdigit(digit)) ||
		    (base == 8 && (!isdigit(digit) || digit > '7')) || (base == 0 && !isdigit(digit)))
			break;

		size_t max = field_width >= 0 ? static_cast<size_t>(field_width) : INT_MAX;
		if (is_sign)
			val.s = simple_strntoll(str, max, &next, base);
		else
			val.u = simple_strntoull(str, max, &next, base);

		switch (qualifier) {
		case 'H':
			if (is_sign)
				*va_arg(args, signed char *) = static_cast<signed char>(val.s);
			else
				*va_arg(args, unsigned char *) = static_cast<unsigned char>(val.u);
			break;
		case 'h':
			if (is_sign)
				*va_arg(args, short *) = static_cast<short>(val.s);
			else
				*va_arg(args, unsigned short *) = static_cast<unsigned short>(val.u);
			break;
		case 'l':
		case 'L':
		case 'z':
			if (is_sign)
				*va_arg(args, long long *) = val.s;
			else
				*va_arg(args, unsigned long long *) = val.u;
			break;
		default:
			if (is_sign)
				*va_arg(args, int *) = static_cast<int>(val.s);
			else
				*va_arg(args, unsigned int *) = static_cast<unsigned int>(val.u);
			break;
		}
		num++;
		if (!next)
			break;
		str = next;
	}
	return num;
}

int sscanf(const char *buf, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int i = vsscanf(buf, fmt, args);
	va_end(args);
	return i;
}
