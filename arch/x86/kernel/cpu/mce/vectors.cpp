// The local-APIC entries of the machine-check threshold (0xF9) and thermal
// (0xFA) interrupts: each counts the event and hands it to whichever vendor
// code took the vector's hook.
#include <asm/apic.h>
#include <asm/hardirq.h>
#include <asm/mce.h>
#include <asm/ptrace.h>
#include <korva/interrupt.h>

extern "C" void smp_threshold_interrupt(pt_regs *)
{
	irq_enter();
	inc_irq_stat(irq_threshold_count);
	mce_threshold_vector();
	apic_eoi();
	irq_exit();
}

extern "C" void smp_thermal_interrupt(pt_regs *)
{
	irq_enter();
	inc_irq_stat(irq_thermal_count);
	smp_thermal_vector();
	apic_eoi();
	irq_exit();
}
