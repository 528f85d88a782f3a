// Sequence buffers.
#include <korva/bug.h>
#include <korva/errno.h>
#include <korva/hexdump.h>
#include <korva/kernel.h>
#include <korva/seq_buf.h>
#include <korva/sprintf.h>
#include <korva/string.h>

#include <korva/uaccess.h>

// Whether len more bytes fit; a size of 0 means the owner never set the
// buffer up.
static bool seq_buf_can_fit(seq_buf *s, size_t len)
{
	WARN_ONCE(s->size == 0, "seq_buf used before it was initialised\n");
	return s->len + len <= s->size;
}

int seq_buf_vprintf(seq_buf *s, const char *fmt, va_list args)
{
	WARN_ONCE(s->size == 0, "seq_buf used before it was initialised\n");
	if (s->len < s->size) {
		int len = vsnprintf(s->buffer + s->len, s->size - s->len, fmt, args);
		if (s->len + len < s->size) {
			s->len += len;
			return 0;
		}
	}
	seq_buf_set_overflow(s);
	return -1;
}

int seq_buf_printf(seq_buf *s, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int ret = seq_buf_vprintf(s, fmt, ap);
	va_end(ap);
	return ret;
}

int seq_buf_bprintf(seq_buf *s, const char *fmt, const u32 *binary)
{
	WARN_ONCE(s->size == 0, "seq_buf used before it was initialised\n");
	if (s->len < s->size) {
		int ret = bstr_printf(s->buffer + s->len, s->size - s->len, fmt, binary);
		if (s->len + ret < s->size) {
			s->len += ret;
			return 0;
		}
	}
	seq_buf_set_overflow(s);
	return -1;
}

int seq_buf_puts(seq_buf *s, const char *str)
{
	size_t len = strlen(str);
	// The terminator must fit too, though it is not counted.
	if (seq_buf_can_fit(s, len + 1)) {
		memcpy(s->buffer + s->len, str, len + 1);
		s->len += len;
		return 0;
	}
	seq_buf_set_overflow(s);
	return -1;
}

int seq_buf_putc(seq_buf *s, unsigned char c)
{
	if (seq_buf_can_fit(s, 1)) {
		s->buffer[s->len++] = static_cast<char>(c);
		return 0;
	}
	seq_buf_set_overflow(s);
	return -1;
}

int seq_buf_putmem(seq_buf *s, const void *mem, unsigned int len)
{
	if (seq_buf_can_fit(s, len)) {
		memcpy(s->buffer + s->len, mem, len);
		s->len += len;
		return 0;
	}
	seq_buf_set_overflow(s);
	return -1;
}

// Chunks of up to 8 bytes, each printed as a little-endian number: last
// byte first, then a blank.
int seq_buf_putmem_hex(seq_buf *s, const void *mem, unsigned int len)
{
	constexpr unsigned MAX_MEMHEX_BYTES = 8;
	char hex[MAX_MEMHEX_BYTES * 2 + 1];
	const u8 *data = static_cast<const u8 *>(mem);

	while (len) {
		unsigned start_len = kstd::min(len, MAX_MEMHEX_BYTES);
		unsigned j = 0;
		for (int i = start_len - 1; i >= 0; i--) {
			hex[j++] = hex_asc_hi(data[i]);
			hex[j++] = hex_asc_lo(data[i]);
		}
		hex[j++] = ' ';
		seq_buf_putmem(s, hex, j);
		if (seq_buf_has_overflowed(s))
			return -1;
		len -= start_len;
		data += start_len;
	}
	return 0;
}

int seq_buf_to_user(seq_buf *s, user_ptr<char> ubuf, int cnt)
{
	if (!cnt)
		return 0;
	size_t len = seq_buf_used(s);
	if (static_cast<size_t>(s->readpos) >= len)
		return -EBUSY;
	len -= s->readpos;
	if (static_cast<size_t>(cnt) > len)
		cnt = static_cast<int>(len);
	unsigned long left = copy_to_user(ubuf, s->buffer + s->readpos, cnt);
	if (left == static_cast<unsigned long>(cnt))
		return -EFAULT;
	cnt -= static_cast<int>(left);
	s->readpos += cnt;
	return cnt;
}
