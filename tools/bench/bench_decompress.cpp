// The image decoders against the reference libraries: a fixed 64 MiB input
// is compressed once with each format's real tool, then decoded from memory
// into memory by the project's decoder and by the library, in alternating
// rounds (the first argument sets how many, default 3; a second one picks
// the formats whose name contains it). The gzip and xz decoders
// call zlib and liblzma themselves, and lzo and lz4 call liblzo2 and liblz4:
// their rows say so; bzip2 and lzma are the project's own decoders.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include <bzlib.h>
#include <lz4.h>
#include <lzma.h>
#include <lzo/lzo1x.h>
#include <zlib.h>

#include "bench.h"

// The kernel's loff_t differs from the C library's; nothing here uses it.
#define loff_t korva_loff_t
#include <korva/decompress/bunzip2.h>
#include <korva/decompress/inflate.h>
#include <korva/decompress/unlz4.h>
#include <korva/decompress/unlzma.h>
#include <korva/decompress/unlzo.h>
#include <korva/decompress/unxz.h>
#undef loff_t

namespace {
constexpr size_t INPUT_SIZE = 64ul << 20;

std::vector<unsigned char> make_input()
{
	static const char *const words[] = {"korva", "kernel", "image", "cpio", "archive", "block",
					    "window", "match", "literal", "stream", "decoder", "boot"};
	std::vector<unsigned char> v;
	v.reserve(INPUT_SIZE);
	unsigned long x = 88172645463325252ul;
	auto next = [&x] {
		x ^= x << 13;
		x ^= x >> 7;
		x ^= x << 17;
		return x;
	};
	while (v.size() < INPUT_SIZE) {
		unsigned long r = next();
		if (r % 16 == 0) { // some noise, as in real images
			for (int i = 0; i < 64 && v.size() < INPUT_SIZE; i++)
				v.push_back(static_cast<unsigned char>(next()));
			continue;
		}
		const char *w = words[r % 12];
		for (const char *p = w; *p && v.size() < INPUT_SIZE; p++)
			v.push_back(*p);
		if (v.size() < INPUT_SIZE)
			v.push_back(r % 7 ? ' ' : '\n');
	}
	return v;
}

std::vector<unsigned char> read_file(const std::string &path)
{
	std::vector<unsigned char> v;
	FILE *f = fopen(path.c_str(), "rb");
	if (!f)
		return v;
	unsigned char buf[1 << 16];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
		v.insert(v.end(), buf, buf + n);
	fclose(f);
	return v;
}

void report_error(const char *text) { fprintf(stderr, "decoder error: %s\n", text); }

// The references: the library's own one-shot decoder of the same stream.
// Each returns 0 when the whole output came out.
int ref_zlib(const std::vector<unsigned char> &in, std::vector<unsigned char> &out)
{
	z_stream z{};
	if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
		return -1;
	z.next_in = const_cast<unsigned char *>(in.data());
	z.avail_in = static_cast<uInt>(in.size());
	z.next_out = out.data();
	z.avail_out = static_cast<uInt>(out.size());
	int rc = inflate(&z, Z_FINISH);
	inflateEnd(&z);
	return rc == Z_STREAM_END ? 0 : -1;
}

int ref_bz2(const std::vector<unsigned char> &in, std::vector<unsigned char> &out)
{
	unsigned int n = static_cast<unsigned int>(out.size());
	return BZ2_bzBuffToBuffDecompress(reinterpret_cast<char *>(out.data()), &n,
					  const_cast<char *>(reinterpret_cast<const char *>(in.data())),
					  static_cast<unsigned int>(in.size()), 0, 0) == BZ_OK ? 0 : -1;
}

int ref_lzma(const std::vector<unsigned char> &in, std::vector<unsigned char> &out, bool alone)
{
	lzma_stream z = LZMA_STREAM_INIT;
	lzma_ret r = alone ? lzma_alone_decoder(&z, UINT64_MAX) : lzma_stream_decoder(&z, UINT64_MAX, 0);
	if (r != LZMA_OK)
		return -1;
	z.next_in = in.data();
	z.avail_in = in.size();
	z.next_out = out.data();
	z.avail_out = out.size();
	r = lzma_code(&z, LZMA_FINISH);
	lzma_end(&z);
	return r == LZMA_STREAM_END ? 0 : -1;
}

u32 be32(const unsigned char *p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }
u32 le32(const unsigned char *p) { return u32(p[3]) << 24 | u32(p[2]) << 16 | u32(p[1]) << 8 | p[0]; }

// lzop's container read the plain way, each block through liblzo2's own
// decoder (no checksums verified, as the kernel's decoder skips them too).
int ref_lzo(const std::vector<unsigned char> &in, std::vector<unsigned char> &out)
{
	static const unsigned char magic[9] = {0x89, 'L', 'Z', 'O', 0, '\r', '\n', 0x1a, '\n'};
	const unsigned char *p = in.data(), *end = p + in.size();
	if (in.size() < 9 + 16 || memcmp(p, magic, 9))
		return -1;
	p += 9;
	unsigned version = p[0] << 8 | p[1];
	p += 4; // version, library version
	if (version >= 0x0940)
		p += 2; // version needed
	p += 1; // method
	if (version >= 0x0940)
		p += 1; // level
	u32 flags = be32(p);
	p += 4;
	if (flags & 0x800)
		p += 4; // filter
	p += 8; // mode, mtime
	if (version >= 0x0940)
		p += 4;
	p += 1 + p[0]; // name
	p += 4;	       // header checksum
	if (flags & 0x40)
		p += 4 + be32(p) + 4; // extra field
	unsigned char *o = out.data();
	for (;;) {
		if (p + 4 > end)
			return -1;
		u32 dst = be32(p);
		p += 4;
		if (!dst)
			break;
		u32 src = be32(p);
		p += 4;
		p += (flags & 0x1 ? 4 : 0) + (flags & 0x100 ? 4 : 0);
		if (src < dst)
			p += (flags & 0x2 ? 4 : 0) + (flags & 0x200 ? 4 : 0);
		if (p + src > end || o + dst > out.data() + out.size())
			return -1;
		if (src == dst) {
			memcpy(o, p, dst);
		} else {
			lzo_uint n = dst;
			if (lzo1x_decompress_safe(p, src, o, &n, nullptr) != LZO_E_OK || n != dst)
				return -1;
		}
		p += src;
		o += dst;
	}
	return 0;
}

// lz4's legacy frame: a magic word, then blocks of up to 8 MiB, each its
// compressed length and the data, through liblz4's own decoder.
int ref_lz4(const std::vector<unsigned char> &in, std::vector<unsigned char> &out)
{
	const unsigned char *p = in.data(), *end = p + in.size();
	if (in.size() < 4 || le32(p) != 0x184c2102)
		return -1;
	p += 4;
	unsigned char *o = out.data(), *oend = out.data() + out.size();
	while (p + 4 <= end) {
		u32 n = le32(p);
		if (n == 0x184c2102) { // a concatenated stream
			p += 4;
			continue;
		}
		p += 4;
		if (p + n > end)
			return -1;
		int got = LZ4_decompress_safe(reinterpret_cast<const char *>(p), reinterpret_cast<char *>(o),
					      static_cast<int>(n), static_cast<int>(oend - o < (8l << 20) ? oend - o : (8l << 20)));
		if (got < 0)
			return -1;
		p += n;
		o += got;
	}
	return 0;
}

struct format {
	const char *name;
	const char *command; // %s: input file; writes the compressed form to stdout
	decompress_fn fn;
	const char *ref; // the library the row compares with, or what the decoder calls
	int (*ref_fn)(const std::vector<unsigned char> &, std::vector<unsigned char> &);
	const char *goal;
};

const format formats[] = {
	{"gunzip (calls zlib)", "gzip -6 -n -c %s", gunzip, "zlib inflate", ref_zlib, nullptr},
	{"bunzip2", "bzip2 -9 -c %s", bunzip2, "libbz2", ref_bz2, ">=1.0"},
	{"unlzma", "xz --format=lzma -1 -c %s", unlzma, "liblzma lzma_alone",
	 [](const std::vector<unsigned char> &i, std::vector<unsigned char> &o) { return ref_lzma(i, o, true); },
	 ">=1.0"},
	{"unxz (calls liblzma)", "xz -6 -T0 --check=crc32 -c %s", unxz, "liblzma stream",
	 [](const std::vector<unsigned char> &i, std::vector<unsigned char> &o) { return ref_lzma(i, o, false); },
	 nullptr},
	{"unlzo (calls liblzo2)", "lzop -c %s", unlzo, "liblzo2 lzo1x blocks", ref_lzo, nullptr},
	{"unlz4 (calls liblz4)", "lz4 -l -c %s", unlz4, "liblz4 blocks", ref_lz4, nullptr},
};
} // namespace

int main(int argc, char **argv)
{
	int rounds = argc > 1 ? atoi(argv[1]) : 3;
	if (rounds < 1 || rounds > 64)
		rounds = 3;
	std::vector<unsigned char> input = make_input();
	char dir[] = "/tmp/bench_decompress.XXXXXX";
	if (!mkdtemp(dir)) {
		perror("mkdtemp");
		return 1;
	}
	std::string raw = std::string(dir) + "/input";
	FILE *f = fopen(raw.c_str(), "wb");
	if (!f || fwrite(input.data(), 1, input.size(), f) != input.size()) {
		perror(raw.c_str());
		return 1;
	}
	fclose(f);

	// Room beyond the input: a damaged stream must not write past the end.
	std::vector<unsigned char> out(INPUT_SIZE + (16 << 20));
	int failures = 0;
	const char *only = argc > 2 ? argv[2] : nullptr; // a format name to run alone
	for (const format &fmt : formats) {
		if (only && !strstr(fmt.name, only))
			continue;
		std::string packed = std::string(dir) + "/packed";
		char cmd[512];
		snprintf(cmd, sizeof(cmd), fmt.command, raw.c_str());
		std::string shell = std::string(cmd) + " > " + packed;
		if (system(shell.c_str()) != 0) {
			fprintf(stderr, "%s: '%s' failed\n", fmt.name, cmd);
			failures++;
			continue;
		}
		std::vector<unsigned char> comp = read_file(packed);
		unlink(packed.c_str());

		std::vector<unsigned long long> ours(rounds), ref(rounds);
		bool ok = true;
		for (int round = 0; round < rounds && ok; round++) {
			s64 pos = 0;
			unsigned long long t0 = korva_bench_now_ns();
			int rc = fmt.fn(comp.data(), comp.size(), nullptr, nullptr, out.data(), &pos, report_error);
			ours[round] = korva_bench_now_ns() - t0;
			if (rc || memcmp(out.data(), input.data(), input.size())) {
				fprintf(stderr, "%s: decoding failed (%d)\n", fmt.name, rc);
				ok = false;
				break;
			}
			if (!fmt.ref_fn)
				continue;
			t0 = korva_bench_now_ns();
			rc = fmt.ref_fn(comp, out);
			ref[round] = korva_bench_now_ns() - t0;
			if (rc || memcmp(out.data(), input.data(), input.size())) {
				fprintf(stderr, "%s: the reference failed (%d)\n", fmt.name, rc);
				ok = false;
			}
		}
		if (!ok) {
			failures++;
			continue;
		}
		char name[64];
		snprintf(name, sizeof(name), "%s 64 MiB", fmt.name);
		korva_bench_row(name, ours.data(), fmt.ref ? fmt.ref : "-", fmt.ref_fn ? ref.data() : nullptr,
				rounds, fmt.goal);
	}
	unlink(raw.c_str());
	rmdir(dir);
	return failures ? 1 : 0;
}
