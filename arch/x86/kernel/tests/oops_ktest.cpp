// An oops whose die notifier stops it: the report is complete even over a
// corrupt frame chain, the die notifiers and the log dumpers see it, and it
// ends with the real trace id.
#include <asm/traps.h>
#include <korva/bug.h>
#include <korva/console.h>
#include <korva/kmsg_dump.h>
#include <korva/ktest.h>
#include <korva/notifier.h>
#include <korva/panic.h>
#include <korva/string.h>

#include "../../../../lib/tests/log_capture.h"

extern unsigned long tainted_mask;

namespace {
log_capture cap;
int die_calls;
unsigned long die_val_seen;
const char *die_str_seen;

int stop_oops(notifier_block *, unsigned long val, void *data)
{
	die_calls++;
	die_val_seen = val;
	die_str_seen = static_cast<die_args *>(data)->str;
	return NOTIFY_STOP;
}

int dumps;
kmsg_dump_reason dump_reason;
bool dump_saw_header;

void dump_log(kmsg_dumper *d, kmsg_dump_reason reason)
{
	dumps++;
	dump_reason = reason;
	char line[256];
	size_t len;
	while (kmsg_dump_get_line(d, false, line, sizeof(line) - 1, &len)) {
		line[len] = '\0';
		if (strstr(line, "ktest oops: 1234 [#"))
			dump_saw_header = true;
	}
}

noinline void victim() { asm volatile(""); }
} // namespace

KTEST(oops, stopped_oops_reaches_notifiers_and_dumpers)
{
	notifier_block nb{};
	nb.notifier_call = stop_oops;
	kmsg_dumper dumper{};
	dumper.dump = dump_log;
	dumper.max_reason = KMSG_DUMP_OOPS;
	KASSERT_EQ(register_die_notifier(&nb), 0);
	KASSERT_EQ(kmsg_dump_register(&dumper), 0);
	unsigned long saved_taint = tainted_mask;
	int saved_debug_locks = debug_locks;
	int saved_loglevel = console_loglevel;
	tainted_mask = 1ul << TAINT_WARN;

	// The interrupted function's frame pointer leads to a word that claims
	// a register frame far off every stack.
	unsigned long chain[4] = {0xdead0000dead0001ul, reinterpret_cast<unsigned long>(victim), 0, 0};
	pt_regs regs{};
	regs.cs = 0x10;
	regs.ss = 0x18;
	regs.flags = 0x2;
	regs.orig_ax = ~0ul;
	regs.ip = reinterpret_cast<unsigned long>(victim);
	regs.sp = reinterpret_cast<unsigned long>(&chain[0]);
	regs.bp = reinterpret_cast<unsigned long>(&chain[0]);
	die_calls = 0;
	dumps = 0;
	cap.start();
	die("ktest oops", &regs, 0x1234);
	cap.stop();

	kmsg_dump_unregister(&dumper);
	unregister_die_notifier(&nb);
	bool die_taint = (tainted_mask >> TAINT_DIE) & 1;
	tainted_mask = saved_taint;
	debug_locks = saved_debug_locks;
	console_loglevel = saved_loglevel;

	KEXPECT_EQ(die_calls, 1);
	KEXPECT_EQ(die_val_seen, static_cast<unsigned long>(DIE_OOPS));
	KEXPECT_TRUE(die_str_seen && !strcmp(die_str_seen, "ktest oops"));
	KEXPECT_EQ(dumps, 1);
	KEXPECT_EQ(dump_reason, KMSG_DUMP_OOPS);
	KEXPECT_TRUE(dump_saw_header);
	KEXPECT_TRUE(die_taint);
	KEXPECT_EQ(oops_in_progress, 0);

	KEXPECT_TRUE(cap.has("ktest oops: 1234 [#"));
	KEXPECT_TRUE(cap.has(" PREEMPT SMP"));
	// The identification line with the taint letters.
	KEXPECT_TRUE(cap.has("Tainted: G        W "));
	KEXPECT_TRUE(cap.has("RIP: 0010:"));
	KEXPECT_TRUE(cap.has("Call Trace:\n"));
	// Past the corrupt frame the scan goes on, with unreliable entries.
	KEXPECT_TRUE(cap.has("  ? "));
	KEXPECT_TRUE(cap.has("---[ end trace "));
	KEXPECT_FALSE(cap.has("---[ end trace 0000000000000000 ]---"));
	KEXPECT_TRUE(cap.has("CR0: "));
}
