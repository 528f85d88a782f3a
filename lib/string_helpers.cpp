// Human-readable sizes, escaping and unescaping of C-style sequences, and
// copies of untrusted strings that are safe to log.
#include <korva/bug.h>
#include <korva/ctype.h>
#include <korva/hexdump.h>
#include <korva/kernel.h>
#include <korva/slab.h>
#include <korva/sprintf.h>
#include <korva/string.h>
#include <korva/string_helpers.h>

// Three significant digits; the unit is chosen before rounding, so a carry
// can print 1000 kB or 1024 KiB.
void string_get_size(u64 size, u64 blk_size, string_size_units units, char *buf, int len)
{
	static const char *const units_10[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
	static const char *const units_2[] = {"B",   "KiB", "MiB", "GiB", "TiB",
					      "PiB", "EiB", "ZiB", "YiB"};
	static const char *const *const units_str[] = {units_10, units_2};
	static const unsigned int divisor[] = {1000, 1024};
	static const unsigned int rounding[] = {500, 50, 5};
	unsigned i = 0, j;
	u32 remainder = 0, sf_cap;
	char tmp[8];
	const char *unit;

	tmp[0] = '\0';
	if (blk_size == 0)
		size = 0;
	if (size == 0)
		goto out;

	while (blk_size >> 32) {
		blk_size /= divisor[units];
		i++;
	}
	while (size >> 32) {
		size /= divisor[units];
		i++;
	}
	size *= blk_size;
	while (size >= divisor[units]) {
		remainder = static_cast<u32>(size % divisor[units]);
		size /= divisor[units];
		i++;
	}

	sf_cap = static_cast<u32>(size);
	for (j = 0; sf_cap * 10 < 1000; j++)
		sf_cap *= 10;

	if (units == STRING_UNITS_2) {
		remainder *= 1000;
		remainder >>= 10;
	}
	remainder += rounding[j];
	if (remainder >= 1000) {
		remainder -= 1000;
		size += 1;
	}
	if (j) {
		snprintf(tmp, sizeof(tmp), ".%03u", remainder);
		tmp[j + 1] = '\0';
	}
out:
	if (i >= ARRAY_SIZE(units_2))
		unit = "UNK";
	else
		unit = units_str[units][i];
	snprintf(buf, len, "%u%s %s", static_cast<u32>(size), tmp, unit);
}

static bool isodigit(char c) { return c >= '0' && c <= '7'; }

static bool unescape_space(char **src, char **dst)
{
	char c;
	switch (**src) {
	case 'n': c = '\n'; break;
	case 'r': c = '\r'; break;
	case 't': c = '\t'; break;
	case 'v': c = '\v'; break;
	case 'f': c = '\f'; break;
	default: return false;
	}
	*(*dst)++ = c;
	(*src)++;
	return true;
}

// At most three digits; a further digit is read only while the value stays
// below 32, so the result always fits in a byte.
static bool unescape_octal(char **src, char **dst)
{
	char *q = *src;
	u8 num;

	if (!isodigit(*q))
		return false;
	num = (*q++) & 7;
	while (num < 32 && isodigit(*q) && (q - *src < 3)) {
		num <<= 3;
		num += (*q++) & 7;
	}
	*(*dst)++ = static_cast<char>(num);
	*src = q;
	return true;
}

static bool unescape_hex(char **src, char **dst)
{
	char *q = *src;
	int digit;
	u8 num;

	if (*q++ != 'x')
		return false;
	num = digit = hex_to_bin(*q++);
	if (digit < 0)
		return false;
	digit = hex_to_bin(*q);
	if (digit >= 0) {
		q++;
		num = static_cast<u8>((num << 4) | digit);
	}
	*(*dst)++ = static_cast<char>(num);
	*src = q;
	return true;
}

static bool unescape_special(char **src, char **dst)
{
	char c;
	switch (**src) {
	case '\"': c = '\"'; break;
	case '\\': c = '\\'; break;
	case 'a': c = '\a'; break;
	case 'e': c = '\033'; break;
	default: return false;
	}
	*(*dst)++ = c;
	(*src)++;
	return true;
}

int string_unescape(char *src, char *dst, size_t size, unsigned int flags)
{
	char *out = dst;

	while (*src && --size) {
		if (src[0] == '\\' && src[1] != '\0' && size > 1) {
			src++;
			size--;
			if ((flags & UNESCAPE_SPACE) && unescape_space(&src, &out))
				continue;
			if ((flags & UNESCAPE_OCTAL) && unescape_octal(&src, &out))
				continue;
			if ((flags & UNESCAPE_HEX) && unescape_hex(&src, &out))
				continue;
			if ((flags & UNESCAPE_SPECIAL) && unescape_special(&src, &out))
				continue;
			*out++ = '\\';
		}
		*out++ = *src++;
	}
	*out = '\0';
	return static_cast<int>(out - dst);
}

// Counts every byte but stores only those inside the buffer; the buffer may
// be NULL when only measuring.
struct esc_out {
	char *dst;
	size_t osz;
	size_t n;
};

static void put(esc_out *o, char c)
{
	if (o->n < o->osz)
		o->dst[o->n] = c;
	o->n++;
}

static bool escape_space(unsigned char c, esc_out *o)
{
	char to;
	switch (c) {
	case '\n': to = 'n'; break;
	case '\r': to = 'r'; break;
	case '\t': to = 't'; break;
	case '\v': to = 'v'; break;
	case '\f': to = 'f'; break;
	default: return false;
	}
	put(o, '\\');
	put(o, to);
	return true;
}

static bool escape_special(unsigned char c, esc_out *o)
{
	char to;
	switch (c) {
	case '\\': to = '\\'; break;
	case '\a': to = 'a'; break;
	case '\033': to = 'e'; break;
	default: return false;
	}
	put(o, '\\');
	put(o, to);
	return true;
}

int string_escape_mem(const char *src, size_t isz, char *dst, size_t osz, unsigned int flags,
		      const char *only)
{
	esc_out o = {dst, osz, 0};
	bool is_dict = only && *only;

	while (isz--) {
		unsigned char c = *src++;

		if (((flags & ESCAPE_NP) && isprint(c)) ||
		    (is_dict && (c == '\0' || !strchr(only, c)))) {
			// Copied unchanged.
		} else {
			if ((flags & ESCAPE_SPACE) && escape_space(c, &o))
				continue;
			if ((flags & ESCAPE_SPECIAL) && escape_special(c, &o))
				continue;
			if ((flags & ESCAPE_NULL) && c == '\0') {
				put(&o, '\\');
				put(&o, '0');
				continue;
			}
			if (flags & ESCAPE_OCTAL) {
				put(&o, '\\');
				put(&o, static_cast<char>(((c >> 6) & 0x07) + '0'));
				put(&o, static_cast<char>(((c >> 3) & 0x07) + '0'));
				put(&o, static_cast<char>(((c >> 0) & 0x07) + '0'));
				continue;
			}
			if (flags & ESCAPE_HEX) {
				put(&o, '\\');
				put(&o, 'x');
				put(&o, hex_asc_hi(c));
				put(&o, hex_asc_lo(c));
				continue;
			}
		}
		put(&o, static_cast<char>(c));
	}
	return static_cast<int>(o.n);
}

char *kstrdup_quotable(const char *src, gfp_t gfp)
{
	static const char esc[] = "\f\n\r\t\v\a\033\\\"";
	const unsigned int flags = ESCAPE_HEX;

	if (!src)
		return nullptr;
	size_t slen = strlen(src);
	int dlen = string_escape_mem(src, slen, nullptr, 0, flags, esc);
	char *dst = static_cast<char *>(kmalloc(dlen + 1, gfp));
	if (!dst)
		return nullptr;
	WARN_ON(string_escape_mem(src, slen, dst, dlen, flags, esc) != dlen);
	dst[dlen] = '\0';
	return dst;
}
