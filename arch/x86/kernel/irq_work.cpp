// The irq_work self-interrupt on vector 0xf6.
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/hardirq.h>
#include <asm/hw_irq.h>
#include <korva/interrupt.h>
#include <korva/irq_work.h>

bool arch_irq_work_has_interrupt(void) { return boot_cpu_has(X86_FEATURE_APIC); }

void arch_irq_work_raise(void)
{
	if (!arch_irq_work_has_interrupt())
		return;
	apic->send_IPI_self(IRQ_WORK_VECTOR);
	apic_wait_icr_idle();
}

extern "C" void smp_irq_work_interrupt(pt_regs *)
{
	irq_enter();
	apic_eoi();
	inc_irq_stat(apic_irq_work_irqs);
	irq_work_run();
	irq_exit();
}
