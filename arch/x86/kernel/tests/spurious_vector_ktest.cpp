// The spurious-vector handler: a vector in service is acknowledged, one
// that is not is only reported, and 0xff is never acknowledged.
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/hardirq.h>
#include <asm/ptrace.h>
#include <korva/irqflags.h>
#include <korva/ktest.h>
#include <korva/ktest_irq.h>
#include <korva/smp.h>
#include <korva/sprintf.h>
#include <korva/timer.h>

#include "../../../../lib/tests/log_capture.h"

extern "C" void smp_spurious_interrupt(pt_regs *regs);

namespace {
log_capture cap;
}

KTEST(spurious_vector, lines_per_vector)
{
	if (!boot_cpu_has(X86_FEATURE_APIC))
		KTEST_SKIP("no local APIC");
	char want[96];
	unsigned long flags;
	local_irq_save(flags);
	int cpu = smp_processor_id();
	unsigned int before = per_cpu(irq_stat, cpu).irq_spurious_count;
	cap.start();
	// 0xef has a spurious stub: delivered, in service, acknowledged. A
	// second one arrives too, so the first left the in-service bit clear.
	for (int i = 0; i < 2; i++) {
		apic->send_IPI_self(0xef);
		unsigned int want_count = before + 1 + static_cast<unsigned int>(i);
		KEXPECT_TRUE(ktest_wait_with_irqs(
			[&] { return per_cpu(irq_stat, cpu).irq_spurious_count >= want_count; }));
	}
	// Reported by hand: not in service, so not acknowledged.
	pt_regs regs = {};
	regs.orig_ax = ~0xeful;
	smp_spurious_interrupt(&regs);
	regs.orig_ax = ~0xfful;
	smp_spurious_interrupt(&regs);
	local_irq_restore(flags);
	// Lines stored in interrupt context are printed by the next printer.
	for (int i = 0; i < 1000 && !cap.has("should never happen"); i++)
		msleep(1);
	cap.stop();
	snprintf(want, sizeof(want), "Spurious interrupt (vector 0xef) on CPU#%d. Acked\n", cpu);
	KEXPECT_EQ(cap.count(want), 2u);
	snprintf(want, sizeof(want), "Spurious interrupt (vector 0xef) on CPU#%d. Not pending!\n", cpu);
	KEXPECT_TRUE(cap.has(want));
	snprintf(want, sizeof(want), "Spurious APIC interrupt (vector 0xFF) on CPU#%d, should never happen.\n", cpu);
	KEXPECT_TRUE(cap.has(want));
	KEXPECT_EQ(per_cpu(irq_stat, cpu).irq_spurious_count, before + 4);
}
