// UCS-2 string helpers. Each 16-bit value is converted on its own: surrogate
// pairs are not combined.
#include <korva/ucs2_string.h>

unsigned long ucs2_strnlen(const ucs2_char_t *s, size_t maxlength)
{
	unsigned long length = 0;
	while (length < maxlength && s[length])
		length++;
	return length;
}

unsigned long ucs2_strlen(const ucs2_char_t *s) { return ucs2_strnlen(s, ~0UL); }

// maxlength counts bytes.
unsigned long ucs2_strsize(const ucs2_char_t *data, unsigned long maxlength)
{
	return ucs2_strnlen(data, maxlength / sizeof(ucs2_char_t)) * sizeof(ucs2_char_t);
}

int ucs2_strncmp(const ucs2_char_t *a, const ucs2_char_t *b, size_t len)
{
	while (1) {
		if (len == 0)
			return 0;
		if (*a < *b)
			return -1;
		if (*a > *b)
			return 1;
		if (*a == 0) // implies *b == 0
			return 0;
		a++;
		b++;
		len--;
	}
}

static unsigned utf8_len(ucs2_char_t c)
{
	if (c < 0x80)
		return 1;
	if (c < 0x800)
		return 2;
	return 3;
}

unsigned long ucs2_utf8size(const ucs2_char_t *src)
{
	unsigned long j = 0;
	for (unsigned long i = 0; src[i]; i++)
		j += utf8_len(src[i]);
	return j;
}

unsigned long ucs2_as_utf8(u8 *dest, const ucs2_char_t *src, unsigned long maxlength)
{
	unsigned long j = 0;
	unsigned long limit = ucs2_strnlen(src, maxlength);

	for (unsigned long i = 0; maxlength && i < limit; i++) {
		u16 c = src[i];
		unsigned n = utf8_len(c);
		if (maxlength < n)
			break;
		maxlength -= n;
		if (n == 1) {
			dest[j++] = static_cast<u8>(c);
		} else if (n == 2) {
			dest[j++] = static_cast<u8>(0xc0 | (c >> 6));
			dest[j++] = static_cast<u8>(0x80 | (c & 0x3f));
		} else {
			dest[j++] = static_cast<u8>(0xe0 | (c >> 12));
			dest[j++] = static_cast<u8>(0x80 | ((c >> 6) & 0x3f));
			dest[j++] = static_cast<u8>(0x80 | (c & 0x3f));
		}
	}
	if (maxlength)
		dest[j] = '\0';
	return j;
}
