#pragma once
// Saving, masking and restoring the running CPU's interrupt flag.
#include <asm/irqflags.h>

__always_inline bool arch_irqs_disabled_flags(unsigned long flags) { return !(flags & X86_EFLAGS_IF); }
__always_inline unsigned long arch_local_save_flags() { return native_save_fl(); }
__always_inline unsigned long arch_local_irq_save()
{
	unsigned long flags = native_save_fl();
	native_irq_disable();
	return flags;
}
__always_inline void arch_local_irq_restore(unsigned long flags)
{
	if (arch_irqs_disabled_flags(flags))
		native_irq_disable();
	else
		native_irq_enable();
}

#define local_irq_save(flags) ((flags) = arch_local_irq_save())
#define local_irq_restore(flags) arch_local_irq_restore(flags)
#define local_save_flags(flags) ((flags) = arch_local_save_flags())
__always_inline bool irqs_disabled() { return arch_irqs_disabled_flags(arch_local_save_flags()); }
#define irqs_disabled_flags(flags) arch_irqs_disabled_flags(flags)
