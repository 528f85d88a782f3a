// Bug and warning reports: the walks over a bug table and the report for one
// entry. Tables are read without locks: a trap may come from any context.
#include <korva/bug.h>
#include <korva/printk.h>

bug_entry *bug_table_find(bug_entry *start, bug_entry *stop, unsigned long bugaddr)
{
	for (bug_entry *bug = start; bug < stop; bug++)
		if (bug_addr(bug) == bugaddr)
			return bug;
	return nullptr;
}

void bug_table_clear_once(bug_entry *start, bug_entry *stop)
{
	for (bug_entry *bug = start; bug < stop; bug++)
		bug->flags &= ~BUGFLAG_DONE;
}

bug_trap_type report_bug_entry(bug_entry *bug, unsigned long bugaddr, pt_regs *regs)
{
	const char *file = bug->file_disp ? reinterpret_cast<const char *>(bug) + bug->file_disp
					  : nullptr;
	unsigned line = bug->line;
	bool warning = bug->flags & BUGFLAG_WARNING;

	if (bug->flags & BUGFLAG_ONCE) {
		// A plain store: two processors warning at once may both print.
		if (bug->flags & BUGFLAG_DONE)
			return BUG_TRAP_TYPE_WARN;
		bug->flags |= BUGFLAG_DONE;
	}

	if (warning) {
		__warn(file, static_cast<int>(line), reinterpret_cast<void *>(bugaddr),
		       BUG_GET_TAINT(bug), regs, nullptr);
		return BUG_TRAP_TYPE_WARN;
	}

	printk(KERN_DEFAULT CUT_HERE);
	if (file)
		pr_crit("kernel BUG at %s:%u!\n", file, line);
	else
		pr_crit("Kernel BUG at %pB [verbose debug info unavailable]\n",
			reinterpret_cast<void *>(bugaddr));
	return BUG_TRAP_TYPE_BUG;
}
