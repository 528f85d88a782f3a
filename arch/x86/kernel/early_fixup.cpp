// Early exception fix-up: what the early handler does with any exception it
// cannot serve by mapping memory. While the early IDT is the only one, every
// kernel exception ends here, so expected faults are fixed up through the
// exception table and warning traps are reported and continued.
#include <asm/boot_layout.h>
#include <asm/extable.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/setup.h>
#include <korva/printk.h>
#include <korva/reboot.h>

void show_regs(pt_regs *regs);

namespace {
constexpr int X86_TRAP_NMI = 2;

// Halting for good: the machine is ended so that whoever runs it sees the
// failure at once.
__noreturn void halt_loop() { arch_emergency_exit(3); }
} // namespace

extern "C" void early_fixup_exception(pt_regs *regs, int trapnr)
{
	if (trapnr == X86_TRAP_NMI)
		return;
	if (early_recursion_flag > 2)
		halt_loop();
	// Only kernel code has table entries and trap sites.
	if (regs->cs == __KERNEL_CS) {
		if (fixup_exception(regs, trapnr))
			return;
		if (fixup_bug(regs, trapnr))
			return;
	}
	early_printk("PANIC: early exception 0x%02x IP %lx:%lx error %lx cr2 0x%lx\n",
		     static_cast<unsigned>(trapnr), regs->cs, regs->ip, regs->orig_ax, read_cr2());
	show_regs(regs);
	halt_loop();
}
