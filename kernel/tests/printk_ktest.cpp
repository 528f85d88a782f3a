// printk in the running kernel: the console level filter, contexts that may
// not print, the side buffers, the taint string, and forced warnings and
// panics for the whole-system tests.
#include <korva/bug.h>
#include <korva/init.h>
#include <korva/irqflags.h>
#include <korva/ktest.h>
#include <korva/panic.h>
#include <korva/preempt.h>
#include <korva/printk.h>
#include <korva/string.h>

#include "../../lib/tests/log_capture.h"
#include "../printk/internal.h"

namespace {
log_capture cap;
}

KTEST(printk, only_levels_below_the_console_level_print)
{
	int saved = console_loglevel;
	static const struct {
		int console_level;
		bool ignore;
		bool err_shown, warn_shown;
	} cases[] = {
		{4, false, true, false},
		{5, false, true, true},
		{3, false, false, false},
		{1, true, true, true},
	};
	for (const auto &c : cases) {
		console_loglevel = c.console_level;
		ignore_loglevel = c.ignore;
		cap.start();
		pr_err("filter-err\n");
		pr_warn("filter-warn\n");
		cap.stop();
		KEXPECT_EQ(cap.has("filter-err"), c.err_shown);
		KEXPECT_EQ(cap.has("filter-warn"), c.warn_shown);
	}
	ignore_loglevel = false;
	console_loglevel = saved;
}

KTEST(printk, a_hard_interrupt_stores_but_leaves_printing_to_the_next_printer)
{
	cap.start();
	__preempt_count_add(HARDIRQ_OFFSET);
	pr_err("from-hardirq\n");
	__preempt_count_sub(HARDIRQ_OFFSET);
	bool early = cap.has("from-hardirq");
	pr_err("from-task\n");
	cap.stop();
	KEXPECT_FALSE(early);
	KEXPECT_TRUE(cap.has("from-hardirq\n"));
	KEXPECT_TRUE(cap.has("from-task\n"));
}

KTEST(printk, safe_and_nmi_contexts_go_through_their_buffers)
{
	cap.start();
	unsigned long flags;
	local_irq_save(flags);
	__printk_safe_enter();
	pr_err("in-safe-context\n");
	__printk_safe_exit();
	printk_nmi_enter();
	pr_err("in-nmi-a\n" KERN_ERR "in-nmi-b");
	printk_nmi_exit();
	local_irq_restore(flags);
	bool early = cap.has("in-safe-context") || cap.has("in-nmi-a");
	pr_err("after-contexts\n");
	cap.stop();
	KEXPECT_FALSE(early);
	KEXPECT_TRUE(cap.has("in-safe-context\n"));
	// Each line of the buffer becomes its own record; the unterminated
	// last line is closed.
	KEXPECT_TRUE(cap.has("in-nmi-a\n"));
	KEXPECT_TRUE(cap.has("in-nmi-b\n"));
}

KTEST(printk, taint_string)
{
	unsigned long saved = tainted_mask;
	tainted_mask = 0;
	KEXPECT_STREQ(print_tainted(), "Not tainted");
	add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
	add_taint(TAINT_OOT_MODULE, LOCKDEP_STILL_OK);
	KEXPECT_STREQ(print_tainted(), "Tainted: G        W  O     ");
	KEXPECT_EQ(strlen(print_tainted()), 27u);
	KEXPECT_EQ(test_taint(TAINT_WARN), 1);
	KEXPECT_EQ(test_taint(TAINT_DIE), 0);
	tainted_mask = 0x1;
	KEXPECT_STREQ(print_tainted(), "Tainted: P                 ");
	tainted_mask = saved;
}

KTEST(printk, continuation_lines_reach_the_console_whole)
{
	cap.start();
	pr_err("cont-a ");
	pr_cont("cont-b ");
	pr_cont("cont-c\n");
	cap.stop();
	KEXPECT_TRUE(cap.has("cont-a cont-b cont-c\n"));
}

// "ktest_warn" and "ktest_panic" make the test image warn or panic at the end
// of start-up, for the whole-system tests of the reports.
static bool force_warn, force_panic;
static int __init ktest_warn_setup(char *)
{
	force_warn = true;
	return 0;
}
early_param("ktest_warn", ktest_warn_setup);
static int __init ktest_panic_setup(char *)
{
	force_panic = true;
	return 0;
}
early_param("ktest_panic", ktest_panic_setup);

static int __init ktest_forced_reports(void)
{
	if (force_warn)
		WARN(1, "ktest forced warning %d\n", 7);
	if (force_panic)
		panic("ktest forced panic");
	return 0;
}
late_initcall(ktest_forced_reports);
