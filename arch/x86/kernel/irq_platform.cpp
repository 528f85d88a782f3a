// The platform IPI and the posted-interrupt notifications: system vectors
// whose arrival is the message; each is counted and ended, and the platform
// and wake-up hooks are called when installed.
#include <asm/apic.h>
#include <asm/hardirq.h>
#include <asm/hw_irq.h>
#include <asm/ptrace.h>
#include <korva/interrupt.h>
#include <korva/rcupdate.h>

static void dummy_handler(void) {}
static void (*kvm_posted_intr_wakeup_handler)(void) = dummy_handler;

// After a null handler is put back, no CPU still runs the old one.
void kvm_set_posted_intr_wakeup_handler(void (*handler)(void))
{
	if (handler) {
		WRITE_ONCE(kvm_posted_intr_wakeup_handler, handler);
	} else {
		WRITE_ONCE(kvm_posted_intr_wakeup_handler, dummy_handler);
		synchronize_rcu();
	}
}

namespace {
// The frame every one of these vectors shares: its registers for the
// interrupt code, entry and exit accounting, and the EOI before the work.
template <typename Body> __always_inline void run_system_vector(pt_regs *regs, Body body)
{
	pt_regs *old_regs = set_irq_regs(regs);
	irq_enter();
	apic_eoi();
	body();
	irq_exit();
	set_irq_regs(old_regs);
}
} // namespace

extern "C" void smp_x86_platform_ipi(pt_regs *regs)
{
	run_system_vector(regs, [] {
		inc_irq_stat(x86_platform_ipis);
		if (void (*cb)(void) = READ_ONCE(x86_platform_ipi_callback))
			cb();
	});
}

extern "C" void smp_kvm_posted_intr_ipi(pt_regs *regs)
{
	run_system_vector(regs, [] { inc_irq_stat(kvm_posted_intr_ipis); });
}

extern "C" void smp_kvm_posted_intr_nested_ipi(pt_regs *regs)
{
	run_system_vector(regs, [] { inc_irq_stat(kvm_posted_intr_nested_ipis); });
}

extern "C" void smp_kvm_posted_intr_wakeup_ipi(pt_regs *regs)
{
	run_system_vector(regs, [] {
		inc_irq_stat(kvm_posted_intr_wakeup_ipis);
		READ_ONCE(kvm_posted_intr_wakeup_handler)();
	});
}
