#pragma once
// CRC lookup tables computed by the compiler. Entry i of table 0 is the CRC
// of the single byte i; table k holds the contribution of a byte followed by
// k further bytes, for processing several bytes per step.
#include <korva/types.h>

namespace crc_detail {

template <typename T, size_t N> struct table_set {
	T t[N][256];
};

// Least-significant-bit-first CRCs; poly is the reflected polynomial.
template <typename T, size_t N> constexpr table_set<T, N> reflected_tables(T poly)
{
	table_set<T, N> ts{};
	for (unsigned i = 0; i < 256; i++) {
		T c = static_cast<T>(i);
		for (int b = 0; b < 8; b++)
			c = static_cast<T>((c >> 1) ^ ((c & 1) ? poly : 0));
		ts.t[0][i] = c;
	}
	for (size_t k = 1; k < N; k++)
		for (unsigned i = 0; i < 256; i++)
			ts.t[k][i] = static_cast<T>((ts.t[k - 1][i] >> 8) ^
						    ts.t[0][ts.t[k - 1][i] & 0xff]);
	return ts;
}

// Most-significant-bit-first CRCs of width W held in T.
template <typename T, size_t N, unsigned W> constexpr table_set<T, N> normal_tables(T poly)
{
	constexpr T top = static_cast<T>(T(1) << (W - 1));
	table_set<T, N> ts{};
	for (unsigned i = 0; i < 256; i++) {
		T c = static_cast<T>(static_cast<T>(i) << (W - 8));
		for (int b = 0; b < 8; b++)
			c = static_cast<T>((c & top) ? (c << 1) ^ poly : (c << 1));
		ts.t[0][i] = c;
	}
	for (size_t k = 1; k < N; k++)
		for (unsigned i = 0; i < 256; i++)
			ts.t[k][i] = static_cast<T>((ts.t[k - 1][i] << 8) ^
						    ts.t[0][(ts.t[k - 1][i] >> (W - 8)) & 0xff]);
	return ts;
}

} // namespace crc_detail
