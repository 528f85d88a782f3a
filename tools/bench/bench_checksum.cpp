// Each CRC and the Internet checksum over a 16 MiB buffer; crc32_le against
// zlib's crc32 (the same polynomial and bit order), the others on their own.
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

template <typename F> void run(const char *name, const u8 *buf, F f, bool zlib_ref = false)
{
	sink = sink + f(buf, 4096);
	unsigned long long ours[ROUNDS], ref[ROUNDS];
	for (int r = 0; r < ROUNDS; r++) {
		ours[r] = time_one(buf, f);
		if (zlib_ref)
			ref[r] = time_one(buf, korva_ref_crc32);
	}
	char row[48];
	snprintf(row, sizeof(row), "%s 16 MiB", name);
	korva_bench_row(row, ours, "zlib crc32", zlib_ref ? ref : nullptr, ROUNDS, nullptr);
}
} // namespace

int main()
{
	u8 *buf = static_cast<u8 *>(vmalloc(BUF_SIZE));
	if (!buf)
		return 1;
	for (size_t i = 0; i < BUF_SIZE; i++)
		buf[i] = static_cast<u8>(i * 2654435761u >> 13);

	run("crc32_le", buf, [](const void *p, size_t n) -> unsigned long { return crc32_le(~0u, p, n); },
	    true);
	run("crc32_be", buf, [](const void *p, size_t n) -> unsigned long { return crc32_be(~0u, p, n); });
	run("__crc32c_le", buf,
	    [](const void *p, size_t n) -> unsigned long { return __crc32c_le(~0u, p, n); });
	run("crc16", buf, [](const void *p, size_t n) -> unsigned long { return crc16(0, p, n); });
	run("crc_ccitt", buf,
	    [](const void *p, size_t n) -> unsigned long { return crc_ccitt(0xffff, p, n); });
	run("crc_ccitt_false", buf,
	    [](const void *p, size_t n) -> unsigned long { return crc_ccitt_false(0xffff, p, n); });
	run("crc_itu_t", buf, [](const void *p, size_t n) -> unsigned long { return crc_itu_t(0, p, n); });
	run("crc_t10dif", buf, [](const void *p, size_t n) -> unsigned long { return crc_t10dif(p, n); });
	run("csum_partial", buf, [](const void *p, size_t n) -> unsigned long {
		return csum_partial(p, static_cast<int>(n), 0);
	});
	vfree(buf);
	return 0;
}
