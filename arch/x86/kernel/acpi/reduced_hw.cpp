// A hardware-reduced platform has neither the legacy timers nor the 8259:
// the set-up steps that would program them do nothing.
#include <asm/i8259.h>
#include <asm/x86_init.h>

void acpi_generic_reduced_hw_init(void)
{
	x86_init.timers.timer_init = x86_init_noop;
	x86_init.irqs.pre_vector_init = x86_init_noop;
	legacy_pic = &null_legacy_pic;
}
