// Text forms of bitmaps: comma-separated 32-bit hexadecimal chunks (most
// significant first) and range lists such as "0,3-5,8-15:2/4".
#include <korva/bitmap.h>
#include <korva/ctype.h>
#include <korva/errno.h>
#include <korva/kernel.h>
#include <korva/sprintf.h>
#include <korva/uaccess.h>

namespace {
constexpr unsigned CHUNKSZ = 32;

// The parsers take user text as a plain pointer with is_user set; it is only
// ever read back through get_user.
const char *user_text(user_ptr<const char> p) { return reinterpret_cast<const char *>(p.addr()); }

// Reads the next character of a kernel or user buffer.
int next_char(const char **p, int is_user, int *c)
{
	if (is_user) {
		if (get_user(*c, user_ptr<const char>::from_addr(reinterpret_cast<unsigned long>(*p))))
			return -EFAULT;
	} else {
		*c = **p;
	}
	(*p)++;
	return 0;
}

int hex_digit(int c)
{
	if (isdigit(c))
		return c - '0';
	return _tolower(static_cast<char>(c)) - 'a' + 10;
}
} // namespace

int __bitmap_parse(const char *buf, unsigned int buflen, int is_user, unsigned long *maskp,
		   int nmaskbits)
{
	int c = 0, old_c, totaldigits = 0, nchunks = 0, nbits = 0;

	bitmap_zero(maskp, nmaskbits);
	do {
		u32 chunk = 0;
		int ndigits = totaldigits;
		while (buflen) {
			old_c = c;
			if (next_char(&buf, is_user, &c))
				return -EFAULT;
			buflen--;
			if (isspace(c))
				continue;
			// Whitespace is allowed only around the text, not inside it.
			if (totaldigits && c && isspace(old_c))
				return -EINVAL;
			if (c == '\0' || c == ',')
				break;
			if (!isxdigit(c))
				return -EINVAL;
			if (chunk & ~((1u << (CHUNKSZ - 4)) - 1))
				return -EOVERFLOW;
			chunk = (chunk << 4) | hex_digit(c);
			totaldigits++;
		}
		if (ndigits == totaldigits)
			return -EINVAL;
		if (nchunks == 0 && chunk == 0)
			continue;

		__bitmap_shift_left(maskp, maskp, CHUNKSZ, nmaskbits);
		*maskp |= chunk;
		nchunks++;
		nbits += nchunks == 1 ? fls(chunk) : static_cast<int>(CHUNKSZ);
		if (nbits > nmaskbits)
			return -EOVERFLOW;
		// A comma always starts another chunk, even as the last byte of the
		// buffer, where that chunk is empty and so rejected.
	} while (c == ',');
	return 0;
}

int bitmap_parse_user(user_ptr<const char> ubuf, unsigned int ulen, unsigned long *maskp,
		      int nmaskbits)
{
	if (!access_ok(ubuf, ulen))
		return -EFAULT;
	return __bitmap_parse(user_text(ubuf), ulen, 1, maskp, nmaskbits);
}

int __bitmap_parselist(const char *buf, unsigned int buflen, int is_user, unsigned long *maskp,
		       int nmaskbits)
{
	unsigned int a, b, old_a = 0, old_b = 0;
	unsigned int group_size = 0, used_size = 0;
	int c = 0, old_c, totaldigits = 0;

	bitmap_zero(maskp, nmaskbits);
	do {
		bool at_start = true, in_range = false, in_partial_range = false;
		bool too_big = false;
		int ndigits = totaldigits;
		a = b = 0;

		while (buflen) {
			old_c = c;
			if (next_char(&buf, is_user, &c))
				return -EFAULT;
			buflen--;
			if (isspace(c))
				continue;
			if (c == '\0' || c == ',')
				break;
			// Whitespace may surround an item but not split it.
			if (totaldigits != ndigits && isspace(old_c))
				return -EINVAL;
			if (c == '/') {
				used_size = a;
				at_start = true;
				in_range = false;
				a = b = 0;
				continue;
			}
			if (c == ':') {
				old_a = a;
				old_b = b;
				at_start = true;
				in_range = false;
				in_partial_range = true;
				a = b = 0;
				continue;
			}
			if (c == '-') {
				if (at_start || in_range)
					return -EINVAL;
				b = 0;
				in_range = true;
				at_start = true;
				continue;
			}
			if (!isdigit(c))
				return -EINVAL;
			// A number that does not fit is out of range, never wrapped.
			if (__builtin_mul_overflow(b, 10u, &b) ||
			    __builtin_add_overflow(b, static_cast<unsigned>(c - '0'), &b))
				too_big = true;
			if (!in_range)
				a = b;
			at_start = false;
			totaldigits++;
		}
		if (ndigits == totaldigits)
			continue;
		if (in_partial_range) {
			group_size = a;
			a = old_a;
			b = old_b;
			old_a = old_b = 0;
		} else {
			used_size = group_size = b - a + 1;
		}
		if (at_start && in_range)
			return -EINVAL;
		if (too_big)
			return -ERANGE;
		// Only a group form can name an empty or overfull group; a plain
		// range 0-4294967295 wraps its size to 0 and is simply too large.
		if (a > b || (in_partial_range && (group_size == 0 || used_size > group_size)))
			return -EINVAL;
		if (b >= static_cast<unsigned>(nmaskbits))
			return -ERANGE;
		while (a <= b) {
			unsigned int off = kstd::min(b - a + 1, used_size);
			bitmap_set(maskp, a, off);
			if (__builtin_add_overflow(a, group_size, &a))
				break;
		}
	} while (buflen && c == ',');
	return 0;
}

int bitmap_parselist(const char *buf, unsigned long *maskp, int nmaskbits)
{
	const char *nl = strchrnul(buf, '\n');
	return __bitmap_parselist(buf, nl - buf, 0, maskp, nmaskbits);
}

int bitmap_parselist_user(user_ptr<const char> ubuf, unsigned int ulen, unsigned long *maskp,
			  int nmaskbits)
{
	if (!access_ok(ubuf, ulen))
		return -EFAULT;
	return __bitmap_parselist(user_text(ubuf), ulen, 1, maskp, nmaskbits);
}

int bitmap_print_to_pagebuf(bool list, char *buf, const unsigned long *maskp, int nmaskbits)
{
	constexpr unsigned long PAGE_BYTES = 4096;
	long len = PAGE_BYTES - reinterpret_cast<unsigned long>(buf) % PAGE_BYTES;
	if (len <= 1)
		return 0;
	return list ? scnprintf(buf, len, "%*pbl\n", nmaskbits, maskp)
		    : scnprintf(buf, len, "%*pb\n", nmaskbits, maskp);
}

namespace {
char *put_char(char *buf, char *end, char c)
{
	if (buf < end)
		*buf = c;
	return buf + 1;
}

char *put_hex(char *buf, char *end, u32 val, int digits)
{
	for (int i = digits - 1; i >= 0; i--)
		buf = put_char(buf, end, "0123456789abcdef"[(val >> (4 * i)) & 0xf]);
	return buf;
}

char *put_decimal(char *buf, char *end, unsigned int val)
{
	char tmp[10];
	int n = 0;
	do {
		tmp[n++] = static_cast<char>('0' + val % 10);
		val /= 10;
	} while (val);
	while (n)
		buf = put_char(buf, end, tmp[--n]);
	return buf;
}
} // namespace

char *bitmap_string(char *buf, char *end, const unsigned long *bitmap, int nr_bits)
{
	nr_bits = kstd::max(nr_bits, 0);
	// The leading chunk holds the odd bits and is only as wide as they need.
	int chunksz = nr_bits & (CHUNKSZ - 1);
	if (chunksz == 0)
		chunksz = CHUNKSZ;
	bool first = true;
	for (int i = static_cast<int>(ALIGN_UP(nr_bits, CHUNKSZ)) - CHUNKSZ; i >= 0; i -= CHUNKSZ) {
		u32 chunkmask = static_cast<u32>((1ULL << chunksz) - 1);
		u32 val = (bitmap[i / BITS_PER_LONG] >> (i % BITS_PER_LONG)) & chunkmask;
		if (!first)
			buf = put_char(buf, end, ',');
		first = false;
		buf = put_hex(buf, end, val, DIV_ROUND_UP(chunksz, 4));
		chunksz = CHUNKSZ;
	}
	return buf;
}

char *bitmap_list_string(char *buf, char *end, const unsigned long *bitmap, int nr_bits)
{
	unsigned long nbits = kstd::max(nr_bits, 0);
	bool first = true;
	for (unsigned long rbot = find_first_bit(bitmap, nbits); rbot < nbits;) {
		unsigned long rtop = find_next_zero_bit(bitmap, nbits, rbot + 1) - 1;
		if (!first)
			buf = put_char(buf, end, ',');
		first = false;
		buf = put_decimal(buf, end, rbot);
		if (rtop != rbot) {
			buf = put_char(buf, end, '-');
			buf = put_decimal(buf, end, rtop);
		}
		rbot = find_next_bit(bitmap, nbits, rtop + 1);
	}
	return buf;
}
