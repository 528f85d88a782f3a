#pragma once
// 16-bit CRCs, one table lookup per byte. None inverts on entry or exit.
#include <korva/types.h>

u16 crc16(u16 crc, const void *p, size_t len);          // 0x8005, reflected
u16 crc_ccitt(u16 crc, const void *p, size_t len);      // 0x1021, reflected
u16 crc_ccitt_false(u16 crc, const void *p, size_t len); // 0x1021, msb first
u16 crc_itu_t(u16 crc, const void *p, size_t len);      // 0x1021, msb first
u16 crc_t10dif_generic(u16 crc, const void *p, size_t len); // 0x8bb7, msb first
u16 crc_t10dif_update(u16 crc, const void *p, size_t len);
inline u16 crc_t10dif(const void *p, size_t len) { return crc_t10dif_update(0, p, len); }
