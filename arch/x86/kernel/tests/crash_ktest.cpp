// Deliberate faults for the whole-system tests, chosen on the test image's
// command line with "entry_crash=": "warn" (continues), "bug" (an oops) or
// "overflow" (a kernel stack that runs into its guard page).
#include "test_mapping.h"
#include <asm/traps.h>
#include <korva/bug.h>
#include <korva/init.h>
#include <korva/ktest.h>
#include <korva/printk.h>
#include <korva/sched.h>
#include <korva/string.h>

namespace {
char crash_kind[16];

// The stack for the overflow: four pages mapped above one left unmapped,
// away from the direct map so nothing maps the guard page on demand.
constexpr unsigned long GUARD_VA = 0xffffea8000000000ul;
alignas(4096) u8 overflow_stack[4][4096];

noinline int recurse(int depth)
{
	volatile char pad[256];
	pad[0] = static_cast<char>(depth);
	// Never true: only the guard page ends the descent.
	if (pad[0] == 1 && depth < 0)
		return 0;
	return recurse(depth + 1) + pad[0];
}

noinline void overflow_now()
{
	for (int i = 0; i < 4; i++)
		test_mapping::map(GUARD_VA + 4096 * (i + 1), overflow_stack[i], test_mapping::RW);
	unsigned long base = GUARD_VA + 4096;
	current->stack = reinterpret_cast<void *>(base);
	asm volatile("movq %0, %%rsp\n\tcall *%1" ::"r"(base + 4 * 4096), "r"(recurse), "D"(0)
		     : "memory");
}

int crash_setup(char *str)
{
	strlcpy(crash_kind, str, sizeof(crash_kind));
	return 1;
}
__setup("entry_crash=", crash_setup);

bool warn_continued;

int crash_run(void)
{
	if (!strcmp(crash_kind, "warn")) {
		WARN(1, "entry_crash: deliberate warning\n");
		warn_continued = true;
		pr_info("entry_crash: continued after the warning\n");
	} else if (!strcmp(crash_kind, "bug")) {
		BUG();
	} else if (!strcmp(crash_kind, "overflow")) {
		overflow_now();
	}
	return 0;
}
late_initcall(crash_run);
} // namespace

// Runs after the initcalls: a warning raised there let start-up go on.
KTEST(entry_crash, warning_continued)
{
	if (strcmp(crash_kind, "warn"))
		KTEST_SKIP("no warning was asked for");
	KEXPECT_TRUE(warn_continued);
}
