// SHA-1 compression. The message schedule lives in a 16-word circular
// buffer computed as the rounds go, so the caller's workspace stays small.
#include <korva/bitops.h>
#include <korva/sha1.h>
#include <korva/unaligned.h>

void sha_init(u32 *digest)
{
	digest[0] = 0x67452301;
	digest[1] = 0xefcdab89;
	digest[2] = 0x98badcfe;
	digest[3] = 0x10325476;
	digest[4] = 0xc3d2e1f0;
}

namespace {
__always_inline u32 schedule(u32 *w, int t, const char *data)
{
	if (t < 16)
		return w[t] = get_unaligned_be32(data + 4 * t);
	u32 v = rol32(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
	return w[t & 15] = v;
}

template <int T>
__always_inline void round(u32 &a, u32 &b, u32 &c, u32 &d, u32 &e, u32 *w, const char *data)
{
	u32 f, k;
	if constexpr (T < 20) {
		f = d ^ (b & (c ^ d));
		k = 0x5a827999;
	} else if constexpr (T < 40) {
		f = b ^ c ^ d;
		k = 0x6ed9eba1;
	} else if constexpr (T < 60) {
		f = (b & c) | (d & (b | c));
		k = 0x8f1bbcdc;
	} else {
		f = b ^ c ^ d;
		k = 0xca62c1d6;
	}
	e += rol32(a, 5) + f + k + schedule(w, T, data);
	b = ror32(b, 2);
}

// Five rounds rotate the roles of the working variables back to the start.
template <int T>
__always_inline void five_rounds(u32 &a, u32 &b, u32 &c, u32 &d, u32 &e, u32 *w, const char *data)
{
	round<T>(a, b, c, d, e, w, data);
	round<T + 1>(e, a, b, c, d, w, data);
	round<T + 2>(d, e, a, b, c, w, data);
	round<T + 3>(c, d, e, a, b, w, data);
	round<T + 4>(b, c, d, e, a, w, data);
}

template <int... T>
__always_inline void all_rounds(u32 &a, u32 &b, u32 &c, u32 &d, u32 &e, u32 *w, const char *data)
{
	(five_rounds<T * 5>(a, b, c, d, e, w, data), ...);
}
} // namespace

void sha_transform(u32 *digest, const char *data, u32 *workspace)
{
	u32 a = digest[0], b = digest[1], c = digest[2], d = digest[3], e = digest[4];
	all_rounds<0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15>(a, b, c, d, e, workspace,
									 data);
	digest[0] += a;
	digest[1] += b;
	digest[2] += c;
	digest[3] += d;
	digest[4] += e;
}
