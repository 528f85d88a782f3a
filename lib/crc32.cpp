// CRC-32 (both bit orders) and CRC-32C by slicing: bytes singly until the
// pointer is 4-byte aligned, then 8 bytes per step through eight tables.
#include "crc_tables.h"
#include <korva/crc32.h>
#include <korva/unaligned.h>

namespace {
constexpr u32 CRC32_POLY_LE = 0xedb88320;
constexpr u32 CRC32C_POLY_LE = 0x82f63b78;
constexpr u32 CRC32_POLY_BE = 0x04c11db7;

constexpr auto crc32table_le = crc_detail::reflected_tables<u32, 8>(CRC32_POLY_LE);
constexpr auto crc32ctable_le = crc_detail::reflected_tables<u32, 8>(CRC32C_POLY_LE);

// The msb-first CRC runs the reflected loop on byte-swapped values, so its
// tables are stored byte-swapped.
constexpr crc_detail::table_set<u32, 8> swapped(crc_detail::table_set<u32, 8> ts)
{
	for (auto &row : ts.t)
		for (auto &v : row)
			v = __builtin_bswap32(v);
	return ts;
}
constexpr auto crc32table_be = swapped(crc_detail::normal_tables<u32, 8, 32>(CRC32_POLY_BE));

static_assert(crc32table_le.t[0][1] == 0x77073096);
static_assert(crc32ctable_le.t[0][1] == 0xf26b8303);
static_assert(crc32table_be.t[0][1] == __builtin_bswap32(CRC32_POLY_BE));

u32 crc32_body(u32 crc, const u8 *p, size_t len, const crc_detail::table_set<u32, 8> &tables)
{
	const auto &tab = tables.t;
	auto one = [&tab](u32 c, u8 b) { return tab[0][(c ^ b) & 0xff] ^ (c >> 8); };

	for (; len && (reinterpret_cast<unsigned long>(p) & 3); len--)
		crc = one(crc, *p++);
	for (; len >= 8; len -= 8, p += 8) {
		u32 q = crc ^ get_unaligned_le32(p);
		u32 r = get_unaligned_le32(p + 4);
		crc = tab[7][q & 0xff] ^ tab[6][(q >> 8) & 0xff] ^ tab[5][(q >> 16) & 0xff] ^
		      tab[4][q >> 24] ^ tab[3][r & 0xff] ^ tab[2][(r >> 8) & 0xff] ^
		      tab[1][(r >> 16) & 0xff] ^ tab[0][r >> 24];
	}
	while (len--)
		crc = one(crc, *p++);
	return crc;
}

u32 gf2_multiply(u32 x, u32 y, u32 modulus)
{
	u32 product = (x & 1) ? y : 0;
	for (int i = 0; i < 31; i++) {
		product = (product >> 1) ^ ((product & 1) ? modulus : 0);
		x >>= 1;
		product ^= (x & 1) ? y : 0;
	}
	return product;
}

u32 crc32_generic_shift(u32 crc, size_t len, u32 polynomial)
{
	// The bytes beyond a whole number of 32-bit units one bit at a time.
	for (size_t i = 0; i < 8 * (len & 3); i++)
		crc = (crc >> 1) ^ ((crc & 1) ? polynomial : 0);
	len >>= 2;
	// Multiply by x^(32 len) through repeated squaring of x^32.
	u32 power = polynomial;
	while (len) {
		if (len & 1)
			crc = gf2_multiply(crc, power, polynomial);
		len >>= 1;
		if (len)
			power = gf2_multiply(power, power, polynomial);
	}
	return crc;
}
} // namespace


u32 crc32_le(u32 crc, const void *p, size_t len)
{
	return crc32_body(crc, static_cast<const u8 *>(p), len, crc32table_le);
}

u32 __crc32c_le(u32 crc, const void *p, size_t len)
{
	return crc32_body(crc, static_cast<const u8 *>(p), len, crc32ctable_le);
}

u32 crc32_be(u32 crc, const void *p, size_t len)
{
	crc = __builtin_bswap32(crc);
	crc = crc32_body(crc, static_cast<const u8 *>(p), len, crc32table_be);
	return __builtin_bswap32(crc);
}

u32 crc32_le_shift(u32 crc, size_t len) { return crc32_generic_shift(crc, len, CRC32_POLY_LE); }

u32 __crc32c_le_shift(u32 crc, size_t len)
{
	return crc32_generic_shift(crc, len, CRC32C_POLY_LE);
}

// INTERIM (docs/interim.md): there is no crypto API yet to look up a
// "crc32c" transform, so the table routine serves every caller.
u32 crc32c(u32 crc, const void *p, size_t len) { return __crc32c_le(crc, p, len); }
const char *crc32c_impl() { return "crc32c-generic"; }
