// INTERIM (docs/interim.md): until reboot and power-off exist, the machine is
// ended through the emulator's debug-exit port (0xf4); on hardware without it
// the processor halts for good.
#include <asm/io.h>
#include <asm/processor.h>
#include <korva/compiler.h>

#include <korva/reboot.h>

void arch_emergency_exit(int code)
{
	outb(static_cast<u8>(code), 0xf4);
	for (;;) {
		local_irq_disable();
		native_halt();
	}
}
