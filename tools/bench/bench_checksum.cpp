// Throughput of each CRC and of the Internet checksum over a 16 MiB buffer,
// best of five passes, in bytes per second.
#include <korva/checksum.h>
#include <korva/crc16.h>
#include <korva/crc32.h>
#include <korva/printk.h>
#include <korva/slab.h>

extern "C" unsigned long long korva_bench_now_ns(void);

namespace {
constexpr size_t BUF_SIZE = 16 << 20;
volatile unsigned long sink;

template <typename F> void run(const char *name, const u8 *buf, F f)
{
	sink = sink + f(buf, 4096);
	unsigned long long best = ~0ULL;
	for (int rep = 0; rep < 5; rep++) {
		unsigned long long t0 = korva_bench_now_ns();
		sink = sink + f(buf, BUF_SIZE);
		unsigned long long t = korva_bench_now_ns() - t0;
		if (t < best)
			best = t ? t : 1;
	}
	printk("%-16s %12llu bytes/s\n", name,
	       static_cast<unsigned long long>(static_cast<unsigned __int128>(BUF_SIZE) * 1000000000ULL / best));
}
} // namespace

int main()
{
	u8 *buf = static_cast<u8 *>(vmalloc(BUF_SIZE));
	if (!buf)
		return 1;
	for (size_t i = 0; i < BUF_SIZE; i++)
		buf[i] = static_cast<u8>(i * 2654435761u >> 13);

	run("crc32_le", buf, [](const void *p, size_t n) -> unsigned long { return crc32_le(~0u, p, n); });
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
