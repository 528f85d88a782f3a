// The initcall table: levels run in order, a level's sync entries after its
// plain ones, the root file-system entries at the end of level 5.
#include <korva/init.h>
#include <korva/kernel.h>
#include <korva/ktest.h>
#include <korva/string.h>

namespace {
char ran[16];
unsigned nr_ran;

int record(char tag)
{
	if (nr_ran < sizeof(ran) - 1)
		ran[nr_ran++] = tag;
	return 0;
}

int ic_early() { return record('e'); }
int ic_pure() { return record('0'); }
int ic_core_sync() { return record('S'); }
int ic_core() { return record('1'); }
int ic_rootfs() { return record('r'); }
int ic_fs_sync() { return record('F'); }
int ic_fs() { return record('5'); }
int ic_device() { return record('6'); }
int ic_late() { return record('7'); }
int ic_failing()
{
	record('x');
	return -12;
}
int ic_after_failing() { return record('a'); }
} // namespace

// Declared out of order on purpose: the table orders them, not the source.
late_initcall(ic_late);
core_initcall_sync(ic_core_sync);
rootfs_initcall(ic_rootfs);
fs_initcall_sync(ic_fs_sync);
device_initcall(ic_device);
fs_initcall(ic_fs);
core_initcall(ic_core);
pure_initcall(ic_pure);
early_initcall(ic_early);
device_initcall(ic_failing);
device_initcall(ic_after_failing);

// A failing start-up function stops neither the rest of its level ('a')
// nor the levels after it ('7').
KTEST(initcall, levels_run_in_order_once)
{
	KEXPECT_STREQ(ran, "e01S5Fr6xa7");
}

KTEST(initcall, entries_are_self_relative)
{
	bool found = false;
	for (initcall_entry_t *e = __initcall6_start; e < __initcall7_start; e++)
		found |= initcall_from_entry(e) == ic_failing;
	KEXPECT_TRUE(found);
	KEXPECT_TRUE(&__initcall_start[0] <= &__initcall0_start[0] &&
		     &__initcall7_start[0] <= &__initcall_end[0]);
}

#include "../../lib/tests/log_capture.h"
#include <korva/irqflags.h>
#include <korva/preempt.h>

namespace {
int ic_leaves_preempt_and_irqs_off()
{
	preempt_disable();
	native_irq_disable();
	return 5;
}
int ic_leaves_irqs_off()
{
	native_irq_disable();
	return 0;
}
} // namespace

// An initcall that returns with the state unbalanced is reported and the
// state repaired; its result still comes back.
KTEST(initcall, imbalance_repaired_and_reported)
{
	log_capture cap;
	int count = preempt_count();
	cap.start();
	KEXPECT_EQ(do_one_initcall(ic_leaves_preempt_and_irqs_off), 5);
	cap.stop();
	KEXPECT_EQ(preempt_count(), count);
	KEXPECT_FALSE(irqs_disabled());
	KEXPECT_TRUE(cap.has("returned with preemption imbalance disabled interrupts"));

	cap.start();
	KEXPECT_EQ(do_one_initcall(ic_leaves_irqs_off), 0);
	cap.stop();
	KEXPECT_FALSE(irqs_disabled());
	KEXPECT_TRUE(cap.has("returned with disabled interrupts"));
	KEXPECT_FALSE(cap.has("preemption imbalance"));
}

namespace {
bool blacklisted_ran;
int ic_blacklisted()
{
	blacklisted_ran = true;
	return 0;
}
} // namespace
early_initcall(ic_blacklisted);

extern char *saved_command_line;

// Run with "initcall_blacklist=...,ic_blacklisted": the entry is skipped and a
// direct call reports -EPERM without running it.
KTEST(initcall, blacklisted_entry_not_called)
{
	if (!strstr(saved_command_line, "initcall_blacklist=") || !strstr(saved_command_line, ",ic_blacklisted"))
		KTEST_SKIP("ic_blacklisted is not in initcall_blacklist= on the command line");
	KEXPECT_FALSE(blacklisted_ran);
	KEXPECT_EQ(do_one_initcall(ic_blacklisted), -1);
	KEXPECT_FALSE(blacklisted_ran);
}

#include "../init_args.h"

// The handler leaves its value whole: the first program still gets the
// entire word in its environment.
KTEST(initcall, blacklist_word_reaches_environment_whole)
{
	const char *word = strstr(saved_command_line, "initcall_blacklist=");
	if (!word)
		KTEST_SKIP("no initcall_blacklist= on the command line");
	size_t n = strcspn(word, " ");
	bool found = false;
	for (int i = 0; envp_init[i]; i++)
		if (strlen(envp_init[i]) == n && !strncmp(envp_init[i], word, n))
			found = true;
	KEXPECT_TRUE(found);
}
