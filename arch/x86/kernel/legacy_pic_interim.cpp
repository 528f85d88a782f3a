// INTERIM (docs/interim.md): the legacy interrupt controller is masked as
// soon as the scheduler may enable interrupts, so that the timer's line
// (left at its reset vector, which is an exception vector) raises nothing
// until the interrupt subsystem programs the controllers.
#include <asm/io.h>

void legacy_pic_mask_interim(void)
{
	outb(0xff, 0xa1);
	outb(0xff, 0x21);
}
