// "crashkernel=" in all its forms, against the machine sizes that pick
// between ranges, with the message each refusal prints.
#include "../../lib/tests/log_capture.h"
#include <korva/crash_core.h>
#include <korva/errno.h>
#include <korva/ktest.h>

namespace {

constexpr unsigned long long M = 1ull << 20, G = 1ull << 30;

enum class form { plain, high, low };

struct crash_case {
	const char *cmdline;
	form which;
	unsigned long long ram;
	int ret;
	unsigned long long size, base;
	const char *message; // printed by the parse, or null for none
};

const crash_case crash_cases[] = {
	{"crashkernel=256M@16M", form::plain, 4 * G, 0, 256 * M, 16 * M, nullptr},
	{"crashkernel=128M", form::plain, 4 * G, 0, 128 * M, 0, nullptr},
	{"crashkernel=1G@0x100000000", form::plain, 8 * G, 0, G, 4 * G, nullptr},
	// Ranges pick by the machine's memory: start inclusive, end exclusive.
	{"crashkernel=512M-2G:64M,2G-:128M", form::plain, 4 * G, 0, 128 * M, 0, nullptr},
	{"crashkernel=512M-2G:64M,2G-:128M", form::plain, G, 0, 64 * M, 0, nullptr},
	{"crashkernel=512M-2G:64M,2G-:128M", form::plain, 2 * G, 0, 128 * M, 0, nullptr},
	{"crashkernel=512M-2G:64M,2G-:128M", form::plain, 256 * M, 0, 0, 0, "crashkernel size resulted in zero bytes"},
	{"crashkernel=512M-2G:64M,2G-:128M@32M", form::plain, 4 * G, 0, 128 * M, 32 * M, nullptr},
	{"crashkernel=512M-2G:64M@32M", form::plain, G, 0, 64 * M, 32 * M, nullptr},
	{"crashkernel=2G-1G:64M", form::plain, 4 * G, -EINVAL, 0, 0, "crashkernel: end <= start"},
	{"crashkernel=512M:64M", form::plain, 4 * G, -EINVAL, 0, 0, "crashkernel: '-' expected"},
	{"crashkernel=x-2G:64M", form::plain, 4 * G, -EINVAL, 0, 0, "crashkernel: Memory value expected"},
	{"crashkernel=512M-x:64M", form::plain, 4 * G, -EINVAL, 0, 0, "crashkernel: Memory value expected"},
	{"crashkernel=512M-2G;64M:", form::plain, 4 * G, -EINVAL, 0, 0, "crashkernel: ':' expected"},
	{"crashkernel=512M-2G:x", form::plain, 4 * G, -EINVAL, 0, 0, "Memory value expected"},
	{"crashkernel=512M-:8G", form::plain, 4 * G, -EINVAL, 0, 0, "crashkernel: invalid size"},
	{"crashkernel=512M-:64M@", form::plain, 4 * G, -EINVAL, 0, 0, "Memory value expected after '@'"},
	{"crashkernel=x", form::plain, 4 * G, -EINVAL, 0, 0, "crashkernel: memory value expected"},
	{"crashkernel=64Mx", form::plain, 4 * G, -EINVAL, 0, 0, "crashkernel: unrecognized char: x"},
	// The last plain option counts; suffixed options belong to their parser.
	{"crashkernel=64M crashkernel=128M", form::plain, 4 * G, 0, 128 * M, 0, nullptr},
	{"crashkernel=64M crashkernel=256M,high", form::plain, 4 * G, 0, 64 * M, 0, nullptr},
	{"crashkernel=256M,high", form::plain, 4 * G, -EINVAL, 0, 0, nullptr},
	{"crashkernel=256M,high", form::high, 4 * G, 0, 256 * M, 0, nullptr},
	{"crashkernel=256M,high crashkernel=72M,low", form::low, 4 * G, 0, 72 * M, 0, nullptr},
	{"crashkernel=0,low", form::low, 4 * G, 0, 0, 0, nullptr},
	{"crashkernel=128M", form::high, 4 * G, -EINVAL, 0, 0, nullptr},
	{"crashkernel=,high", form::high, 4 * G, -EINVAL, 0, 0, "crashkernel: memory value expected"},
	{"crashkernel=256M@1G,high", form::high, 4 * G, -EINVAL, 0, 0, "crashkernel: unrecognized char: @"},
	{"quiet", form::plain, 4 * G, -EINVAL, 0, 0, nullptr},
};

} // namespace

KTEST(crash_core, parse_forms)
{
	static log_capture cap;
	for (const crash_case &c : crash_cases) {
		KTEST_INFO("%s (ram %llu MiB)\n", c.cmdline, c.ram >> 20);
		unsigned long long size = 1, base = 1;
		cap.start();
		int ret = c.which == form::plain  ? parse_crashkernel(c.cmdline, c.ram, &size, &base)
			  : c.which == form::high ? parse_crashkernel_high(c.cmdline, c.ram, &size, &base)
						  : parse_crashkernel_low(c.cmdline, c.ram, &size, &base);
		cap.stop();
		KEXPECT_EQ(ret, c.ret);
		if (!c.ret) {
			KEXPECT_EQ(size, c.size);
			KEXPECT_EQ(base, c.base);
		}
		if (c.message)
			KEXPECT_TRUE(cap.has(c.message));
		else
			KEXPECT_FALSE(cap.has("crashkernel") || cap.has("Memory value"));
	}
}
