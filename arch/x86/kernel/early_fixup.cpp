// Early exception fix-up: what the early handler does with any exception it
// cannot serve by mapping memory.
//
// INTERIM (docs/interim.md): the exception and bug tables do not exist yet, so
// nothing can be fixed up; every exception except NMI is reported and halts.
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/setup.h>
#include <korva/printk.h>

#include <korva/reboot.h>

extern "C" void early_fixup_exception(pt_regs *regs, int trapnr)
{
	if (trapnr == 2) // NMI
		return;
	if (early_recursion_flag > 2)
		goto halt;
	early_printk("PANIC: early exception 0x%02x IP %lx:%lx error %lx cr2 0x%lx\n", trapnr,
		     regs->cs, regs->ip, regs->orig_ax, read_cr2());
	early_printk("RAX: %016lx RBX: %016lx RCX: %016lx RDX: %016lx\n", regs->ax, regs->bx,
		     regs->cx, regs->dx);
	early_printk("RSI: %016lx RDI: %016lx RBP: %016lx RSP: %016lx\n", regs->si, regs->di,
		     regs->bp, regs->sp);
halt:
	arch_emergency_exit(3);
}
