// The 16-bit CRCs: one table lookup per byte, tables built at compile time.
#include "crc_tables.h"
#include <korva/crc16.h>

namespace {
constexpr auto crc16_table = crc_detail::reflected_tables<u16, 1>(0xa001);
constexpr auto crc_ccitt_table = crc_detail::reflected_tables<u16, 1>(0x8408);
constexpr auto crc_ccitt_false_table = crc_detail::normal_tables<u16, 1, 16>(0x1021);
constexpr auto crc_itu_t_table = crc_detail::normal_tables<u16, 1, 16>(0x1021);
constexpr auto t10dif_table = crc_detail::normal_tables<u16, 1, 16>(0x8bb7);

static_assert(crc16_table.t[0][1] == 0xc0c1);
static_assert(crc_ccitt_table.t[0][1] == 0x1189);
static_assert(crc_ccitt_false_table.t[0][1] == 0x1021);

u16 reflected(u16 crc, const void *p, size_t len, const u16 *tab)
{
	const u8 *b = static_cast<const u8 *>(p);
	while (len--)
		crc = static_cast<u16>((crc >> 8) ^ tab[(crc ^ *b++) & 0xff]);
	return crc;
}

u16 msb_first(u16 crc, const void *p, size_t len, const u16 *tab)
{
	const u8 *b = static_cast<const u8 *>(p);
	while (len--)
		crc = static_cast<u16>((crc << 8) ^ tab[((crc >> 8) ^ *b++) & 0xff]);
	return crc;
}
} // namespace

u16 crc16(u16 crc, const void *p, size_t len) { return reflected(crc, p, len, crc16_table.t[0]); }

u16 crc_ccitt(u16 crc, const void *p, size_t len)
{
	return reflected(crc, p, len, crc_ccitt_table.t[0]);
}

u16 crc_ccitt_false(u16 crc, const void *p, size_t len)
{
	return msb_first(crc, p, len, crc_ccitt_false_table.t[0]);
}

u16 crc_itu_t(u16 crc, const void *p, size_t len)
{
	return msb_first(crc, p, len, crc_itu_t_table.t[0]);
}

u16 crc_t10dif_generic(u16 crc, const void *p, size_t len)
{
	return msb_first(crc, p, len, t10dif_table.t[0]);
}

// INTERIM (docs/interim.md): there is no crypto API yet, so the
// "crct10dif" transform can never be obtained and the table routine is the
// permanent fall-back.
u16 crc_t10dif_update(u16 crc, const void *p, size_t len)
{
	return crc_t10dif_generic(crc, p, len);
}
