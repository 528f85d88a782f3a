#pragma once
// SipHash-2-4 with 64-bit output, and hsiphash, its reduced variant for hash
// tables (SipHash-1-3 on 64-bit words here, output truncated to 32 bits).
// Every fixed-size form hashes exactly like the byte-string form over the
// little-endian bytes of its arguments.
#include <korva/bitops.h>
#include <korva/types.h>

struct siphash_key_t {
	u64 key[2];
};
struct hsiphash_key_t {
	unsigned long key[2];
};
static_assert(sizeof(siphash_key_t) == 16 && sizeof(hsiphash_key_t) == 16);

// The published initialisation constants ("somepseudorandomlygeneratedbytes").
constexpr u64 SIPHASH_CONST_0 = 0x736f6d6570736575ULL;
constexpr u64 SIPHASH_CONST_1 = 0x646f72616e646f6dULL;
constexpr u64 SIPHASH_CONST_2 = 0x6c7967656e657261ULL;
constexpr u64 SIPHASH_CONST_3 = 0x7465646279746573ULL;

// One SipRound on the four state words.
__always_inline void siphash_round(u64 &v0, u64 &v1, u64 &v2, u64 &v3)
{
	v0 += v1;
	v1 = rol64(v1, 13);
	v1 ^= v0;
	v0 = rol64(v0, 32);
	v2 += v3;
	v3 = rol64(v3, 16);
	v3 ^= v2;
	v0 += v3;
	v3 = rol64(v3, 21);
	v3 ^= v0;
	v2 += v1;
	v1 = rol64(v1, 17);
	v1 ^= v2;
	v2 = rol64(v2, 32);
}

u64 __siphash_aligned(const void *data, size_t len, const siphash_key_t *key);
u64 siphash_1u64(u64 first, const siphash_key_t *key);
u64 siphash_2u64(u64 first, u64 second, const siphash_key_t *key);
u64 siphash_3u64(u64 first, u64 second, u64 third, const siphash_key_t *key);
u64 siphash_4u64(u64 first, u64 second, u64 third, u64 forth, const siphash_key_t *key);
u64 siphash_1u32(u32 first, const siphash_key_t *key);
u64 siphash_3u32(u32 first, u32 second, u32 third, const siphash_key_t *key);
inline u64 siphash(const void *data, size_t len, const siphash_key_t *key)
{
	return __siphash_aligned(data, len, key);
}

u32 __hsiphash_aligned(const void *data, size_t len, const hsiphash_key_t *key);
u32 hsiphash_1u32(u32 first, const hsiphash_key_t *key);
u32 hsiphash_2u32(u32 first, u32 second, const hsiphash_key_t *key);
u32 hsiphash_3u32(u32 first, u32 second, u32 third, const hsiphash_key_t *key);
u32 hsiphash_4u32(u32 first, u32 second, u32 third, u32 forth, const hsiphash_key_t *key);
inline u32 hsiphash(const void *data, size_t len, const hsiphash_key_t *key)
{
	return __hsiphash_aligned(data, len, key);
}
