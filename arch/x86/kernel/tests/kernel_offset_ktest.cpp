// The panic line about the image's placement and the early random source.
#include <korva/ktest.h>
#include <korva/notifier.h>

#include "../../../../lib/tests/log_capture.h"

int dump_kernel_offset(notifier_block *, unsigned long, void *);
unsigned long kaslr_get_random_long(const char *purpose);

namespace {
log_capture cap;
}

KTEST(kernel_offset, not_randomised_says_disabled)
{
	cap.start();
	KEXPECT_EQ(dump_kernel_offset(nullptr, 0, nullptr), 0);
	cap.stop();
	KEXPECT_TRUE(cap.has("Kernel Offset: disabled\n"));
}

KTEST(kernel_offset, random_values_differ)
{
	unsigned long a = kaslr_get_random_long("Test");
	unsigned long b = kaslr_get_random_long("Test");
	KEXPECT_NE(a, b);
}
