// INTERIM (docs/interim.md): until reboot and power-off exist, the machine is
// ended through the emulator's debug-exit port (0xf4); on hardware without it
// the processor halts for good.
#include <asm/io.h>
#include <asm/processor.h>
#include <korva/compiler.h>
#include <korva/console.h>
#include <korva/printk.h>

#include <korva/reboot.h>

// The emulator exits with (value << 1) | 1. Its own failures exit with 1 and
// a reset with 0; the offset keeps every status the kernel reports (status s
// becomes 33 + 2 * s) apart from both, so a harness cannot take a failed
// start of the emulator for a kernel that ended well.
constexpr int DEBUG_EXIT_BASE = 0x10;

void arch_emergency_exit(int code)
{
	// Records stored where the console could not print (interrupts off)
	// would otherwise be lost with the machine.
	console_flush_on_panic();
	// The harness passes a run only when it also sees this line: the status
	// alone could come from any code that reaches the port.
	if (code == 0) {
		if (!early_printk("Korva: clean end\n"))
			pr_notice("Korva: clean end\n");
	}
	outb(static_cast<u8>(DEBUG_EXIT_BASE | (code & 0xf)), 0xf4);
	for (;;) {
		local_irq_disable();
		native_halt();
	}
}
