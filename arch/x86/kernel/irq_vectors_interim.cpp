// INTERIM (docs/interim.md): the handlers behind the device and system
// interrupt stubs belong to the generic interrupt layer, the local APIC,
// inter-processor calls and the CPU-features code. Until those land, each
// is a weak stand-in that reports the stray vector.
#include <asm/ptrace.h>
#include <korva/compiler.h>
#include <korva/printk.h>

namespace {
void stray(const char *what, pt_regs *regs)
{
	pr_emerg("%s: unexpected vector %ld on CPU 0\n", what, ~static_cast<long>(regs->orig_ax));
}
} // namespace

#define STRAY(fn)                                                                                \
	extern "C" __weak void fn(pt_regs *regs) { stray(#fn, regs); }

extern "C" __weak unsigned int do_IRQ(pt_regs *regs)
{
	pr_emerg("do_IRQ: %d.%ld No irq handler for vector\n", 0, ~static_cast<long>(regs->orig_ax));
	return 1;
}
STRAY(smp_spurious_interrupt)
STRAY(smp_apic_timer_interrupt)
STRAY(smp_kvm_posted_intr_nested_ipi)
STRAY(smp_kvm_posted_intr_wakeup_ipi)
STRAY(smp_kvm_posted_intr_ipi)
STRAY(smp_deferred_error_interrupt)
STRAY(smp_irq_work_interrupt)
STRAY(smp_x86_platform_ipi)
STRAY(smp_reboot_interrupt)
STRAY(smp_call_function_single_interrupt)
STRAY(smp_call_function_interrupt)
STRAY(smp_reschedule_interrupt)
STRAY(smp_error_interrupt)
