// Throughput of the image decoders: a fixed 64 MiB input is compressed once
// with each format's real tool, then decoded from memory into memory.
// Prints MB/s of decoded output per format.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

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

struct format {
	const char *name;
	const char *command; // %s: input file; writes the compressed form to stdout
	decompress_fn fn;
};

const format formats[] = {
	{"gzip", "gzip -6 -n -c %s", gunzip},
	{"bzip2", "bzip2 -9 -c %s", bunzip2},
	{"lzma", "xz --format=lzma -1 -c %s", unlzma},
	{"xz", "xz -6 -T0 --check=crc32 -c %s", unxz},
	{"lzo", "lzop -c %s", unlzo},
	{"lz4", "lz4 -l -c %s", unlz4},
};
} // namespace

int main()
{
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
	printf("%-6s %12s %10s\n", "format", "compressed", "MB/s");
	for (const format &fmt : formats) {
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

		double best = 0;
		for (int round = 0; round < 3; round++) {
			s64 pos = 0;
			auto t0 = std::chrono::steady_clock::now();
			int rc = fmt.fn(comp.data(), comp.size(), nullptr, nullptr, out.data(), &pos, report_error);
			auto t1 = std::chrono::steady_clock::now();
			if (rc || memcmp(out.data(), input.data(), input.size())) {
				fprintf(stderr, "%s: decoding failed (%d)\n", fmt.name, rc);
				failures++;
				break;
			}
			double s = std::chrono::duration<double>(t1 - t0).count();
			double mbs = INPUT_SIZE / 1e6 / s;
			if (mbs > best)
				best = mbs;
		}
		printf("%-6s %12zu %10.1f\n", fmt.name, comp.size(), best);
		fflush(stdout);
	}
	unlink(raw.c_str());
	rmdir(dir);
	return failures ? 1 : 0;
}
