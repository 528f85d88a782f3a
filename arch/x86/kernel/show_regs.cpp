// Register dumps of oops reports and backtraces: the interrupted frame,
// then as much of the processor's own state as the mode asks for.
#include <asm/stacktrace.h>
#include <korva/printk.h>

void show_ip(pt_regs *regs, const char *loglvl)
{
	printk("%sRIP: %04x:%pS\n", loglvl, static_cast<int>(regs->cs & 0xffff),
	       reinterpret_cast<void *>(regs->ip));
	show_opcodes(regs, loglvl);
}

// Leaves the line open: a full dump ends it with the system-call number.
void show_iret_regs(pt_regs *regs)
{
	show_ip(regs, KERN_DEFAULT);
	printk(KERN_DEFAULT "RSP: %04x:%016lx EFLAGS: %08lx", static_cast<int>(regs->ss & 0xffff),
	       regs->sp, regs->flags);
}

void __show_regs(pt_regs *regs, show_regs_mode mode)
{
	show_iret_regs(regs);
	if (regs->orig_ax != ~0ul)
		pr_cont(" ORIG_RAX: %016lx\n", regs->orig_ax);
	else
		pr_cont("\n");

	printk(KERN_DEFAULT "RAX: %016lx RBX: %016lx RCX: %016lx\n", regs->ax, regs->bx, regs->cx);
	printk(KERN_DEFAULT "RDX: %016lx RSI: %016lx RDI: %016lx\n", regs->dx, regs->si, regs->di);
	printk(KERN_DEFAULT "RBP: %016lx R08: %016lx R09: %016lx\n", regs->bp, regs->r8, regs->r9);
	printk(KERN_DEFAULT "R10: %016lx R11: %016lx R12: %016lx\n", regs->r10, regs->r11,
	       regs->r12);
	printk(KERN_DEFAULT "R13: %016lx R14: %016lx R15: %016lx\n", regs->r13, regs->r14,
	       regs->r15);
	if (mode == SHOW_REGS_SHORT)
		return;

	show_regs_hw hw{};
	show_regs_read_hw(&hw, mode == SHOW_REGS_ALL);
	if (mode == SHOW_REGS_USER) {
		printk(KERN_DEFAULT "FS:  %016lx GS:  %016lx\n", hw.fsbase, hw.shadowgs);
		return;
	}
	printk(KERN_DEFAULT "FS:  %016lx(%04x) GS:%016lx(%04x) knlGS:%016lx\n", hw.fsbase, hw.fs,
	       hw.gsbase, hw.gs, hw.shadowgs);
	printk(KERN_DEFAULT "CS:  %04x DS: %04x ES: %04x CR0: %016lx\n", hw.cs, hw.ds, hw.es, hw.cr0);
	printk(KERN_DEFAULT "CR2: %016lx CR3: %016lx CR4: %016lx\n", hw.cr2, hw.cr3, hw.cr4);

	// Debug registers at their reset values say nothing.
	if (!(hw.d0 == 0 && hw.d1 == 0 && hw.d2 == 0 && hw.d3 == 0 && hw.d6 == 0xffff0ff0ul &&
	      hw.d7 == 0x400)) {
		printk(KERN_DEFAULT "DR0: %016lx DR1: %016lx DR2: %016lx\n", hw.d0, hw.d1, hw.d2);
		printk(KERN_DEFAULT "DR3: %016lx DR6: %016lx DR7: %016lx\n", hw.d3, hw.d6, hw.d7);
	}
	if (hw.ospke)
		printk(KERN_DEFAULT "PKRU: %08x\n", hw.pkru);
}
