// Each CRC and the Internet checksum over a 16 MiB buffer; crc32_le against
// zlib's crc32 (the same polynomial and bit order), the others against the
// textbook byte-at-a-time loop and the Internet checksum against a plain loop
// over 16-bit words.
#include <korva/checksum.h>
#include <korva/crc16.h>
#include <korva/crc32.h>
#include <korva/printk.h>
#include <korva/slab.h>
#include <korva/sprintf.h>

#include "bench.h"

namespace {
constexpr size_t BUF_SIZE = 16 << 20;
volatile unsigned long sink;

constexpr int ROUNDS = 5;

template <typename F> unsigned long long time_one(const u8 *buf, F f)
{
	unsigned long long t0 = korva_bench_now_ns();
	sink = sink + f(buf, BUF_SIZE);
	return korva_bench_now_ns() - t0;
}

// ours and ref must agree on the buffer: a reference that computes
// something else would make the ratio meaningless.
template <typename F, typename R>
bool run(const char *name, const u8 *buf, F f, const char *ref_name, R ref_f, const char *goal)
{
	if (f(buf, 4096) != ref_f(buf, 4096) || f(buf + 1, 4093) != ref_f(buf + 1, 4093)) {
		printk(KERN_ERR "bench_checksum: %s and %s disagree; no figures\n", name, ref_name);
		return false;
	}
	unsigned long long ours[ROUNDS], ref[ROUNDS];
	for (int r = 0; r < ROUNDS; r++) {
		ours[r] = time_one(buf, f);
		ref[r] = time_one(buf, ref_f);
	}
	char row[48];
	snprintf(row, sizeof(row), "%s 16 MiB", name);
	korva_bench_row(row, ours, ref_name, ref, ROUNDS, goal);
	return true;
}

constexpr const char *BYTE_LOOP = "byte-table loop";
} // namespace

int main()
{
	u8 *buf = static_cast<u8 *>(vmalloc(BUF_SIZE));
	if (!buf)
		return 1;
	for (size_t i = 0; i < BUF_SIZE; i++)
		buf[i] = static_cast<u8>(i * 2654435761u >> 13);

	bool ok = true;
	// zlib's crc32 is the usual yardstick; the others are measured against
	// the textbook byte-at-a-time loop of their polynomial.
	ok &= run("crc32_le", buf, [](const void *p, size_t n) -> unsigned long { return crc32_le(~0u, p, n); },
		  "zlib crc32", [](const void *p, size_t n) -> unsigned long { return ~korva_ref_crc32(p, n) & 0xffffffff; },
		  ">=1.0");
	ok &= run("crc32_be", buf, [](const void *p, size_t n) -> unsigned long { return crc32_be(~0u, p, n); },
		  BYTE_LOOP, [](const void *p, size_t n) { return korva_ref_byte_crc(KORVA_REF_CRC32_BE, ~0u, p, n); },
		  ">=2.0");
	ok &= run("__crc32c_le", buf,
		  [](const void *p, size_t n) -> unsigned long { return __crc32c_le(~0u, p, n); }, BYTE_LOOP,
		  [](const void *p, size_t n) { return korva_ref_byte_crc(KORVA_REF_CRC32C, ~0u, p, n); }, ">=2.0");
	ok &= run("crc16", buf, [](const void *p, size_t n) -> unsigned long { return crc16(0, p, n); }, BYTE_LOOP,
		  [](const void *p, size_t n) { return korva_ref_byte_crc(KORVA_REF_CRC16, 0, p, n); }, ">=1.0");
	ok &= run("crc_ccitt", buf,
		  [](const void *p, size_t n) -> unsigned long { return crc_ccitt(0xffff, p, n); }, BYTE_LOOP,
		  [](const void *p, size_t n) { return korva_ref_byte_crc(KORVA_REF_CRC_CCITT, 0xffff, p, n); },
		  ">=1.0");
	ok &= run("crc_ccitt_false", buf,
		  [](const void *p, size_t n) -> unsigned long { return crc_ccitt_false(0xffff, p, n); }, BYTE_LOOP,
		  [](const void *p, size_t n) { return korva_ref_byte_crc(KORVA_REF_CRC_CCITT_FALSE, 0xffff, p, n); },
		  ">=1.0");
	ok &= run("crc_itu_t", buf, [](const void *p, size_t n) -> unsigned long { return crc_itu_t(0, p, n); },
		  BYTE_LOOP,
		  [](const void *p, size_t n) { return korva_ref_byte_crc(KORVA_REF_CRC_CCITT_FALSE, 0, p, n); },
		  ">=1.0");
	ok &= run("crc_t10dif", buf, [](const void *p, size_t n) -> unsigned long { return crc_t10dif(p, n); },
		  BYTE_LOOP, [](const void *p, size_t n) { return korva_ref_byte_crc(KORVA_REF_CRC_T10DIF, 0, p, n); },
		  ">=1.0");
	ok &= run("csum_partial", buf,
		  [](const void *p, size_t n) -> unsigned long {
			  return csum_fold(csum_partial(p, static_cast<int>(n), 0));
		  },
		  "16-bit word loop",
		  [](const void *p, size_t n) -> unsigned long {
			  return csum_fold(static_cast<__wsum>(korva_ref_csum(p, n)));
		  },
		  ">=1.0");
	vfree(buf);
	return ok ? 0 : 1;
}
