// Warning traps in the running kernel: the report is printed, execution
// continues after the trap, once-warnings fire once.
#include <korva/bug.h>
#include <korva/init.h>
#include <korva/ktest.h>
#include <korva/sections.h>
#include <korva/string.h>

#include "log_capture.h"

extern unsigned long tainted_mask;

namespace {
log_capture cap;

noinline int warn_once_site(int v)
{
	WARN_ON_ONCE(v > 0);
	return v + 1;
}
} // namespace

KTEST(bugtrap, warn_reports_and_continues)
{
	tainted_mask = 0;
	volatile int reached = 0;
	cap.start();
	bool fired = WARN(reached == 0, "ktest warning %d\n", 42);
	reached = 1;
	cap.stop();

	KEXPECT_TRUE(fired);
	KEXPECT_EQ(reached, 1);
	KEXPECT_TRUE(cap.has("------------[ cut here ]------------\n"));
	KEXPECT_TRUE(cap.has("ktest warning 42\n"));
	KEXPECT_TRUE(cap.has("WARNING: CPU: 0 PID: "));
	KEXPECT_TRUE(cap.has("bug_ktest.cpp:"));
	KEXPECT_TRUE(cap.has("RIP: 0010:"));
	KEXPECT_TRUE(cap.has("---[ end trace "));
	KEXPECT_EQ(tainted_mask, 1ul << TAINT_WARN);
}

KTEST(bugtrap, warn_on_prints_banner_and_false_is_silent)
{
	cap.start();
	bool quiet = WARN_ON(false);
	bool loud = WARN_ON(true);
	cap.stop();
	KEXPECT_FALSE(quiet);
	KEXPECT_TRUE(loud);
	KEXPECT_EQ(cap.count("------------[ cut here ]------------"), 1ul);
	KEXPECT_EQ(cap.count("WARNING: CPU: 0 PID: "), 1ul);
}

KTEST(bugtrap, once_warnings_fire_once_until_cleared)
{
	cap.start();
	for (int i = 0; i < 3; i++) {
		WARN_ONCE(true, "once with message\n");
		warn_once_site(1);
	}
	cap.stop();
	KEXPECT_EQ(cap.count("once with message"), 1ul);
	KEXPECT_EQ(cap.count("WARNING: CPU"), 2ul);

	generic_bug_clear_once();
	cap.start();
	warn_once_site(1);
	warn_once_site(1);
	cap.stop();
	KEXPECT_EQ(cap.count("WARNING: CPU"), 1ul);
}

// Trap instructions that no site recorded: valid trap addresses, but with no
// entry the handler must treat them as ordinary invalid opcodes.
asm(".pushsection .text\n"
    ".globl ktest_bare_ud2, ktest_bare_ud0\n"
    "ktest_bare_ud2:\tud2\n"
    "ktest_bare_ud0:\t.byte 0x0f, 0xff\n"
    ".popsection");
extern "C" char ktest_bare_ud2[], ktest_bare_ud0[];

KTEST(bugtrap, report_bug_rejects_non_sites)
{
	const unsigned long ud2 = reinterpret_cast<unsigned long>(ktest_bare_ud2);
	const unsigned long ud0 = reinterpret_cast<unsigned long>(ktest_bare_ud0);
	KEXPECT_EQ(is_valid_bugaddr(ud2), 1);
	KEXPECT_EQ(is_valid_bugaddr(ud0), 1);
	KEXPECT_EQ(find_bug(ud2), nullptr);
	KEXPECT_EQ(report_bug(ud2, nullptr), BUG_TRAP_TYPE_NONE);
	KEXPECT_EQ(report_bug(ud0, nullptr), BUG_TRAP_TYPE_NONE);

	// Not a trap instruction, and a user address.
	KEXPECT_EQ(report_bug(reinterpret_cast<unsigned long>(&warn_once_site), nullptr),
		   BUG_TRAP_TYPE_NONE);
	KEXPECT_EQ(report_bug(0x1000, nullptr), BUG_TRAP_TYPE_NONE);
	KEXPECT_EQ(is_valid_bugaddr(0x1000), 0);
}

// Once-warnings store their done bit in the table at trap time, so it must
// stay writable when the read-only data is protected.
extern "C" bug_entry __start___bug_table[], __stop___bug_table[];

KTEST(bugtrap, table_lies_in_writable_data)
{
	const unsigned long start = reinterpret_cast<unsigned long>(__start___bug_table);
	const unsigned long stop = reinterpret_cast<unsigned long>(__stop___bug_table);
	KASSERT_TRUE(start < stop);
	KEXPECT_FALSE(is_kernel_rodata(start));
	KEXPECT_GE(start, reinterpret_cast<unsigned long>(_sdata));
	KEXPECT_LE(stop, reinterpret_cast<unsigned long>(_edata));
}

// "ktest_bug" makes the test image hit a bug site during start-up, for the
// whole-system test of the bug report.
static int __init ktest_bug_setup(char *)
{
	BUG();
}
early_param("ktest_bug", ktest_bug_setup);
