#pragma once
// Sizes with units, C-style escaping and unescaping, quotable copies.
#include <korva/types.h>

enum string_size_units {
	STRING_UNITS_10, // powers of 1000: kB, MB, ...
	STRING_UNITS_2,  // powers of 1024: KiB, MiB, ...
};

void string_get_size(u64 size, u64 blk_size, string_size_units units, char *buf, int len);

enum : unsigned int {
	UNESCAPE_SPACE = 0x01,
	UNESCAPE_OCTAL = 0x02,
	UNESCAPE_HEX = 0x04,
	UNESCAPE_SPECIAL = 0x08,
	UNESCAPE_ANY = UNESCAPE_SPACE | UNESCAPE_OCTAL | UNESCAPE_HEX | UNESCAPE_SPECIAL,
};

int string_unescape(char *src, char *dst, size_t size, unsigned int flags);
inline int string_unescape_inplace(char *buf, unsigned int flags)
{
	return string_unescape(buf, buf, 0, flags);
}
inline int string_unescape_any_inplace(char *buf) { return string_unescape(buf, buf, 0, UNESCAPE_ANY); }

enum : unsigned int {
	ESCAPE_SPACE = 0x01,
	ESCAPE_SPECIAL = 0x02,
	ESCAPE_NULL = 0x04,
	ESCAPE_OCTAL = 0x08,
	ESCAPE_ANY = ESCAPE_SPACE | ESCAPE_OCTAL | ESCAPE_SPECIAL | ESCAPE_NULL,
	ESCAPE_NP = 0x10,
	ESCAPE_ANY_NP = ESCAPE_ANY | ESCAPE_NP,
	ESCAPE_HEX = 0x20,
};

// Returns the length the complete output would have; writes no terminator.
int string_escape_mem(const char *src, size_t isz, char *dst, size_t osz, unsigned int flags,
		      const char *only);

char *kstrdup_quotable(const char *src, gfp_t gfp);
