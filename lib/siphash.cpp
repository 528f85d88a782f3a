// SipHash-c-d over 64-bit little-endian words. The fixed-size forms feed
// their words straight in and put the length byte (and any trailing 32-bit
// word) in the final block, exactly as the byte-string form would.
#include <korva/siphash.h>
#include <korva/unaligned.h>

namespace {
template <int C, int D> struct sip_state {
	u64 v0, v1, v2, v3;

	sip_state(u64 k0, u64 k1)
		: v0(SIPHASH_CONST_0 ^ k0), v1(SIPHASH_CONST_1 ^ k1), v2(SIPHASH_CONST_2 ^ k0),
		  v3(SIPHASH_CONST_3 ^ k1)
	{
	}
	__always_inline void compress(u64 m)
	{
		v3 ^= m;
		for (int i = 0; i < C; i++)
			siphash_round(v0, v1, v2, v3);
		v0 ^= m;
	}
	// b is the final block: the length in the top byte, the tail below.
	__always_inline u64 finish(u64 b)
	{
		compress(b);
		v2 ^= 0xff;
		for (int i = 0; i < D; i++)
			siphash_round(v0, v1, v2, v3);
		return v0 ^ v1 ^ v2 ^ v3;
	}
};

using sip24 = sip_state<2, 4>;
using sip13 = sip_state<1, 3>;

template <typename S> u64 hash_bytes(S s, const void *data, size_t len)
{
	const u8 *p = static_cast<const u8 *>(data);
	const u8 *end = p + (len - len % sizeof(u64));
	u64 b = static_cast<u64>(len) << 56;
	for (; p != end; p += sizeof(u64))
		s.compress(get_unaligned_le64(p));
	for (size_t i = 0; i < len % sizeof(u64); i++)
		b |= static_cast<u64>(p[i]) << (8 * i);
	return s.finish(b);
}

constexpr u64 pair(u32 lo, u32 hi) { return (static_cast<u64>(hi) << 32) | lo; }
constexpr u64 len_byte(u64 n) { return n << 56; }
} // namespace

u64 __siphash_aligned(const void *data, size_t len, const siphash_key_t *key)
{
	return hash_bytes(sip24(key->key[0], key->key[1]), data, len);
}

u64 siphash_1u64(u64 first, const siphash_key_t *key)
{
	sip24 s(key->key[0], key->key[1]);
	s.compress(first);
	return s.finish(len_byte(8));
}

u64 siphash_2u64(u64 first, u64 second, const siphash_key_t *key)
{
	sip24 s(key->key[0], key->key[1]);
	s.compress(first);
	s.compress(second);
	return s.finish(len_byte(16));
}

u64 siphash_3u64(u64 first, u64 second, u64 third, const siphash_key_t *key)
{
	sip24 s(key->key[0], key->key[1]);
	s.compress(first);
	s.compress(second);
	s.compress(third);
	return s.finish(len_byte(24));
}

u64 siphash_4u64(u64 first, u64 second, u64 third, u64 forth, const siphash_key_t *key)
{
	sip24 s(key->key[0], key->key[1]);
	s.compress(first);
	s.compress(second);
	s.compress(third);
	s.compress(forth);
	return s.finish(len_byte(32));
}

u64 siphash_1u32(u32 first, const siphash_key_t *key)
{
	sip24 s(key->key[0], key->key[1]);
	return s.finish(len_byte(4) | first);
}

u64 siphash_3u32(u32 first, u32 second, u32 third, const siphash_key_t *key)
{
	sip24 s(key->key[0], key->key[1]);
	s.compress(pair(first, second));
	return s.finish(len_byte(12) | third);
}

u32 __hsiphash_aligned(const void *data, size_t len, const hsiphash_key_t *key)
{
	return static_cast<u32>(hash_bytes(sip13(key->key[0], key->key[1]), data, len));
}

u32 hsiphash_1u32(u32 first, const hsiphash_key_t *key)
{
	sip13 s(key->key[0], key->key[1]);
	return static_cast<u32>(s.finish(len_byte(4) | first));
}

u32 hsiphash_2u32(u32 first, u32 second, const hsiphash_key_t *key)
{
	sip13 s(key->key[0], key->key[1]);
	s.compress(pair(first, second));
	return static_cast<u32>(s.finish(len_byte(8)));
}

u32 hsiphash_3u32(u32 first, u32 second, u32 third, const hsiphash_key_t *key)
{
	sip13 s(key->key[0], key->key[1]);
	s.compress(pair(first, second));
	return static_cast<u32>(s.finish(len_byte(12) | third));
}

u32 hsiphash_4u32(u32 first, u32 second, u32 third, u32 forth, const hsiphash_key_t *key)
{
	sip13 s(key->key[0], key->key[1]);
	s.compress(pair(first, second));
	s.compress(pair(third, forth));
	return static_cast<u32>(s.finish(len_byte(16)));
}
