// The platform IPI and the posted-interrupt vectors sent to this processor:
// each is counted, and the installed hooks run.
#include <asm/apic.h>
#include <asm/hardirq.h>
#include <asm/hw_irq.h>
#include <asm/cpufeature.h>
#include <asm/irq_vectors.h>
#include <korva/irqflags.h>
#include <korva/ktest.h>
#include <korva/ktest_irq.h>
#include <korva/smp.h>

namespace {
int platform_calls, wakeup_calls;
void platform_cb(void) { __atomic_add_fetch(&platform_calls, 1, __ATOMIC_RELAXED); }
void wakeup_cb(void) { __atomic_add_fetch(&wakeup_calls, 1, __ATOMIC_RELAXED); }
} // namespace

KTEST(platform_ipi, system_vectors_count_and_call_hooks)
{
	if (!boot_cpu_has(X86_FEATURE_APIC))
		KTEST_SKIP("no local APIC");
	unsigned long flags;
	local_irq_save(flags);
	int cpu = smp_processor_id();
	irq_cpustat_t before = per_cpu(irq_stat, cpu);
	platform_calls = wakeup_calls = 0;
	x86_platform_ipi_callback = platform_cb;
	kvm_set_posted_intr_wakeup_handler(wakeup_cb);
	apic->send_IPI_self(X86_PLATFORM_IPI_VECTOR);
	apic->send_IPI_self(POSTED_INTR_VECTOR);
	apic->send_IPI_self(POSTED_INTR_NESTED_VECTOR);
	apic->send_IPI_self(POSTED_INTR_WAKEUP_VECTOR);
	KEXPECT_TRUE(ktest_wait_with_irqs([] { return platform_calls && wakeup_calls; }));
	x86_platform_ipi_callback = nullptr;
	irq_cpustat_t after = per_cpu(irq_stat, cpu);
	KEXPECT_EQ(after.x86_platform_ipis, before.x86_platform_ipis + 1);
	KEXPECT_EQ(after.kvm_posted_intr_ipis, before.kvm_posted_intr_ipis + 1);
	KEXPECT_EQ(after.kvm_posted_intr_nested_ipis, before.kvm_posted_intr_nested_ipis + 1);
	KEXPECT_EQ(after.kvm_posted_intr_wakeup_ipis, before.kvm_posted_intr_wakeup_ipis + 1);
	local_irq_restore(flags);
	// Put back, the old hook is no longer called.
	kvm_set_posted_intr_wakeup_handler(nullptr);
	local_irq_save(flags);
	apic->send_IPI_self(POSTED_INTR_WAKEUP_VECTOR);
	ktest_wait_with_irqs([] { return false; }, 10000000ull);
	KEXPECT_EQ(wakeup_calls, 1);
	local_irq_restore(flags);
}
