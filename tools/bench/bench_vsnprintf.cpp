// snprintf for a few typical formats against the C library's snprintf.
// The argument sets the calls per round (default 20000).
#include <korva/kstrtox.h>
#include <korva/printk.h>
#include <korva/sprintf.h>

#include "bench.h"

namespace {
char out[256];
volatile int sink;

struct bench_case {
	const char *name;
	int (*run)(int i);
};

const unsigned char mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
const unsigned char ip6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1};

const bench_case cases[] = {
	{"literal", [](int) { return snprintf(out, sizeof(out), "a plain log line of text\n"); }},
	{"%d", [](int i) { return snprintf(out, sizeof(out), "%d", i); }},
	{"%llu (20 digits)",
	 [](int i) { return snprintf(out, sizeof(out), "%llu", 18446744073709551615ull - i); }},
	{"%08x %s", [](int i) { return snprintf(out, sizeof(out), "%08x %s", i, "name"); }},
	{"log line", [](int i) {
		 return snprintf(out, sizeof(out), "[%5lu.%06lu] cpu%d: %s: %-10s %#lx\n",
				 static_cast<unsigned long>(i) / 1000, static_cast<unsigned long>(i) % 1000000,
				 i & 7, "driver", "probe", static_cast<unsigned long>(i) << 12);
	 }},
	{"%px", [](int i) {
		 return snprintf(out, sizeof(out), "%px", reinterpret_cast<void *>(0xffff888000000000ul + i));
	 }},
	{"%p (hashed)", [](int i) {
		 return snprintf(out, sizeof(out), "%p", reinterpret_cast<void *>(0xffff888000000000ul + i));
	 }},
	{"%pM", [](int) { return snprintf(out, sizeof(out), "%pM", mac); }},
	{"%pI6c", [](int) { return snprintf(out, sizeof(out), "%pI6c", ip6); }},
};
} // namespace

int main(int argc, char **argv)
{
	unsigned long long calls = 20000;
	if (argc > 1)
		kstrtoull(argv[1], 10, &calls);
	initialize_ptr_random();

	// The project's snprintf against the C library's on the nearest format
	// it has, the same number of calls each, in alternating rounds.
	constexpr int ROUNDS = 7;
	int which = 0;
	for (const bench_case &c : cases) {
		unsigned long long ours[ROUNDS], ref[ROUNDS];
		for (int r = 0; r < ROUNDS; r++) {
			unsigned long long t = korva_bench_now_ns();
			for (unsigned long long i = 0; i < calls; i++)
				sink = c.run(static_cast<int>(i));
			ours[r] = korva_bench_now_ns() - t;
			t = korva_bench_now_ns();
			for (unsigned long long i = 0; i < calls; i++)
				sink = korva_ref_snprintf(which, out, sizeof(out), static_cast<int>(i));
			ref[r] = korva_bench_now_ns() - t;
		}
		char name[48];
		snprintf(name, sizeof(name), "vsnprintf %s", c.name);
		korva_bench_row(name, ours, "C library snprintf", ref, ROUNDS, nullptr);
		which++;
	}
	return 0;
}
