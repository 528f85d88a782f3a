// CRCs and the Internet checksum: standard check values, the fast forms
// against bit-at-a-time references on random lengths and alignments.
#include <korva/checksum.h>
#include <korva/crc16.h>
#include <korva/crc32.h>
#include <korva/kernel.h>
#include <korva/ktest.h>
#include <korva/prandom.h>
#include <korva/string.h>

namespace {
const char check[] = "123456789";

u32 bitwise_reflected(u32 crc, u32 poly, const u8 *p, size_t len)
{
	while (len--) {
		crc ^= *p++;
		for (int i = 0; i < 8; i++)
			crc = (crc >> 1) ^ ((crc & 1) ? poly : 0);
	}
	return crc;
}

u32 bitwise_msb(u32 crc, u32 poly, unsigned width, const u8 *p, size_t len)
{
	u32 top = 1u << (width - 1), mask = width == 32 ? ~0u : (1u << width) - 1;
	while (len--) {
		crc ^= static_cast<u32>(*p++) << (width - 8);
		for (int i = 0; i < 8; i++)
			crc = ((crc & top) ? (crc << 1) ^ poly : crc << 1) & mask;
	}
	return crc;
}

struct crc_variant {
	const char *name;
	u32 (*fast)(u32 crc, const void *p, size_t len);
	u32 (*slow)(u32 crc, const u8 *p, size_t len);
	u32 init, xorout, check;
};

const crc_variant variants[] = {
	{"crc32_le", [](u32 c, const void *p, size_t n) { return crc32_le(c, p, n); },
	 [](u32 c, const u8 *p, size_t n) { return bitwise_reflected(c, 0xedb88320, p, n); },
	 ~0u, ~0u, 0xcbf43926},
	{"crc32c", [](u32 c, const void *p, size_t n) { return __crc32c_le(c, p, n); },
	 [](u32 c, const u8 *p, size_t n) { return bitwise_reflected(c, 0x82f63b78, p, n); },
	 ~0u, ~0u, 0xe3069283},
	{"crc32_be", [](u32 c, const void *p, size_t n) { return crc32_be(c, p, n); },
	 [](u32 c, const u8 *p, size_t n) { return bitwise_msb(c, 0x04c11db7, 32, p, n); },
	 ~0u, ~0u, 0xfc891918},
	{"crc16", [](u32 c, const void *p, size_t n) -> u32 { return crc16(c, p, n); },
	 [](u32 c, const u8 *p, size_t n) { return bitwise_reflected(c, 0xa001, p, n); },
	 0, 0, 0xbb3d},
	{"crc_ccitt", [](u32 c, const void *p, size_t n) -> u32 { return crc_ccitt(c, p, n); },
	 [](u32 c, const u8 *p, size_t n) { return bitwise_reflected(c, 0x8408, p, n); },
	 0xffff, 0xffff, 0x906e},
	{"crc_ccitt_false",
	 [](u32 c, const void *p, size_t n) -> u32 { return crc_ccitt_false(c, p, n); },
	 [](u32 c, const u8 *p, size_t n) { return bitwise_msb(c, 0x1021, 16, p, n); },
	 0xffff, 0, 0x29b1},
	{"crc_itu_t", [](u32 c, const void *p, size_t n) -> u32 { return crc_itu_t(c, p, n); },
	 [](u32 c, const u8 *p, size_t n) { return bitwise_msb(c, 0x1021, 16, p, n); },
	 0, 0, 0x31c3},
	{"crc_t10dif",
	 [](u32 c, const void *p, size_t n) -> u32 { return crc_t10dif_update(c, p, n); },
	 [](u32 c, const u8 *p, size_t n) { return bitwise_msb(c, 0x8bb7, 16, p, n); },
	 0, 0, 0xd0db},
};

rnd_state rng = {99, 999, 9999, 99999};
u8 data[4096 + 16];

void fill_random()
{
	prandom_bytes_state(&rng, data, sizeof(data));
}
} // namespace

KTEST(crc, check_values)
{
	for (const crc_variant &v : variants) {
		KTEST_INFO("%s\n", v.name);
		KEXPECT_EQ(v.fast(v.init, check, 9) ^ v.xorout, v.check);
		KEXPECT_EQ(v.slow(v.init, reinterpret_cast<const u8 *>(check), 9) ^ v.xorout, v.check);
	}
	KEXPECT_EQ(crc_t10dif(check, 9), 0xd0dbu);
	KEXPECT_EQ(crc32c(~0u, check, 9) ^ ~0u, 0xe3069283u);
	KEXPECT_STREQ(crc32c_impl(), "crc32c-generic");
}

KTEST(crc, fast_forms_match_bitwise)
{
	fill_random();
	for (const crc_variant &v : variants) {
		KTEST_INFO("%s\n", v.name);
		for (int iter = 0; iter < 300; iter++) {
			size_t off = prandom_u32_state(&rng) % 16;
			size_t len = iter < 40 ? iter : prandom_u32_state(&rng) % 4096;
			u32 seed = prandom_u32_state(&rng);
			if (v.check < 0x10000) // 16-bit CRCs
				seed &= 0xffff;
			u32 fast = v.fast(seed, data + off, len), slow = v.slow(seed, data + off, len);
			if (fast != slow) {
				KTEST_INFO("off=%zu len=%zu\n", off, len);
				KEXPECT_EQ(fast, slow);
				break;
			}
		}
	}
}

KTEST(crc, shift_equals_zero_bytes)
{
	static const u8 zeros[1000] = {};
	static const size_t lens[] = {0, 1, 2, 3, 4, 5, 7, 8, 63, 64, 100, 999};
	for (size_t n : lens) {
		u32 crc = 0x12345678u + n;
		KTEST_INFO("n=%zu\n", n);
		KEXPECT_EQ(crc32_le_shift(crc, n), crc32_le(crc, zeros, n));
		KEXPECT_EQ(__crc32c_le_shift(crc, n), __crc32c_le(crc, zeros, n));
	}
}

namespace {
// Ones'-complement sum of little-endian 16-bit words, folded.
u16 reference_csum(const u8 *p, size_t len)
{
	u64 sum = 0;
	for (size_t i = 0; i + 1 < len; i += 2)
		sum += p[i] | (p[i + 1] << 8);
	if (len & 1)
		sum += p[len - 1];
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return static_cast<u16>(~sum);
}
} // namespace

KTEST(crc, internet_checksum)
{
	fill_random();
	KEXPECT_EQ(csum_partial(data, 0, 0x1234), 0x1234u);
	for (int iter = 0; iter < 500; iter++) {
		size_t off = prandom_u32_state(&rng) % 16;
		size_t len = iter < 150 ? iter : prandom_u32_state(&rng) % 4096;
		u16 want = reference_csum(data + off, len);
		u16 got = ip_compute_csum(data + off, len);
		if (got != want) {
			KTEST_INFO("off=%zu len=%zu\n", off, len);
			KEXPECT_EQ(got, want);
			break;
		}
	}
	// All ones sum and the carry chain across a whole block.
	static u8 ff[256];
	memset(ff, 0xff, sizeof(ff));
	KEXPECT_EQ(ip_compute_csum(ff, sizeof(ff)), reference_csum(ff, sizeof(ff)));
	KEXPECT_EQ(csum_fold(csum_partial(ff + 1, 200, 0xffffffff)),
		   csum_fold(csum_add(csum_partial(ff, 200, 0), 0xffffffff)));
}

KTEST(crc, copy_and_checksum)
{
	fill_random();
	static u8 dst[4096 + 16];
	for (int iter = 0; iter < 200; iter++) {
		size_t soff = prandom_u32_state(&rng) % 16, doff = prandom_u32_state(&rng) % 16;
		size_t len = iter < 80 ? iter : prandom_u32_state(&rng) % 4096;
		u32 seed = prandom_u32_state(&rng);
		memset(dst, 0xa5, sizeof(dst));
		int serr = 0, derr = 0;
		__wsum s = csum_partial_copy_generic(data + soff, dst + doff, len, seed, &serr, &derr);
		bool ok = !memcmp(dst + doff, data + soff, len) && dst[doff + len] == 0xa5 &&
			  (doff == 0 || dst[doff - 1] == 0xa5) && serr == 0 && derr == 0;
		// The copy sums words as they lie at the source, like csum_partial.
		ok = ok && csum_fold(s) == csum_fold(csum_partial(data + soff, len, seed));
		if (!ok) {
			KTEST_INFO("soff=%zu doff=%zu len=%zu\n", soff, doff, len);
			KEXPECT_TRUE(ok);
			break;
		}
	}
	KEXPECT_EQ(csum_partial_copy_nocheck(data, dst, 0, 77), 77u);
}

KTEST(crc, ipv6_pseudo_header)
{
	static const u8 zero[16] = {};
	const in6_addr *z = reinterpret_cast<const in6_addr *>(zero);
	KEXPECT_EQ(csum_ipv6_magic(z, z, 0, 0, 0), 0xffffu);

	// Against the plain sum of the pseudo-header laid out in memory.
	u8 hdr[40] = {};
	for (int i = 0; i < 32; i++)
		hdr[i] = static_cast<u8>(0x20 + 7 * i);
	u32 len = 1280;
	u8 proto = 17;
	hdr[32] = static_cast<u8>(len >> 24);
	hdr[33] = static_cast<u8>(len >> 16);
	hdr[34] = static_cast<u8>(len >> 8);
	hdr[35] = static_cast<u8>(len);
	hdr[39] = proto;
	__wsum extra = 0xdeadbeef;
	u16 want = csum_fold(csum_partial(hdr, 40, extra));
	KEXPECT_EQ(csum_ipv6_magic(reinterpret_cast<const in6_addr *>(hdr),
				   reinterpret_cast<const in6_addr *>(hdr + 16), len, proto, extra),
		   want);
}
