// Calls per second of snprintf for a few typical formats. Each format runs
// for about a fifth of a second (or the milliseconds given as argument).
#include <korva/kstrtox.h>
#include <korva/printk.h>
#include <korva/sprintf.h>

extern "C" unsigned long long korva_bench_now_ns(void);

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
	unsigned long long ms = 200;
	if (argc > 1)
		kstrtoull(argv[1], 10, &ms);
	initialize_ptr_random();

	printk("%-20s %14s\n", "format", "calls/s");
	for (const bench_case &c : cases) {
		unsigned long long start = korva_bench_now_ns(), now, calls = 0;
		const unsigned long long budget = ms * 1000000ull;
		do {
			for (int i = 0; i < 1000; i++)
				sink = c.run(static_cast<int>(calls + i));
			calls += 1000;
			now = korva_bench_now_ns();
		} while (now - start < budget);
		printk("%-20s %14llu\n", c.name, calls * 1000000000ull / (now - start));
	}
	return 0;
}
