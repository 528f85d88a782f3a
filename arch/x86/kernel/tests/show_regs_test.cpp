// Register dumps compared line by line: the short, user and full modes, the
// system-call number appended to the stack line, and the debug-register and
// protection-key lines that appear only when they say something.
#include <asm/stacktrace.h>
#include <korva/ktest.h>
#include <korva/sprintf.h>
#include <korva/string.h>

#include "../../../../lib/tests/log_capture.h"

namespace {
log_capture cap;

pt_regs sample_regs()
{
	pt_regs r{};
	unsigned long *w = reinterpret_cast<unsigned long *>(&r);
	for (unsigned i = 0; i < sizeof(r) / sizeof(long); i++)
		w[i] = 0x1111111111111111ul * (i % 15 + 1);
	r.cs = 0x10;
	r.ss = 0x18;
	r.flags = 0x246;
	r.ip = reinterpret_cast<unsigned long>(sample_regs);
	r.orig_ax = ~0ul;
	return r;
}

// The captured lines from the first "RIP: " on must be exactly `want` (a "*" entry
// matches any line starting with the text before it).
int compare_lines(const char *const *want, int n)
{
	// Lines of other messages may come first (the capture console's own).
	const char *p = strstr(cap.text, "RIP: ");
	if (!p)
		return 1;
	while (p > cap.text && p[-1] != '\n')
		p--;
	for (int i = 0; i < n; i++) {
		// The kernel's consoles see each line after its time stamp.
		if (*p == '[' && strstr(p, "] "))
			p = strstr(p, "] ") + 2;
		const char *eol = strchr(p, '\n');
		if (!eol)
			return i + 1;
		size_t len = static_cast<size_t>(eol - p);
		const char *star = strchr(want[i], '*');
		if (star) {
			size_t pre = static_cast<size_t>(star - want[i]);
			if (len < pre || memcmp(p, want[i], pre))
				return i + 1;
		} else if (len != strlen(want[i]) || memcmp(p, want[i], len)) {
			return i + 1;
		}
		p = eol + 1;
	}
	// What follows may only be other messages (the capture console's own).
	static const char *const regs_after[] = {"RIP:", "RAX:", "FS:", "CR0:", "DR0:", "DR3:", "PKRU:"};
	for (const char *reg : regs_after)
		if (strstr(p, reg))
			return n + 1;
	return 0;
}

char lines[16][160];

int expect(pt_regs *r, show_regs_mode mode)
{
	int n = 0;
	snprintf(lines[n++], 160, "RIP: %04x:%pS", static_cast<int>(r->cs),
		 reinterpret_cast<void *>(r->ip));
	snprintf(lines[n++], 160, "Code: *");
	if (r->orig_ax != ~0ul)
		snprintf(lines[n++], 160, "RSP: %04x:%016lx EFLAGS: %08lx ORIG_RAX: %016lx",
			 static_cast<int>(r->ss), r->sp, r->flags, r->orig_ax);
	else
		snprintf(lines[n++], 160, "RSP: %04x:%016lx EFLAGS: %08lx", static_cast<int>(r->ss),
			 r->sp, r->flags);
	snprintf(lines[n++], 160, "RAX: %016lx RBX: %016lx RCX: %016lx", r->ax, r->bx, r->cx);
	snprintf(lines[n++], 160, "RDX: %016lx RSI: %016lx RDI: %016lx", r->dx, r->si, r->di);
	snprintf(lines[n++], 160, "RBP: %016lx R08: %016lx R09: %016lx", r->bp, r->r8, r->r9);
	snprintf(lines[n++], 160, "R10: %016lx R11: %016lx R12: %016lx", r->r10, r->r11, r->r12);
	snprintf(lines[n++], 160, "R13: %016lx R14: %016lx R15: %016lx", r->r13, r->r14, r->r15);
	if (mode == SHOW_REGS_SHORT)
		return n;
	show_regs_hw hw{};
	show_regs_read_hw(&hw, mode == SHOW_REGS_ALL);
	if (mode == SHOW_REGS_USER) {
		snprintf(lines[n++], 160, "FS:  %016lx GS:  %016lx", hw.fsbase, hw.shadowgs);
		return n;
	}
	snprintf(lines[n++], 160, "FS:  %016lx(%04x) GS:%016lx(%04x) knlGS:%016lx", hw.fsbase,
		 hw.fs, hw.gsbase, hw.gs, hw.shadowgs);
	snprintf(lines[n++], 160, "CS:  %04x DS: %04x ES: %04x CR0: %016lx", hw.cs, hw.ds, hw.es,
		 hw.cr0);
	snprintf(lines[n++], 160, "CR2: %016lx CR3: %016lx CR4: %016lx", hw.cr2, hw.cr3, hw.cr4);
	if (!(hw.d0 == 0 && hw.d1 == 0 && hw.d2 == 0 && hw.d3 == 0 && hw.d6 == 0xffff0ff0ul &&
	      hw.d7 == 0x400)) {
		snprintf(lines[n++], 160, "DR0: %016lx DR1: %016lx DR2: %016lx", hw.d0, hw.d1, hw.d2);
		snprintf(lines[n++], 160, "DR3: %016lx DR6: %016lx DR7: %016lx", hw.d3, hw.d6, hw.d7);
	}
	if (hw.ospke)
		snprintf(lines[n++], 160, "PKRU: %08x", hw.pkru);
	return n;
}

int dump_and_compare(pt_regs *r, show_regs_mode mode)
{
	const char *want[16];
	int n = expect(r, mode);
	for (int i = 0; i < n; i++)
		want[i] = lines[i];
	cap.start();
	__show_regs(r, mode);
	cap.stop();
	int bad = compare_lines(want, n);
	if (bad)
		KTEST_INFO("%s\n", cap.text);
	return bad;
}
} // namespace

KTEST(show_regs, each_mode_prints_its_lines)
{
	pt_regs r = sample_regs();
	static const show_regs_mode modes[] = {SHOW_REGS_SHORT, SHOW_REGS_USER, SHOW_REGS_ALL};
	for (show_regs_mode mode : modes)
		KEXPECT_EQ(dump_and_compare(&r, mode), 0);
	r.orig_ax = 39; // a system call: its number ends the stack line
	KEXPECT_EQ(dump_and_compare(&r, SHOW_REGS_ALL), 0);
	KEXPECT_TRUE(cap.has(" ORIG_RAX: 0000000000000027\n"));
}

#ifdef KORVA_HOST
extern show_regs_hw host_regs_hw;

KTEST(show_regs, debug_and_key_lines_only_when_set)
{
	pt_regs r = sample_regs();
	host_regs_hw = {};
	host_regs_hw.cs = 0x10;
	host_regs_hw.fs = 0x2b;
	host_regs_hw.fsbase = 0x7f0000001000ul;
	host_regs_hw.gsbase = 0xffff888000000000ul;
	host_regs_hw.shadowgs = 0x7f0000002000ul;
	host_regs_hw.cr0 = 0x80050033;
	host_regs_hw.d6 = 0xffff0ff0ul;
	host_regs_hw.d7 = 0x400;
	KEXPECT_EQ(dump_and_compare(&r, SHOW_REGS_ALL), 0);
	KEXPECT_FALSE(cap.has("DR0:"));
	KEXPECT_FALSE(cap.has("PKRU:"));
	KEXPECT_TRUE(cap.has("FS:  00007f0000001000(002b) GS:ffff888000000000(0000) knlGS:00007f0000002000\n"));

	host_regs_hw.d1 = 0x1000;
	host_regs_hw.ospke = true;
	host_regs_hw.pkru = 0x55555554;
	KEXPECT_EQ(dump_and_compare(&r, SHOW_REGS_ALL), 0);
	KEXPECT_TRUE(cap.has("DR0: 0000000000000000 DR1: 0000000000001000 DR2: 0000000000000000\n"));
	KEXPECT_TRUE(cap.has("DR3: 0000000000000000 DR6: 00000000ffff0ff0 DR7: 0000000000000400\n"));
	KEXPECT_TRUE(cap.has("PKRU: 55555554\n"));

	KEXPECT_EQ(dump_and_compare(&r, SHOW_REGS_USER), 0);
	KEXPECT_TRUE(cap.has("FS:  00007f0000001000 GS:  00007f0000002000\n"));
	host_regs_hw = {};
}
#endif
