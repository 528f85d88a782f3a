#pragma once
// The interrupt flag (RFLAGS.IF) of the running CPU.
#include <korva/compiler.h>

constexpr unsigned long X86_EFLAGS_IF = 1ul << 9;

#ifdef KORVA_HOST
// Host programs cannot mask interrupts; a thread-local flag keeps the
// bookkeeping honest for code under test.
extern thread_local unsigned long host_irq_flags;
// A test may set host_preempt_point to stand in for preemption: it runs
// where code still preemptible masks interrupts or disables preemption, the
// last moments a real preemption could strike before the section.
extern thread_local void (*host_preempt_point)(void);
void host_maybe_preempt(void);
__always_inline unsigned long native_save_fl() { return host_irq_flags; }
__always_inline void native_irq_disable()
{
	if (host_preempt_point)
		host_maybe_preempt();
	host_irq_flags &= ~X86_EFLAGS_IF;
}
__always_inline void native_irq_enable() { host_irq_flags |= X86_EFLAGS_IF; }
__always_inline void native_restore_fl(unsigned long flags) { host_irq_flags = flags; }
#else
__always_inline unsigned long native_save_fl()
{
	unsigned long flags;
	asm volatile("pushf; pop %0" : "=rm"(flags) : : "memory");
	return flags;
}
// Every flag, as saved: the interrupt flag comes back with the rest.
__always_inline void native_restore_fl(unsigned long flags)
{
	asm volatile("push %0; popf" : : "g"(flags) : "memory", "cc");
}
__always_inline void native_irq_disable() { asm volatile("cli" ::: "memory"); }
__always_inline void native_irq_enable() { asm volatile("sti" ::: "memory"); }
#endif
