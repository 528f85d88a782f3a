#pragma once
// 32-bit CRCs. None inverts on entry or exit: callers start from their
// initial value (usually ~0) and apply any final inversion themselves.
#include <korva/types.h>

u32 crc32_le(u32 crc, const void *p, size_t len);
u32 crc32_be(u32 crc, const void *p, size_t len);
u32 __crc32c_le(u32 crc, const void *p, size_t len);
// The CRC after appending len zero bytes, in time logarithmic in len.
u32 crc32_le_shift(u32 crc, size_t len);
u32 __crc32c_le_shift(u32 crc, size_t len);

// CRC-32C through the crypto transform, so an accelerated driver can serve it.
u32 crc32c(u32 crc, const void *p, size_t len);
const char *crc32c_impl();
