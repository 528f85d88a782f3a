// Bug-table lookup and the once-flags on tables built in memory.
#include <korva/bug.h>
#include <korva/ktest.h>

#include "log_capture.h"

namespace {
char sites[64];
const char file_name[] = "drivers/thing.c";
// Static, like the image's table, so that displacements fit 32 bits.
bug_entry table[4];

void set_entry(bug_entry *b, unsigned site, u16 line, u16 flags, bool with_file = true)
{
	b->bug_addr_disp = static_cast<s32>(reinterpret_cast<long>(sites + site) -
					    reinterpret_cast<long>(b));
	b->file_disp = with_file ? static_cast<s32>(reinterpret_cast<long>(file_name) -
						    reinterpret_cast<long>(b))
				 : 0;
	b->line = line;
	b->flags = flags;
}
unsigned long at(unsigned off) { return reinterpret_cast<unsigned long>(sites + off); }
} // namespace

KTEST(bug_table, find_and_report)
{
	set_entry(&table[0], 4, 10, BUGFLAG_WARNING | BUGFLAG_TAINT(TAINT_WARN));
	set_entry(&table[1], 8, 20, BUGFLAG_WARNING | BUGFLAG_ONCE | BUGFLAG_TAINT(TAINT_WARN));
	set_entry(&table[2], 12, 30, 0);
	set_entry(&table[3], 16, 40, 0, false);

	KEXPECT_EQ(bug_table_find(table, table + 4, at(8)), &table[1]);
	KEXPECT_EQ(bug_table_find(table, table + 4, at(16)), &table[3]);
	KEXPECT_EQ(bug_table_find(table, table + 4, at(5)), nullptr);
	KEXPECT_EQ(bug_table_find(table, table, at(4)), nullptr);
	KEXPECT_EQ(BUG_GET_TAINT(&table[0]), TAINT_WARN);

	static log_capture cap;
	cap.start();
	KEXPECT_EQ(report_bug_entry(&table[0], at(4), nullptr), BUG_TRAP_TYPE_WARN);
	KEXPECT_EQ(report_bug_entry(&table[0], at(4), nullptr), BUG_TRAP_TYPE_WARN);
	KEXPECT_EQ(table[0].flags & BUGFLAG_DONE, 0); // only once-sites remember
	KEXPECT_EQ(cap.count(" at drivers/thing.c:10 "), 2u);
	KEXPECT_EQ(report_bug_entry(&table[2], at(12), nullptr), BUG_TRAP_TYPE_BUG);
	KEXPECT_TRUE(cap.has("kernel BUG at drivers/thing.c:30!\n"));
	KEXPECT_EQ(report_bug_entry(&table[3], at(16), nullptr), BUG_TRAP_TYPE_BUG);
	KEXPECT_TRUE(cap.has("Kernel BUG at "));
	cap.stop();
}

KTEST(bug_table, once_flag_set_and_cleared)
{
	set_entry(&table[0], 0, 1, BUGFLAG_WARNING | BUGFLAG_ONCE | BUGFLAG_TAINT(TAINT_WARN));
	set_entry(&table[1], 2, 2, BUGFLAG_WARNING | BUGFLAG_ONCE | BUGFLAG_TAINT(TAINT_WARN));
	set_entry(&table[2], 4, 3, BUGFLAG_WARNING | BUGFLAG_ONCE | BUGFLAG_DONE);

	static log_capture cap;
	cap.start();
	KEXPECT_EQ(report_bug_entry(&table[0], at(0), nullptr), BUG_TRAP_TYPE_WARN);
	KEXPECT_NE(table[0].flags & BUGFLAG_DONE, 0);
	KEXPECT_EQ(table[1].flags & BUGFLAG_DONE, 0);
	// Silent the second time, but still a warning to continue after.
	KEXPECT_EQ(report_bug_entry(&table[0], at(0), nullptr), BUG_TRAP_TYPE_WARN);
	cap.stop();
	KEXPECT_EQ(cap.count("WARNING: "), 1u);

	bug_table_clear_once(table, table + 2);
	KEXPECT_NE(table[2].flags & BUGFLAG_DONE, 0); // outside the range: untouched
	KEXPECT_EQ(table[0].flags, BUGFLAG_WARNING | BUGFLAG_ONCE | BUGFLAG_TAINT(TAINT_WARN));
}
