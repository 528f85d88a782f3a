// Sending an interprocessor interrupt through the xAPIC takes two register
// writes, the destination and then the command that sends. An interrupt
// that arrives between them and sends an IPI of its own rewrites the
// destination, and the first IPI then goes to the wrong processor: a
// cross-call waits for ever on a processor that never heard of it.
#include <asm/apic.h>
#include <asm/irq_vectors.h>
#include <asm/processor.h>
#include <korva/compiler.h>
#include <korva/cpumask.h>
#include <korva/irqflags.h>
#include <korva/ktest.h>

#ifdef KORVA_HOST
namespace {

// Stands in for the registers; the first destination write with
// interrupts on lets an "interrupt handler" send a reschedule IPI to
// processor 1.
struct icr_recorder {
	struct sent {
		u32 dest, vector;
	};
	static inline u32 icr2;
	static inline sent log[4];
	static inline unsigned int n;
	static inline bool interrupt_pending;

	static void write(u32 reg, u32 v)
	{
		if (reg == APIC_ICR2) {
			icr2 = v;
			if (interrupt_pending && !irqs_disabled()) {
				interrupt_pending = false;
				apic->send_IPI(1, RESCHEDULE_VECTOR);
			}
		} else if (reg == APIC_ICR && n < 4) {
			log[n++] = {icr2 >> 24, v & 0xff};
		}
	}
	static void wait_icr_idle(void) {}

	struct apic drv;
	struct apic *saved = apic;
	icr_recorder()
	{
		drv = apic_flat;
		drv.write = write;
		drv.wait_icr_idle = wait_icr_idle;
		// Interrupts stay on: one taking the driver must find it whole.
		barrier();
		WRITE_ONCE(apic, &drv);
		n = 0;
		interrupt_pending = true;
	}
	~icr_recorder() { WRITE_ONCE(apic, saved); }
};

} // namespace
#endif

KTEST(apic_ipi, interrupt_between_destination_and_command)
{
#ifndef KORVA_HOST
	KTEST_SKIP("the registers are simulated on the host only");
#else
	unsigned long flags;
	local_irq_save(flags);
	local_irq_enable();
	// Logical destinations: one bit per processor.
	static const bool through_mask[] = {false, true};
	for (bool mask : through_mask) {
		icr_recorder r;
		if (mask) {
			cpumask three;
			cpumask_clear(&three);
			cpumask_set_cpu(3, &three);
			apic->send_IPI_mask(&three, CALL_FUNCTION_SINGLE_VECTOR);
		} else
			apic->send_IPI(3, CALL_FUNCTION_SINGLE_VECTOR);
		KEXPECT_FALSE(irqs_disabled());
		// The held-off interrupt comes once the pair is written.
		if (icr_recorder::interrupt_pending) {
			icr_recorder::interrupt_pending = false;
			apic->send_IPI(1, RESCHEDULE_VECTOR);
		}
		KASSERT_EQ(icr_recorder::n, 2u);
		KEXPECT_EQ(icr_recorder::log[0].dest, 1u << 3);
		KEXPECT_EQ(icr_recorder::log[0].vector, CALL_FUNCTION_SINGLE_VECTOR);
		KEXPECT_EQ(icr_recorder::log[1].dest, 1u << 1);
		KEXPECT_EQ(icr_recorder::log[1].vector, RESCHEDULE_VECTOR);
	}
	local_irq_restore(flags);
#endif
}
