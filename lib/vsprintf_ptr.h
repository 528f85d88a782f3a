#pragma once
// Renderings of the %p conversions, split over several files; each writes
// only below end and returns the cursor advanced by the full length.
#include "vsprintf.h"

char *special_hex_number(char *buf, char *end, unsigned long long num, int size);
char *ptr_to_id(char *buf, char *end, const void *ptr, printf_spec spec);

char *mac_address_string(char *buf, char *end, const u8 *addr, printf_spec spec, const char *fmt);
char *ip_addr_string(char *buf, char *end, const void *ptr, printf_spec spec, const char *fmt);

char *resource_string(char *buf, char *end, const struct resource *res, printf_spec spec,
		      const char *fmt);
char *dentry_name(char *buf, char *end, const struct dentry *d, printf_spec spec, const char *fmt);
char *bdev_name(char *buf, char *end, const struct block_device *bdev, printf_spec spec,
		const char *fmt);

// Two lower-case hex digits of a byte.
inline char *hex_byte_pack(char *p, u8 b)
{
	static const char digits[] = "0123456789abcdef";
	*p++ = digits[b >> 4];
	*p++ = digits[b & 15];
	return p;
}
