// The printf engine: one pass over the format, writing only inside the
// buffer but always counting, so the full length is known without a second
// pass.
#include "vsprintf.h"

#include <korva/bug.h>
#include <korva/ctype.h>
#include <korva/kernel.h>
#include <korva/printk.h>
#include <korva/slab.h>
#include <korva/string.h>

const char hex_asc[] = "0123456789abcdef";
const char hex_asc_upper[] = "0123456789ABCDEF";

const printf_spec default_str_spec = {FORMAT_TYPE_NONE, -1, 0, 0, -1};
const printf_spec default_dec_spec = {FORMAT_TYPE_NONE, 0, 0, 10, -1};
const printf_spec default_flag_spec = {FORMAT_TYPE_NONE, 0, SPECIAL | SMALL, 16, -1};

// Two digits per entry, low digit first, so digits come out in reverse.
static constexpr struct decpair_table {
	u16 v[100];
	constexpr decpair_table() : v()
	{
		for (int i = 0; i < 100; i++)
			v[i] = static_cast<u16>(('0' + i % 10) | (('0' + i / 10) << 8));
	}
} decpair;

static inline char *put_pair(char *buf, unsigned q)
{
	u16 p = decpair.v[q];
	buf[0] = static_cast<char>(p & 0xff);
	buf[1] = static_cast<char>(p >> 8);
	return buf + 2;
}

// Overlong digit runs wrap modulo 2^32 rather than overflow.
int skip_atoi(const char **s)
{
	unsigned int i = 0;
	do {
		i = i * 10 + (*((*s)++) - '0');
	} while (isdigit(**s));
	return static_cast<int>(i);
}

// Digits of 1 <= r < 10^8 in reverse, leading zeros dropped; 0 gives "0".
// Division by 100 uses reciprocals: 0x28f5c29 >> 32 below 10^8, 0x147b >> 19
// below 10^4.
char *put_dec_trunc8(char *buf, unsigned r)
{
	unsigned q;
	if (r < 100)
		goto out_r;
	q = (r * static_cast<u64>(0x28f5c29)) >> 32;
	buf = put_pair(buf, r - 100 * q);
	if (q < 100)
		goto out_q;
	r = (q * static_cast<u64>(0x28f5c29)) >> 32;
	buf = put_pair(buf, q - 100 * r);
	if (r < 100)
		goto out_r;
	q = (r * 0x147bU) >> 19;
	buf = put_pair(buf, r - 100 * q);
out_q:
	r = q;
out_r:
	put_pair(buf, r);
	return buf + (r < 10 ? 1 : 2);
}

// Exactly eight digits of r < 10^8 in reverse.
char *put_dec_full8(char *buf, unsigned r)
{
	unsigned q;
	q = (r * static_cast<u64>(0x28f5c29)) >> 32;
	buf = put_pair(buf, r - 100 * q);
	r = (q * static_cast<u64>(0x28f5c29)) >> 32;
	buf = put_pair(buf, q - 100 * r);
	q = (r * 0x147bU) >> 19;
	buf = put_pair(buf, r - 100 * q);
	return put_pair(buf, q);
}

char *put_dec(char *buf, unsigned long long n)
{
	if (n >= 100000000) {
		unsigned long long q = n / 100000000;
		buf = put_dec_full8(buf, static_cast<unsigned>(n - q * 100000000));
		n = q;
		if (n >= 100000000) {
			q = n / 100000000;
			buf = put_dec_full8(buf, static_cast<unsigned>(n - q * 100000000));
			n = q;
		}
	}
	return put_dec_trunc8(buf, static_cast<unsigned>(n));
}

int num_to_str(char *buf, int size, unsigned long long num, unsigned int width)
{
	char tmp[24];
	int idx, len;
	if (num <= 9) {
		tmp[0] = static_cast<char>('0' + num);
		len = 1;
	} else {
		len = static_cast<int>(put_dec(tmp, num) - tmp);
	}
	if (len > size || width > static_cast<unsigned>(size))
		return 0;
	if (width > static_cast<unsigned>(len)) {
		width -= len;
		for (idx = 0; idx < static_cast<int>(width); ++idx)
			buf[idx] = ' ';
	} else {
		width = 0;
	}
	for (idx = 0; idx < len; ++idx)
		buf[idx + width] = tmp[len - idx - 1];
	return len + width;
}

char *number(char *buf, char *end, unsigned long long num, printf_spec spec)
{
	char tmp[3 * sizeof(num)] __aligned(2);
	char sign;
	char locase;
	bool need_pfx = (spec.flags & SPECIAL) && spec.base != 10;
	int i;
	bool is_zero = num == 0LL;
	int field_width = spec.field_width;
	int precision = spec.precision;

	// Lower-case hex letters are the upper-case ones with bit 5 set.
	locase = (spec.flags & SMALL);
	if (spec.flags & LEFT)
		spec.flags &= ~ZEROPAD;
	sign = 0;
	if (spec.flags & SIGN) {
		if (static_cast<long long>(num) < 0) {
			sign = '-';
			num = -static_cast<unsigned long long>(num);
			field_width--;
		} else if (spec.flags & PLUS) {
			sign = '+';
			field_width--;
		} else if (spec.flags & SPACE) {
			sign = ' ';
			field_width--;
		}
	}
	if (need_pfx) {
		if (spec.base == 16)
			field_width -= 2;
		else if (!is_zero)
			field_width--;
	}

	i = 0;
	if (num < spec.base) {
		tmp[i++] = hex_asc_upper[num] | locase;
	} else if (spec.base != 10) {
		int mask = spec.base - 1;
		int shift = spec.base == 16 ? 4 : 3;
		do {
			tmp[i++] = (hex_asc_upper[static_cast<u8>(num) & mask] | locase);
			num >>= shift;
		} while (num);
	} else {
		i = static_cast<int>(put_dec(tmp, num) - tmp);
	}

	if (i > precision)
		precision = i;
	field_width -= precision;
	if (!(spec.flags & (ZEROPAD | LEFT))) {
		while (--field_width >= 0) {
			if (buf < end)
				*buf = ' ';
			++buf;
		}
	}
	if (sign) {
		if (buf < end)
			*buf = sign;
		++buf;
	}
	if (need_pfx) {
		if (spec.base == 16 || !is_zero) {
			if (buf < end)
				*buf = '0';
			++buf;
		}
		if (spec.base == 16) {
			if (buf < end)
				*buf = ('X' | locase);
			++buf;
		}
	}
	if (!(spec.flags & LEFT)) {
		char c = ' ' + (spec.flags & ZEROPAD);
		while (--field_width >= 0) {
			if (buf < end)
				*buf = c;
			++buf;
		}
	}
	while (i <= --precision) {
		if (buf < end)
			*buf = '0';
		++buf;
	}
	while (--i >= 0) {
		if (buf < end)
			*buf = tmp[i];
		++buf;
	}
	while (--field_width >= 0) {
		if (buf < end)
			*buf = ' ';
		++buf;
	}
	return buf;
}

static void move_right(char *buf, char *end, unsigned len, unsigned spaces)
{
	size_t size;
	if (buf >= end)
		return;
	size = end - buf;
	if (size <= spaces) {
		memset(buf, ' ', size);
		return;
	}
	if (len) {
		if (len > size - spaces)
			len = size - spaces;
		memmove(buf + spaces, buf, len);
	}
	memset(buf, ' ', spaces);
}

char *widen_string(char *buf, int n, char *end, printf_spec spec)
{
	unsigned spaces;
	if (likely(n >= spec.field_width))
		return buf;
	spaces = spec.field_width - n;
	if (!(spec.flags & LEFT)) {
		move_right(buf - n, end, n, spaces);
		return buf + spaces;
	}
	while (spaces--) {
		if (buf < end)
			*buf = ' ';
		++buf;
	}
	return buf;
}

char *string(char *buf, char *end, const char *s, printf_spec spec)
{
	int len = 0;
	int lim = spec.precision;

	if (reinterpret_cast<unsigned long>(s) < 4096)
		s = "(null)";
	while (lim--) {
		char c = *s++;
		if (!c)
			break;
		if (buf < end)
			*buf = c;
		++buf;
		++len;
	}
	return widen_string(buf, len, end, spec);
}

void set_field_width(printf_spec *spec, int width)
{
	spec->field_width = width;
	if (WARN_ONCE(spec->field_width != width, "field width %d too large", width))
		spec->field_width = kstd::clamp(width, -FIELD_WIDTH_MAX, FIELD_WIDTH_MAX);
}

void set_precision(printf_spec *spec, int prec)
{
	spec->precision = prec;
	if (WARN_ONCE(spec->precision != prec, "precision %d too large", prec))
		spec->precision = kstd::clamp(prec, 0, PRECISION_MAX);
}

int format_decode(const char *fmt, printf_spec *spec)
{
	const char *start = fmt;
	char qualifier;

	if (spec->type == FORMAT_TYPE_WIDTH) {
		if (spec->field_width < 0) {
			spec->field_width = -spec->field_width;
			spec->flags |= LEFT;
		}
		spec->type = FORMAT_TYPE_NONE;
		goto precision;
	}
	if (spec->type == FORMAT_TYPE_PRECISION) {
		if (spec->precision < 0)
			spec->precision = 0;
		spec->type = FORMAT_TYPE_NONE;
		goto qualifier;
	}

	spec->type = FORMAT_TYPE_NONE;
	for (; *fmt; ++fmt)
		if (*fmt == '%')
			break;
	if (fmt != start || !*fmt)
		return static_cast<int>(fmt - start);

	spec->flags = 0;
	while (1) {
		bool found = true;
		++fmt;
		switch (*fmt) {
		case '-': spec->flags |= LEFT; break;
		case '+': spec->flags |= PLUS; break;
		case ' ': spec->flags |= SPACE; break;
		case '#': spec->flags |= SPECIAL; break;
		case '0': spec->flags |= ZEROPAD; break;
		default: found = false;
		}
		if (!found)
			break;
	}

	spec->field_width = -1;
	if (isdigit(*fmt)) {
		spec->field_width = skip_atoi(&fmt);
	} else if (*fmt == '*') {
		spec->type = FORMAT_TYPE_WIDTH;
		return static_cast<int>(++fmt - start);
	}

precision:
	spec->precision = -1;
	if (*fmt == '.') {
		++fmt;
		if (isdigit(*fmt)) {
			spec->precision = skip_atoi(&fmt);
			if (spec->precision < 0)
				spec->precision = 0;
		} else if (*fmt == '*') {
			spec->type = FORMAT_TYPE_PRECISION;
			return static_cast<int>(++fmt - start);
		}
	}

qualifier:
	qualifier = 0;
	if (*fmt == 'h' || _tolower(*fmt) == 'l' || *fmt == 'z' || *fmt == 't') {
		qualifier = *fmt++;
		if (unlikely(qualifier == *fmt)) {
			if (qualifier == 'l') {
				qualifier = 'L';
				++fmt;
			} else if (qualifier == 'h') {
				qualifier = 'H';
				++fmt;
			}
		}
	}

	spec->base = 10;
	switch (*fmt) {
	case 'c': spec->type = FORMAT_TYPE_CHAR; return static_cast<int>(++fmt - start);
	case 's': spec->type = FORMAT_TYPE_STR; return static_cast<int>(++fmt - start);
	case 'p': spec->type = FORMAT_TYPE_PTR; return static_cast<int>(++fmt - start);
	case '%': spec->type = FORMAT_TYPE_PERCENT_CHAR; return static_cast<int>(++fmt - start);
	case 'o': spec->base = 8; break;
	case 'x': spec->flags |= SMALL; [[fallthrough]];
	case 'X': spec->base = 16; break;
	case 'd':
	case 'i': spec->flags |= SIGN; break;
	case 'u': break;
	default:
		WARN_ONCE(1, "Please remove unsupported %%%c in format string\n", *fmt);
		spec->type = FORMAT_TYPE_INVALID;
		return static_cast<int>(fmt - start);
	}

	if (qualifier == 'L')
		spec->type = FORMAT_TYPE_LONG_LONG;
	else if (qualifier == 'l')
		spec->type = FORMAT_TYPE_ULONG + (spec->flags & SIGN);
	else if (qualifier == 'z')
		spec->type = FORMAT_TYPE_SIZE_T;
	else if (qualifier == 't')
		spec->type = FORMAT_TYPE_PTRDIFF;
	else if (qualifier == 'H')
		spec->type = FORMAT_TYPE_UBYTE + (spec->flags & SIGN);
	else if (qualifier == 'h')
		spec->type = FORMAT_TYPE_USHORT + (spec->flags & SIGN);
	else
		spec->type = FORMAT_TYPE_UINT + (spec->flags & SIGN);
	return static_cast<int>(++fmt - start);
}

namespace {
// Arguments straight from the caller's variable argument list.
struct va_source {
	va_list *ap;

	int next_int() { return va_arg(*ap, int); }
	char next_char() { return static_cast<char>(static_cast<unsigned char>(va_arg(*ap, int))); }
	char *str(char *buf, char *end, printf_spec spec)
	{
		return string(buf, end, va_arg(*ap, char *), spec);
	}
	char *ptr(const char *fmt, char *buf, char *end, printf_spec spec)
	{
		return pointer(fmt, buf, end, va_arg(*ap, void *), spec);
	}
	unsigned long long next_num(printf_spec spec)
	{
		switch (spec.type) {
		case FORMAT_TYPE_LONG_LONG: return va_arg(*ap, long long);
		case FORMAT_TYPE_ULONG: return va_arg(*ap, unsigned long);
		case FORMAT_TYPE_LONG: return va_arg(*ap, long);
		case FORMAT_TYPE_SIZE_T:
			if (spec.flags & SIGN)
				return va_arg(*ap, ssize_t);
			return va_arg(*ap, size_t);
		case FORMAT_TYPE_PTRDIFF: return va_arg(*ap, ptrdiff_t);
		case FORMAT_TYPE_UBYTE: return static_cast<unsigned char>(va_arg(*ap, int));
		case FORMAT_TYPE_BYTE: return static_cast<signed char>(va_arg(*ap, int));
		case FORMAT_TYPE_USHORT: return static_cast<unsigned short>(va_arg(*ap, int));
		case FORMAT_TYPE_SHORT: return static_cast<short>(va_arg(*ap, int));
		case FORMAT_TYPE_INT: return static_cast<int>(va_arg(*ap, int));
		default: return va_arg(*ap, unsigned int);
		}
	}
};
} // namespace

int vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	if (WARN_ONCE(size > static_cast<size_t>(INT_MAX), "vsnprintf: size %zu too large", size))
		return 0;
	va_list ap;
	va_copy(ap, args);
	va_source src = {&ap};
	int n = format_loop(buf, size, fmt, src);
	va_end(ap);
	return n;
}

int snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int i = vsnprintf(buf, size, fmt, args);
	va_end(args);
	return i;
}

int vscnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	int i = vsnprintf(buf, size, fmt, args);
	if (likely(static_cast<size_t>(i) < size))
		return i;
	if (size != 0)
		return static_cast<int>(size - 1);
	return 0;
}

int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int i = vscnprintf(buf, size, fmt, args);
	va_end(args);
	return i;
}

int vsprintf(char *buf, const char *fmt, va_list args) { return vsnprintf(buf, INT_MAX, fmt, args); }

int sprintf(char *buf, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int i = vsnprintf(buf, INT_MAX, fmt, args);
	va_end(args);
	return i;
}

char *kvasprintf(gfp_t gfp, const char *fmt, va_list ap)
{
	unsigned first, second;
	char *p;
	va_list aq;

	va_copy(aq, ap);
	first = vsnprintf(nullptr, 0, fmt, aq);
	va_end(aq);

	p = static_cast<char *>(kmalloc(first + 1, gfp));
	if (!p)
		return nullptr;
	second = vsnprintf(p, first + 1, fmt, ap);
	WARN(first != second, "different return values (%u and %u) from vsnprintf(\"%s\", ...)",
	     first, second, fmt);
	return p;
}

const char *kvasprintf_const(gfp_t gfp, const char *fmt, va_list ap)
{
	if (!strchr(fmt, '%'))
		return kstrdup_const(fmt, gfp);
	if (!strcmp(fmt, "%s")) {
		va_list aq;
		va_copy(aq, ap);
		const char *s = va_arg(aq, const char *);
		va_end(aq);
		return kstrdup_const(s, gfp);
	}
	return kvasprintf(gfp, fmt, ap);
}

char *kasprintf(gfp_t gfp, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	char *p = kvasprintf(gfp, fmt, ap);
	va_end(ap);
	return p;
}
