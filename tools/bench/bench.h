#pragma once
// Shared by the host micro-benchmarks. Every figure is a ratio to a reference
// measured in the same run: each benchmark times its own routine and the
// reference in alternating rounds and reports both through korva_bench_row,
// which prints one line tools/benchmarks gathers into its table:
//
//   ROW|<name>|<min ns>|<median ns>|<reference>|<ref min ns>|<ref median ns>|<goal>
//
// The ratio is the reference's median time over ours: above 1, ours is faster.

// The host's monotonic clock.
extern "C" unsigned long long korva_bench_now_ns(void);

// ns and ref_ns hold one time per round (rounds entries each; ref_ns may be
// null when there is nothing to compare with). goal: the ratio aimed at, as
// text (">=1.0"), or null.
extern "C" void korva_bench_row(const char *name, unsigned long long *ns, const char *ref,
				unsigned long long *ref_ns, int rounds, const char *goal);

// References from the host's libraries (tools/bench/reference_host.cpp).
extern "C" int korva_ref_snprintf(int which, char *out, unsigned long size, int i);
extern "C" unsigned long korva_ref_crc32(const void *p, unsigned long n);
// The textbook byte-at-a-time CRC (one 256-entry table) of the same
// polynomial and bit order, and a plain loop over 16-bit words for the
// Internet checksum.
enum {
	KORVA_REF_CRC32_BE,
	KORVA_REF_CRC32C,
	KORVA_REF_CRC16,
	KORVA_REF_CRC_CCITT,
	KORVA_REF_CRC_CCITT_FALSE,
	KORVA_REF_CRC_T10DIF,
};
extern "C" unsigned long korva_ref_byte_crc(int which, unsigned long crc, const void *p, unsigned long n);
extern "C" unsigned long korva_ref_csum(const void *p, unsigned long n);
// std::map insert, lookup (keys[(i * 7919) % n]) and erase of n keys:
// the three times in ns[0..2].
extern "C" void korva_ref_map(unsigned long n, const unsigned long *keys, unsigned long long ns[3]);
