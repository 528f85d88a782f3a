// Hexadecimal conversion and hex-dump lines.
#include <korva/ctype.h>
#include <korva/errno.h>
#include <korva/hexdump.h>
#include <korva/kernel.h>
#include <korva/printk.h>
#include <korva/string.h>

int hex_to_bin(char ch)
{
	if (ch >= '0' && ch <= '9')
		return ch - '0';
	ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
	if (ch >= 'a' && ch <= 'f')
		return ch - 'a' + 10;
	return -1;
}

int hex2bin(u8 *dst, const char *src, size_t count)
{
	while (count--) {
		// The low digit is only read when the high one is valid, so a
		// short string is never read past its terminator.
		int hi = hex_to_bin(*src++);
		if (hi < 0)
			return -EINVAL;
		int lo = hex_to_bin(*src++);
		if (lo < 0)
			return -EINVAL;
		*dst++ = static_cast<u8>((hi << 4) | lo);
	}
	return 0;
}

char *bin2hex(char *dst, const void *src, size_t count)
{
	const u8 *p = static_cast<const u8 *>(src);
	while (count--) {
		*dst++ = hex_asc_hi(*p);
		*dst++ = hex_asc_lo(*p++);
	}
	return dst;
}

static u64 load_le(const u8 *p, int n)
{
	u64 v = 0;
	for (int i = n - 1; i >= 0; i--)
		v = (v << 8) | p[i];
	return v;
}

int hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
		       size_t linebuflen, bool ascii)
{
	const u8 *ptr = static_cast<const u8 *>(buf);
	int ngroups;
	u8 ch;
	int j;
	size_t lx = 0;
	int ascii_column;

	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;
	if (len > static_cast<size_t>(rowsize))
		len = rowsize;
	if (groupsize != 1 && groupsize != 2 && groupsize != 4 && groupsize != 8)
		groupsize = 1;
	if ((len % groupsize) != 0)
		groupsize = 1;

	ngroups = static_cast<int>(len) / groupsize;
	ascii_column = rowsize * 2 + rowsize / groupsize + 1;

	if (!linebuflen)
		goto overflow1;
	if (!len)
		goto nil;

	if (groupsize > 1) {
		static const char *const fmts[] = {nullptr, nullptr, "%s%4.4llx", nullptr, "%s%8.8llx",
						   nullptr, nullptr, nullptr, "%s%16.16llx"};
		for (j = 0; j < ngroups; j++) {
			int ret = snprintf(linebuf + lx, linebuflen - lx, fmts[groupsize],
					   j ? " " : "", load_le(ptr + j * groupsize, groupsize));
			if (static_cast<size_t>(ret) >= linebuflen - lx)
				goto overflow1;
			lx += ret;
		}
	} else {
		for (j = 0; j < static_cast<int>(len); j++) {
			if (linebuflen < lx + 2)
				goto overflow2;
			ch = ptr[j];
			linebuf[lx++] = hex_asc_hi(ch);
			if (linebuflen < lx + 2)
				goto overflow2;
			linebuf[lx++] = hex_asc_lo(ch);
			if (linebuflen < lx + 2)
				goto overflow2;
			linebuf[lx++] = ' ';
		}
		if (j)
			lx--;
	}
	if (!ascii)
		goto nil;

	while (lx < static_cast<size_t>(ascii_column)) {
		if (linebuflen < lx + 2)
			goto overflow2;
		linebuf[lx++] = ' ';
	}
	for (j = 0; j < static_cast<int>(len); j++) {
		if (linebuflen < lx + 2)
			goto overflow2;
		ch = ptr[j];
		linebuf[lx++] = (isascii(ch) && isprint(ch)) ? ch : '.';
	}
nil:
	linebuf[lx] = '\0';
	return static_cast<int>(lx);
overflow2:
	linebuf[lx++] = '\0';
overflow1:
	// An empty line has length 0 whatever the buffer.
	if (!len)
		return 0;
	return ascii ? ascii_column + static_cast<int>(len) : (groupsize * 2 + 1) * ngroups - 1;
}

void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize,
		    int groupsize, const void *buf, size_t len, bool ascii)
{
	const u8 *ptr = static_cast<const u8 *>(buf);
	char linebuf[32 * 3 + 2 + 32 + 1];

	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;
	for (size_t i = 0; i < len; i += rowsize) {
		size_t linelen = kstd::min(len - i, static_cast<size_t>(rowsize));
		hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, linebuf, sizeof(linebuf),
				   ascii);
		switch (prefix_type) {
		case DUMP_PREFIX_ADDRESS:
			printk("%s%s%p: %s\n", level, prefix_str, ptr + i, linebuf);
			break;
		case DUMP_PREFIX_OFFSET:
			printk("%s%s%.8x: %s\n", level, prefix_str, static_cast<unsigned>(i), linebuf);
			break;
		default:
			printk("%s%s%s\n", level, prefix_str, linebuf);
			break;
		}
	}
}
