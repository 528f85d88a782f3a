// printk in the running kernel: the console level filter, contexts that may
// not print, the side buffers, the taint string, and forced warnings and
// panics for the whole-system tests.
#include <korva/bug.h>
#include <korva/completion.h>
#include <korva/kthread.h>
#include <korva/user_ptr.h>
#include <korva/init.h>
#include <korva/irqflags.h>
#include <korva/ktest.h>
#include <korva/panic.h>
#include <korva/preempt.h>
#include <korva/printk.h>
#include <korva/string.h>
#include <korva/timer.h>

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

// Waits up to a second for the deferred work to print text.
static bool printed_soon(const char *text)
{
	for (int i = 0; i < 1000 && !cap.has(text); i++)
		msleep(1);
	return cap.has(text);
}

KTEST(printk, a_hard_interrupt_stores_but_leaves_printing_to_the_next_printer)
{
	cap.start();
	unsigned long flags;
	// Interrupts stay off so the deferred work cannot print it meanwhile.
	local_irq_save(flags);
	__preempt_count_add(HARDIRQ_OFFSET);
	pr_err("from-hardirq\n");
	__preempt_count_sub(HARDIRQ_OFFSET);
	bool early = cap.has("from-hardirq");
	local_irq_restore(flags);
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
	bool early = cap.has("in-safe-context") || cap.has("in-nmi-a");
	local_irq_restore(flags);
	// The buffers' interrupt work moves them into the log and the lazy
	// work prints them, with no other printk to carry them.
	KEXPECT_TRUE(printed_soon("in-safe-context\n"));
	// Each line of the buffer becomes its own record; the unterminated
	// last line is closed.
	KEXPECT_TRUE(printed_soon("in-nmi-a\n"));
	KEXPECT_TRUE(printed_soon("in-nmi-b\n"));
	cap.stop();
	KEXPECT_FALSE(early);
}

KTEST(printk, output_deferred_by_an_atomic_context_is_printed_by_the_tick)
{
	cap.start();
	preempt_disable();
	pr_err("from-atomic\n");
	bool early = cap.has("from-atomic");
	preempt_enable();
	KEXPECT_FALSE(early);
	KEXPECT_TRUE(printed_soon("from-atomic\n"));
	cap.stop();
}

int do_syslog(int type, user_ptr<char> buf, int len, int source);

namespace {
struct syslog_reader {
	completion done;
	char buf[1024];
	int ret;
};
int syslog_reader_fn(void *p)
{
	auto *r = static_cast<syslog_reader *>(p);
	r->ret = do_syslog(2, user_ptr<char>::from_addr(reinterpret_cast<unsigned long>(r->buf)),
			   static_cast<int>(sizeof(r->buf)) - 1, 0);
	complete(&r->done);
	return 0;
}
} // namespace

KTEST(printk, syslog_read_of_an_empty_log_sleeps_until_a_record_comes)
{
	static syslog_reader r;
	init_completion(&r.done);
	r.ret = 0;
	{
		logbuf_guard g;
		syslog_seq = log_next_seq;
		syslog_idx = log_next_idx;
		syslog_partial = 0;
	}
	KASSERT_FALSE(IS_ERR(kthread_run(syslog_reader_fn, &r, "ktest_syslog")));
	msleep(20);
	KEXPECT_FALSE(completion_done(&r.done));
	pr_info("syslog-reader-wakes\n");
	KASSERT_NE(wait_for_completion_timeout(&r.done, HZ), 0ul);
	KASSERT_GT(r.ret, 0);
	r.buf[r.ret] = '\0';
	KEXPECT_TRUE(strstr(r.buf, "syslog-reader-wakes\n") != nullptr);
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
