// INTERIM (docs/interim.md): cross-CPU calls while only the boot processor
// runs: a call for the running CPU runs at once with interrupts off, any
// other CPU is offline. The bring-up code replaces these.
#include <korva/compiler.h>
#include <korva/errno.h>
#include <korva/irqflags.h>
#include <korva/preempt.h>
#include <korva/smp.h>
#include <korva/smp_call.h>

__weak int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int)
{
	preempt_disable();
	int ret = 0;
	if (cpu == smp_processor_id()) {
		unsigned long flags;
		local_irq_save(flags);
		func(info);
		local_irq_restore(flags);
	} else {
		ret = -ENXIO;
	}
	preempt_enable();
	return ret;
}

__weak void smp_call_function_many(const cpumask *, smp_call_func_t, void *, bool) {}
