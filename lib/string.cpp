// String functions with kernel semantics. The block copy and fill routines
// are processor-specific and live with the x86 library code.
#include <korva/bug.h>
#include <korva/ctype.h>
#include <korva/errno.h>
#include <korva/kernel.h>
#include <korva/string.h>

char *strcpy(char *dest, const char *src)
{
	char *tmp = dest;
	while ((*dest++ = *src++) != '\0')
		;
	return tmp;
}

char *strncpy(char *dest, const char *src, size_t count)
{
	char *tmp = dest;
	while (count) {
		if ((*tmp = *src) != 0)
			src++;
		tmp++;
		count--;
	}
	return dest;
}

char *stpcpy(char *dest, const char *src)
{
	while ((*dest++ = *src++) != '\0')
		;
	return --dest;
}

char *strcat(char *dest, const char *src)
{
	char *tmp = dest;
	while (*dest)
		dest++;
	while ((*dest++ = *src++) != '\0')
		;
	return tmp;
}

char *strncat(char *dest, const char *src, size_t count)
{
	char *tmp = dest;
	if (count) {
		while (*dest)
			dest++;
		while ((*dest++ = *src++) != 0) {
			if (--count == 0) {
				*dest = '\0';
				break;
			}
		}
	}
	return tmp;
}

size_t strlen(const char *s)
{
	const char *sc;
	for (sc = s; *sc != '\0'; ++sc)
		;
	return sc - s;
}

size_t strnlen(const char *s, size_t count)
{
	const char *sc;
	for (sc = s; count-- && *sc != '\0'; ++sc)
		;
	return sc - s;
}

int strcmp(const char *a, const char *b)
{
	unsigned char c1, c2;
	while (1) {
		c1 = *a++;
		c2 = *b++;
		if (c1 != c2)
			return c1 < c2 ? -1 : 1;
		if (!c1)
			break;
	}
	return 0;
}

int strncmp(const char *a, const char *b, size_t count)
{
	unsigned char c1, c2;
	while (count) {
		c1 = *a++;
		c2 = *b++;
		if (c1 != c2)
			return c1 < c2 ? -1 : 1;
		if (!c1)
			break;
		count--;
	}
	return 0;
}

int strcasecmp(const char *a, const char *b)
{
	int c1, c2;
	do {
		c1 = tolower(static_cast<unsigned char>(*a++));
		c2 = tolower(static_cast<unsigned char>(*b++));
	} while (c1 == c2 && c1 != 0);
	return c1 - c2;
}

int strncasecmp(const char *a, const char *b, size_t len)
{
	unsigned char c1, c2;
	if (!len)
		return 0;
	do {
		c1 = *a++;
		c2 = *b++;
		if (!c1 || !c2)
			break;
		if (c1 == c2)
			continue;
		c1 = tolower(c1);
		c2 = tolower(c2);
		if (c1 != c2)
			break;
	} while (--len);
	// Where one string ended the other byte was not lower-cased yet.
	return static_cast<int>(tolower(c1)) - static_cast<int>(tolower(c2));
}

char *strchr(const char *s, int c)
{
	for (; *s != static_cast<char>(c); ++s)
		if (*s == '\0')
			return nullptr;
	return const_cast<char *>(s);
}

char *strchrnul(const char *s, int c)
{
	while (*s && *s != static_cast<char>(c))
		s++;
	return const_cast<char *>(s);
}

char *strrchr(const char *s, int c)
{
	const char *last = nullptr;
	do {
		if (*s == static_cast<char>(c))
			last = s;
	} while (*s++);
	return const_cast<char *>(last);
}

char *strnchr(const char *s, size_t count, int c)
{
	while (count--) {
		if (*s == static_cast<char>(c))
			return const_cast<char *>(s);
		if (*s++ == '\0')
			break;
	}
	return nullptr;
}

char *skip_spaces(const char *str)
{
	while (isspace(*str))
		++str;
	return const_cast<char *>(str);
}

char *strim(char *s)
{
	size_t size = strlen(s);
	if (!size)
		return s;
	char *end = s + size - 1;
	while (end >= s && isspace(*end))
		end--;
	*(end + 1) = '\0';
	return skip_spaces(s);
}

size_t strspn(const char *s, const char *accept)
{
	const char *p;
	for (p = s; *p != '\0'; ++p)
		if (!strchr(accept, *p))
			break;
	return p - s;
}

size_t strcspn(const char *s, const char *reject)
{
	const char *p;
	for (p = s; *p != '\0'; ++p)
		if (strchr(reject, *p))
			break;
	return p - s;
}

char *strpbrk(const char *cs, const char *ct)
{
	for (const char *sc1 = cs; *sc1 != '\0'; ++sc1)
		for (const char *sc2 = ct; *sc2 != '\0'; ++sc2)
			if (*sc1 == *sc2)
				return const_cast<char *>(sc1);
	return nullptr;
}

char *strsep(char **s, const char *ct)
{
	char *sbegin = *s;
	if (!sbegin)
		return nullptr;
	char *end = strpbrk(sbegin, ct);
	if (end)
		*end++ = '\0';
	*s = end;
	return sbegin;
}

int memcmp(const void *a, const void *b, size_t n)
{
	const unsigned char *p1 = static_cast<const unsigned char *>(a);
	const unsigned char *p2 = static_cast<const unsigned char *>(b);
	for (; n > 0; ++p1, ++p2, n--)
		if (*p1 != *p2)
			return *p1 - *p2;
	return 0;
}

int bcmp(const void *a, const void *b, size_t n) { return memcmp(a, b, n); }

void *memscan(void *addr, int c, size_t size)
{
	unsigned char *p = static_cast<unsigned char *>(addr);
	while (size) {
		if (*p == static_cast<unsigned char>(c))
			return p;
		p++;
		size--;
	}
	return p;
}

char *strstr(const char *s1, const char *s2)
{
	size_t l2 = strlen(s2);
	if (!l2)
		return const_cast<char *>(s1);
	size_t l1 = strlen(s1);
	while (l1 >= l2) {
		l1--;
		if (!memcmp(s1, s2, l2))
			return const_cast<char *>(s1);
		s1++;
	}
	return nullptr;
}

char *strnstr(const char *s1, const char *s2, size_t len)
{
	size_t l2 = strlen(s2);
	if (!l2)
		return const_cast<char *>(s1);
	while (len >= l2) {
		len--;
		if (!memcmp(s1, s2, l2))
			return const_cast<char *>(s1);
		s1++;
	}
	return nullptr;
}

void *memchr(const void *s, int c, size_t n)
{
	const unsigned char *p = static_cast<const unsigned char *>(s);
	while (n-- != 0) {
		if (static_cast<unsigned char>(c) == *p++)
			return const_cast<unsigned char *>(p - 1);
	}
	return nullptr;
}

static void *check_bytes8(const u8 *start, u8 value, unsigned bytes)
{
	while (bytes) {
		if (*start != value)
			return const_cast<u8 *>(start);
		start++;
		bytes--;
	}
	return nullptr;
}

void *memchr_inv(const void *start, int c, size_t bytes)
{
	u8 value = static_cast<u8>(c);
	u64 value64;
	unsigned words, prefix;

	if (bytes <= 16)
		return check_bytes8(static_cast<const u8 *>(start), value, static_cast<unsigned>(bytes));

	value64 = value * 0x0101010101010101ull;
	prefix = reinterpret_cast<unsigned long>(start) % 8;
	if (prefix) {
		prefix = 8 - prefix;
		void *r = check_bytes8(static_cast<const u8 *>(start), value, prefix);
		if (r)
			return r;
		start = static_cast<const u8 *>(start) + prefix;
		bytes -= prefix;
	}
	words = static_cast<unsigned>(bytes / 8);
	while (words) {
		u64 w;
		memcpy(&w, start, 8);
		if (w != value64)
			return check_bytes8(static_cast<const u8 *>(start), value, 8);
		start = static_cast<const u8 *>(start) + 8;
		words--;
	}
	return check_bytes8(static_cast<const u8 *>(start), value, bytes % 8);
}

char *strreplace(char *s, char old, char replacement)
{
	for (; *s; ++s)
		if (*s == old)
			*s = replacement;
	return s;
}

void memzero_explicit(void *s, size_t count)
{
	memset(s, 0, count);
	asm volatile("" : : "r"(s) : "memory");
}

// True when the 8-byte word holds a zero byte; the classic bit trick.
static inline u64 has_zero(u64 v) { return (v - 0x0101010101010101ull) & ~v & 0x8080808080808080ull; }

ssize_t strscpy(char *dest, const char *src, size_t count)
{
	size_t max = count;
	long res = 0;

	if (count == 0 || count > static_cast<size_t>(INT_MAX))
		return -E2BIG;

	// Read whole words only up to the page the string may end in, so a
	// short string near the end of a mapping never faults.
	if (reinterpret_cast<unsigned long>(src) & 7) {
		size_t limit = 4096 - (reinterpret_cast<unsigned long>(src) & 4095);
		if (limit < max)
			max = limit;
	}

	while (max >= 8) {
		u64 c = read_word_at_a_time(src + res);
		u64 z = has_zero(c);
		if (z) {
			unsigned idx = __builtin_ctzll(z) / 8;
			u64 mask = idx ? (~0ull >> (64 - 8 * idx)) : 0;
			c &= mask;
			memcpy(dest + res, &c, 8);
			return res + idx;
		}
		memcpy(dest + res, &c, 8);
		res += 8;
		count -= 8;
		max -= 8;
	}

	while (count) {
		char c = src[res];
		dest[res] = c;
		if (!c)
			return res;
		res++;
		count--;
	}
	if (res)
		dest[res - 1] = '\0';
	return -E2BIG;
}

ssize_t strscpy_pad(char *dest, const char *src, size_t count)
{
	ssize_t written = strscpy(dest, src, count);
	if (written < 0 || static_cast<size_t>(written) == count - 1)
		return written;
	memset(dest + written + 1, 0, count - written - 1);
	return written;
}

size_t strlcpy(char *dest, const char *src, size_t size)
{
	size_t ret = strlen(src);
	if (size) {
		size_t len = (ret >= size) ? size - 1 : ret;
		memcpy(dest, src, len);
		dest[len] = '\0';
	}
	return ret;
}

size_t strlcat(char *dest, const char *src, size_t count)
{
	size_t dsize = strlen(dest);
	size_t len = strlen(src);
	size_t res = dsize + len;

	BUG_ON(dsize >= count);
	dest += dsize;
	count -= dsize;
	if (len >= count)
		len = count - 1;
	memcpy(dest, src, len);
	dest[len] = 0;
	return res;
}

bool sysfs_streq(const char *s1, const char *s2)
{
	while (*s1 && *s1 == *s2) {
		s1++;
		s2++;
	}
	if (*s1 == *s2)
		return true;
	if (!*s1 && *s2 == '\n' && !s2[1])
		return true;
	if (*s1 == '\n' && !s1[1] && !*s2)
		return true;
	return false;
}

int match_string(const char *const *array, size_t n, const char *string)
{
	for (size_t index = 0; index < n; index++) {
		const char *item = array[index];
		if (!item)
			break;
		if (!strcmp(item, string))
			return static_cast<int>(index);
	}
	return -EINVAL;
}

int __sysfs_match_string(const char *const *array, size_t n, const char *str)
{
	for (size_t index = 0; index < n; index++) {
		const char *item = array[index];
		if (!item)
			break;
		if (sysfs_streq(item, str))
			return static_cast<int>(index);
	}
	return -EINVAL;
}

void fortify_panic(const char *name)
{
	pr_emerg("detected buffer overflow in %s\n", name);
	BUG();
}
