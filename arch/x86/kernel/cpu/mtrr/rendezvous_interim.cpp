// INTERIM (docs/interim.md): the machine-wide stop that MTRR changes run
// in. Until stop_machine exists only this processor runs, so the change
// runs here with interrupts off, as every processor would run it.
#include "mtrr.h"
#include <korva/irqflags.h>

int mtrr_stop_machine(int (*fn)(void *), void *info)
{
	unsigned long flags;
	local_irq_save(flags);
	int ret = fn(info);
	local_irq_restore(flags);
	return ret;
}

int mtrr_stop_machine_from_inactive(int (*fn)(void *), void *info) { return mtrr_stop_machine(fn, info); }
