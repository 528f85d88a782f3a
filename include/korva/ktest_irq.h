#pragma once
// Helpers of the in-kernel tests that wait for interrupts: a bounded wait
// with interrupts on, and the CMOS clock's registers (the RTC is the one
// legacy device every machine has that interrupts on request).
#include <asm/io.h>
#include <asm/processor.h>
#include <korva/irqflags.h>
#include <korva/types.h>

// Waits with interrupts enabled until done() holds, for at most limit
// time-stamp counts (about a second by default); the caller's interrupt
// state comes back afterwards.
template <typename F> bool ktest_wait_with_irqs(F done, u64 limit = 4000000000ull)
{
	unsigned long flags;
	local_save_flags(flags);
	local_irq_enable();
	u64 start = rdtsc();
	while (!done() && rdtsc() - start < limit)
		cpu_relax();
	if (irqs_disabled_flags(flags))
		local_irq_disable();
	return done();
}

inline u8 ktest_cmos_read(u8 reg)
{
	outb(reg, 0x70);
	return inb(0x71);
}

inline void ktest_cmos_write(u8 reg, u8 v)
{
	outb(reg, 0x70);
	outb(v, 0x71);
}
