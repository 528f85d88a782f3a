// The image's bug table. Modules and their tables do not exist yet, so the
// built-in table is the only one searched.
#include <korva/bug.h>

extern "C" bug_entry __start___bug_table[], __stop___bug_table[];

bug_entry *find_bug(unsigned long bugaddr)
{
	return bug_table_find(__start___bug_table, __stop___bug_table, bugaddr);
}

bug_trap_type report_bug(unsigned long bugaddr, pt_regs *regs)
{
	if (!is_valid_bugaddr(bugaddr))
		return BUG_TRAP_TYPE_NONE;
	bug_entry *bug = find_bug(bugaddr);
	if (!bug)
		return BUG_TRAP_TYPE_NONE;
	return report_bug_entry(bug, bugaddr, regs);
}

void generic_bug_clear_once(void)
{
	bug_table_clear_once(__start___bug_table, __stop___bug_table);
}
