// SHA-1, SipHash, ChaCha20 and the pseudo-random generators against
// published vectors and independent reference forms.
#include <korva/chacha20.h>
#include <korva/cpumask.h>
#include <korva/kernel.h>
#include <korva/percpu_alloc.h>
#include <korva/preempt.h>
#include <korva/smp.h>
#include <korva/ktest.h>
#include <korva/prandom.h>
#include <korva/sha1.h>
#include <korva/siphash.h>
#include <korva/slab.h>
#include <korva/string.h>
#include <korva/unaligned.h>

namespace {
// Pads and hashes a short message (below 56 bytes or one extra block).
void sha1_digest(const char *msg, size_t len, u32 *digest)
{
	u8 block[128] = {};
	u32 ws[SHA_WORKSPACE_WORDS];
	memcpy(block, msg, len);
	block[len] = 0x80;
	size_t total = len + 9 <= 64 ? 64 : 128;
	put_unaligned_be64(static_cast<u64>(len) * 8, block + total - 8);
	sha_init(digest);
	for (size_t off = 0; off < total; off += 64)
		sha_transform(digest, reinterpret_cast<const char *>(block + off), ws);
}

// SipHash-c-d written out plainly, to check the fixed-size and reduced forms.
u64 sip_reference(int c, int d, const u8 *m, size_t n, u64 k0, u64 k1)
{
	u64 v0 = SIPHASH_CONST_0 ^ k0, v1 = SIPHASH_CONST_1 ^ k1;
	u64 v2 = SIPHASH_CONST_2 ^ k0, v3 = SIPHASH_CONST_3 ^ k1;
	u8 last[8] = {};
	size_t full = n / 8 * 8;
	for (size_t i = 0; i <= full; i += 8) {
		u64 w;
		if (i == full) {
			memcpy(last, m + full, n - full);
			last[7] = static_cast<u8>(n);
			w = get_unaligned_le64(last);
		} else {
			w = get_unaligned_le64(m + i);
		}
		v3 ^= w;
		for (int r = 0; r < c; r++)
			siphash_round(v0, v1, v2, v3);
		v0 ^= w;
	}
	v2 ^= 0xff;
	for (int r = 0; r < d; r++)
		siphash_round(v0, v1, v2, v3);
	return v0 ^ v1 ^ v2 ^ v3;
}
} // namespace

KTEST(hash, sha1_vectors)
{
	static const struct {
		const char *msg;
		u32 digest[5];
	} cases[] = {
		{"abc", {0xa9993e36, 0x4706816a, 0xba3e2571, 0x7850c26c, 0x9cd0d89d}},
		{"", {0xda39a3ee, 0x5e6b4b0d, 0x3255bfef, 0x95601890, 0xafd80709}},
		{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
		 {0x84983e44, 0x1c3bd26e, 0xbaae4aa1, 0xf95129e5, 0xe54670f1}},
	};
	for (const auto &c : cases) {
		u32 digest[SHA_DIGEST_WORDS];
		sha1_digest(c.msg, strlen(c.msg), digest);
		KTEST_INFO("\"%s\"\n", c.msg);
		for (unsigned i = 0; i < SHA_DIGEST_WORDS; i++)
			KEXPECT_EQ(digest[i], c.digest[i]);
	}
}

KTEST(hash, siphash_reference_vectors)
{
	// Key 00..0f, message 00..(len-1): vectors from the SipHash paper.
	static const struct {
		size_t len;
		u64 hash;
	} cases[] = {
		{0, 0x726fdb47dd0e0e31ULL},  {1, 0x74f839c593dc67fdULL},  {2, 0x0d6c8009d9a94f5aULL},
		{3, 0x85676696d7fb7e2dULL},  {7, 0xab0200f58b01d137ULL},  {8, 0x93f5f5799a932462ULL},
		{15, 0xa129ca6149be45e5ULL}, {16, 0x3f2acc7f57c29bdbULL}, {63, 0x958a324ceb064572ULL},
	};
	static u8 msg[64 + 1];
	for (unsigned i = 0; i < 64; i++)
		msg[i + 1] = static_cast<u8>(i);
	siphash_key_t key = {{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL}};
	for (const auto &c : cases) {
		KTEST_INFO("len=%zu\n", c.len);
		KEXPECT_EQ(__siphash_aligned(msg + 1, c.len, &key), c.hash); // unaligned data
		KEXPECT_EQ(sip_reference(2, 4, msg + 1, c.len, key.key[0], key.key[1]), c.hash);
	}
}

KTEST(hash, siphash_fixed_forms_match_bytes)
{
	siphash_key_t key = {{0x0123456789abcdefULL, 0xfedcba9876543210ULL}};
	hsiphash_key_t hkey = {{0x1111222233334444UL, 0x5555666677778888UL}};
	const u64 w[4] = {0x1122334455667788ULL, 0x99aabbccddeeff00ULL, 42, ~0ULL};
	const u32 h[4] = {0xdeadbeef, 0x12345678, 7, 0xffffffff};
	u8 b[32];
	for (int i = 0; i < 4; i++)
		put_unaligned_le64(w[i], b + 8 * i);
	KEXPECT_EQ(siphash_1u64(w[0], &key), siphash(b, 8, &key));
	KEXPECT_EQ(siphash_2u64(w[0], w[1], &key), siphash(b, 16, &key));
	KEXPECT_EQ(siphash_3u64(w[0], w[1], w[2], &key), siphash(b, 24, &key));
	KEXPECT_EQ(siphash_4u64(w[0], w[1], w[2], w[3], &key), siphash(b, 32, &key));
	for (int i = 0; i < 4; i++)
		put_unaligned_le32(h[i], b + 4 * i);
	KEXPECT_EQ(siphash_1u32(h[0], &key), siphash(b, 4, &key));
	KEXPECT_EQ(siphash_3u32(h[0], h[1], h[2], &key), siphash(b, 12, &key));

	// The reduced form is SipHash-1-3 truncated to 32 bits.
	static const size_t lens[] = {4, 8, 12, 16};
	for (size_t n : lens) {
		u32 want = static_cast<u32>(sip_reference(1, 3, b, n, hkey.key[0], hkey.key[1]));
		KEXPECT_EQ(hsiphash(b, n, &hkey), want);
	}
	KEXPECT_EQ(hsiphash_1u32(h[0], &hkey), static_cast<u32>(sip_reference(1, 3, b, 4, hkey.key[0], hkey.key[1])));
	KEXPECT_EQ(hsiphash_2u32(h[0], h[1], &hkey), hsiphash(b, 8, &hkey));
	KEXPECT_EQ(hsiphash_3u32(h[0], h[1], h[2], &hkey), hsiphash(b, 12, &hkey));
	KEXPECT_EQ(hsiphash_4u32(h[0], h[1], h[2], h[3], &hkey), hsiphash(b, 16, &hkey));
	KEXPECT_EQ(hsiphash(b, 7, &hkey), static_cast<u32>(sip_reference(1, 3, b, 7, hkey.key[0], hkey.key[1])));
}

KTEST(hash, chacha20_block)
{
	// Key 00..1f, nonce 00:00:00:09:00:00:00:4a:00:00:00:00, counter 1.
	u32 state[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
	for (int i = 0; i < 8; i++)
		state[4 + i] = 0x03020100u + 0x04040404u * i;
	state[12] = 1;
	state[13] = 0x09000000;
	state[14] = 0x4a000000;
	state[15] = 0;
	static const u32 want[16] = {
		0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033,
		0x9aaa2204, 0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
		0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2,
	};
	u8 out[CHACHA20_BLOCK_SIZE];
	chacha20_block(state, out);
	for (int i = 0; i < 16; i++)
		KEXPECT_EQ(get_unaligned_le32(out + 4 * i), want[i]);
	KEXPECT_EQ(state[12], 2u);

	state[12] = 0xffffffff;
	chacha20_block(state, out);
	KEXPECT_EQ(state[12], 0u);
	KEXPECT_EQ(state[13], 0x09000000u);
}

KTEST(hash, prandom_generators)
{
	// prandom_bytes draws one value per 4 bytes and one for the tail, from
	// this processor's generator.
	preempt_disable();
	siprand_state *mine = prandom_cpu_state(smp_processor_id());
	siprand_state saved = *mine;
	u32 a = prandom_u32(), b = prandom_u32();
	*mine = saved;
	u8 buf[7];
	prandom_bytes(buf, sizeof(buf));
	preempt_enable();
	KEXPECT_EQ(get_unaligned_le32(buf), a);
	KEXPECT_EQ(buf[4], static_cast<u8>(b));
	KEXPECT_EQ(buf[5], static_cast<u8>(b >> 8));
	KEXPECT_EQ(buf[6], static_cast<u8>(b >> 16));

	prandom_seed(0);
	unsigned cpu;
	for_each_possible_cpu(cpu) {
		siprand_state *st = prandom_cpu_state(cpu);
		KEXPECT_TRUE(st->v0 && st->v1 && st->v2 && st->v3);
	}
	siprand_state *s = prandom_cpu_state(0);
	KEXPECT_NE(prandom_u32(), prandom_u32());

	KEXPECT_EQ(__seed(1, 2), 3u);
	KEXPECT_EQ(__seed(200, 128), 200u);

	// LFSR113 from the all-valid minimal seed, checked against the
	// component recurrences written out here.
	rnd_state st = {2, 8, 16, 128};
	u32 z1 = 2, z2 = 8, z3 = 16, z4 = 128;
	for (int i = 0; i < 100; i++) {
		z1 = ((z1 & 0xfffffffeu) << 18) ^ (((z1 << 6) ^ z1) >> 13);
		z2 = ((z2 & 0xfffffff8u) << 2) ^ (((z2 << 2) ^ z2) >> 27);
		z3 = ((z3 & 0xfffffff0u) << 7) ^ (((z3 << 13) ^ z3) >> 21);
		z4 = ((z4 & 0xffffff80u) << 13) ^ (((z4 << 3) ^ z4) >> 12);
		KEXPECT_EQ(prandom_u32_state(&st), z1 ^ z2 ^ z3 ^ z4);
	}
	rnd_state st2 = st;
	u32 v1 = prandom_u32_state(&st2), v2 = prandom_u32_state(&st2);
	u8 bytes[6];
	prandom_bytes_state(&st, bytes, sizeof(bytes));
	KEXPECT_EQ(get_unaligned_le32(bytes), v1);
	KEXPECT_EQ(get_unaligned_le16(bytes + 4), static_cast<u16>(v2));

	// Every possible processor's copy is seeded into its valid ranges.
	rnd_state *full = alloc_percpu<rnd_state>();
	KASSERT_TRUE(full != nullptr);
	prandom_seed_full_state(full);
	for_each_possible_cpu(cpu) {
		rnd_state *f = per_cpu_ptr(full, cpu);
		KEXPECT_TRUE(f->s1 >= 2 && f->s2 >= 8 && f->s3 >= 16 && f->s4 >= 128);
	}
	free_percpu(full);
	// Early seeding chains through the processors: no two states agree.
	KEXPECT_EQ(prandom_init_early(), 0);
	KEXPECT_TRUE(s->v0 || s->v1 || s->v2 || s->v3);
	if (nr_cpu_ids > 1)
		KEXPECT_NE(prandom_cpu_state(0)->v0, prandom_cpu_state(1)->v0);
}
