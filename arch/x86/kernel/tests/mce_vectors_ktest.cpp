// The threshold and thermal vectors reach their hooks through the real
// entry stubs, counted once each.
#include <asm/hardirq.h>
#include <asm/mce.h>
#include <korva/irqflags.h>
#include <korva/ktest.h>
#include <korva/percpu.h>

namespace {
int hook_calls;
void count_hook(void) { hook_calls++; }

// Raises vec on this CPU with interrupts off, with hook in place of *slot.
void raise_with_hook(void (**slot)(void), unsigned int *count, void (*raise)(void))
{
	unsigned long flags;
	local_irq_save(flags);
	void (*saved)(void) = *slot;
	*slot = count_hook;
	hook_calls = 0;
	unsigned int before = *count;
	raise();
	*slot = saved;
	KEXPECT_EQ(hook_calls, 1);
	KEXPECT_EQ(*count, before + 1);
	local_irq_restore(flags);
}
} // namespace

KTEST(mce_vectors, threshold_and_thermal_reach_their_hooks)
{
	raise_with_hook(&mce_threshold_vector, &this_cpu_ptr(&irq_stat)->irq_threshold_count,
			[] { asm volatile("int $0xf9" ::: "memory"); });
	raise_with_hook(&smp_thermal_vector, &this_cpu_ptr(&irq_stat)->irq_thermal_count,
			[] { asm volatile("int $0xfa" ::: "memory"); });
}
