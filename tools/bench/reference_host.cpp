// The references the benchmarks are measured against: the C library's
// snprintf, zlib's crc32 and std::map, built as ordinary host code.
#include <map>
#include <stdio.h>
#include <time.h>
#include <zlib.h>

#include "bench.h"

extern "C" int korva_ref_snprintf(int which, char *out, unsigned long size, int i)
{
	static const unsigned char mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
	unsigned long u = static_cast<unsigned long>(i);
	switch (which) {
	case 0:
		return snprintf(out, size, "a plain log line of text\n");
	case 1:
		return snprintf(out, size, "%d", i);
	case 2:
		return snprintf(out, size, "%llu", 18446744073709551615ull - i);
	case 3:
		return snprintf(out, size, "%08x %s", i, "name");
	case 4:
		return snprintf(out, size, "[%5lu.%06lu] cpu%d: %s: %-10s %#lx\n", u / 1000, u % 1000000,
				i & 7, "driver", "probe", u << 12);
	case 5: // %px: the address in full
		return snprintf(out, size, "%016lx", 0xffff888000000000ul + u);
	case 6: // hashed %p: the C library prints the address
		return snprintf(out, size, "%p", reinterpret_cast<void *>(0xffff888000000000ul + u));
	case 7:
		return snprintf(out, size, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
				mac[4], mac[5]);
	case 8: // %pI6c of 2001:db8::1:0:0:1
		return snprintf(out, size, "%x:%x::%x:%x:%x:%x", 0x2001, 0xdb8, 1, 0, 0, 1);
	}
	return 0;
}

extern "C" unsigned long korva_ref_crc32(const void *p, unsigned long n)
{
	return crc32(0, static_cast<const Bytef *>(p), static_cast<uInt>(n));
}

namespace {
// The textbook CRC: one table of 256 entries, one byte per step.
struct byte_crc {
	unsigned width;
	unsigned long poly; // reflected form for the reflected ones
	bool reflected;
	unsigned long table[256];

	byte_crc(unsigned w, unsigned long p, bool r) : width(w), poly(p), reflected(r)
	{
		unsigned long top = 1ul << (w - 1), mask = (w == 64 ? ~0ul : (1ul << w) - 1);
		for (unsigned b = 0; b < 256; b++) {
			unsigned long v;
			if (r) {
				v = b;
				for (int k = 0; k < 8; k++)
					v = (v & 1) ? (v >> 1) ^ p : v >> 1;
			} else {
				v = static_cast<unsigned long>(b) << (w - 8);
				for (int k = 0; k < 8; k++)
					v = (v & top) ? ((v << 1) ^ p) & mask : (v << 1) & mask;
			}
			table[b] = v;
		}
	}

	unsigned long run(unsigned long crc, const unsigned char *q, unsigned long n) const
	{
		unsigned long mask = (1ul << width) - 1;
		if (reflected)
			while (n--)
				crc = table[(crc ^ *q++) & 0xff] ^ (crc >> 8);
		else
			while (n--)
				crc = (table[((crc >> (width - 8)) ^ *q++) & 0xff] ^ (crc << 8)) & mask;
		return crc;
	}
};

const byte_crc byte_crcs[] = {
	{32, 0x04c11db7, false}, // KORVA_REF_CRC32_BE
	{32, 0x82f63b78, true},	 // KORVA_REF_CRC32C
	{16, 0xa001, true},	 // KORVA_REF_CRC16
	{16, 0x8408, true},	 // KORVA_REF_CRC_CCITT
	{16, 0x1021, false},	 // KORVA_REF_CRC_CCITT_FALSE (and crc_itu_t)
	{16, 0x8bb7, false},	 // KORVA_REF_CRC_T10DIF
};
} // namespace

extern "C" unsigned long korva_ref_byte_crc(int which, unsigned long crc, const void *p, unsigned long n)
{
	return byte_crcs[which].run(crc, static_cast<const unsigned char *>(p), n);
}

extern "C" unsigned long korva_ref_csum(const void *p, unsigned long n)
{
	// Sixteen-bit little-endian words into a wide accumulator, folded once.
	const unsigned char *q = static_cast<const unsigned char *>(p);
	unsigned long long sum = 0;
	for (; n >= 2; n -= 2, q += 2)
		sum += static_cast<unsigned>(q[0] | q[1] << 8);
	if (n)
		sum += q[0];
	while (sum >> 32)
		sum = (sum & 0xffffffff) + (sum >> 32);
	return sum;
}

volatile unsigned long korva_ref_sink;

extern "C" void korva_ref_map(unsigned long n, const unsigned long *keys, unsigned long long ns[3])
{
	std::map<unsigned long, unsigned long> m;
	unsigned long long t = korva_bench_now_ns();
	for (unsigned long i = 0; i < n; i++)
		m.emplace(keys[i], i + 1);
	ns[0] = korva_bench_now_ns() - t;
	t = korva_bench_now_ns();
	unsigned long found = 0;
	for (unsigned long i = 0; i < n; i++)
		found += m.find(keys[(i * 7919) % n]) != m.end();
	korva_ref_sink = found;
	ns[1] = korva_bench_now_ns() - t;
	t = korva_bench_now_ns();
	for (unsigned long i = 0; i < n; i++)
		m.erase(keys[i]);
	ns[2] = korva_bench_now_ns() - t;
}
