// Cross-processor signalling: the reschedule and function-call interrupts,
// and stopping every other processor at reboot, halt or panic (the reboot
// vector first, an NMI for those that do not answer).
#include "smpboot_internal.h"
#include <asm/apic.h>
#include <asm/hardirq.h>
#include <asm/mce.h>
#include <asm/irq_vectors.h>
#include <asm/nmi.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/smp.h>
#include <korva/bug.h>
#include <korva/init.h>
#include <korva/irqflags.h>
#include <korva/interrupt.h>
#include <korva/printk.h>
#include <korva/smp.h>

void scheduler_ipi(void);
void generic_smp_call_function_interrupt(void);
void generic_smp_call_function_single_interrupt(void);
void disable_local_APIC(void);
extern int reboot_force;

static int stopping_cpu = -1;
bool smp_no_nmi_ipi;

static int __init nonmi_ipi_setup(char *)
{
	smp_no_nmi_ipi = true;
	return 1;
}
__setup("nonmi_ipi", nonmi_ipi_setup);

void native_smp_send_reschedule(int cpu)
{
	if (unlikely(!cpu_online(static_cast<unsigned int>(cpu)))) {
		WARN(1, "sched: Unexpected reschedule of offline CPU#%d!\n", cpu);
		return;
	}
	apic->send_IPI(cpu, RESCHEDULE_VECTOR);
}

void native_send_call_func_single_ipi(int cpu) { apic->send_IPI(cpu, CALL_FUNCTION_SINGLE_VECTOR); }

void native_send_call_func_ipi(const cpumask *mask)
{
	// The shortcut reaches every processor that exists, so it is used only
	// while none is half-way through bring-up.
	cpumask others;
	cpumask_copy(&others, cpu_online_mask);
	cpumask_clear_cpu(static_cast<unsigned int>(smp_processor_id()), &others);
	cpumask every_called_out;
	cpumask_and(&every_called_out, cpu_online_mask, &cpu_callout_mask);
	if (cpumask_equal(mask, &others) && cpumask_equal(&every_called_out, cpu_online_mask))
		apic->send_IPI_allbutself(CALL_FUNCTION_VECTOR);
	else
		apic->send_IPI_mask(mask, CALL_FUNCTION_VECTOR);
}

void smp_send_reschedule(int cpu) { smp_ops.smp_send_reschedule(cpu); }
void arch_send_call_function_ipi_mask(const cpumask *mask) { smp_ops.send_call_func_ipi(mask); }
void arch_send_call_function_single_ipi(int cpu) { smp_ops.send_call_func_single_ipi(cpu); }

extern "C" void smp_reschedule_interrupt(pt_regs *)
{
	apic_eoi();
	inc_irq_stat(irq_resched_count);
	scheduler_ipi();
}

extern "C" void smp_call_function_interrupt(pt_regs *)
{
	irq_enter();
	apic_eoi();
	inc_irq_stat(irq_call_count);
	generic_smp_call_function_interrupt();
	irq_exit();
}

extern "C" void smp_call_function_single_interrupt(pt_regs *)
{
	irq_enter();
	apic_eoi();
	inc_irq_stat(irq_call_count);
	generic_smp_call_function_single_interrupt();
	irq_exit();
}

// A processor in VMX operation ignores INIT: leave it before stopping.
void cpu_emergency_vmxoff(void)
{
	if (!(cpuid(1).ecx & (1u << 5)))
		return;
	unsigned long cr4 = __read_cr4();
	if (!(cr4 & (1ul << 13)))
		return;
	asm volatile("vmxoff" ::: "cc", "memory");
	cr4 &= ~(1ul << 13);
	asm volatile("mov %0, %%cr4" ::"r"(cr4) : "memory");
}

extern "C" void smp_reboot_interrupt(pt_regs *)
{
	irq_enter();
	apic_eoi();
	cpu_emergency_vmxoff();
	stop_this_cpu(nullptr);
}

static int smp_stop_nmi_callback(unsigned int, pt_regs *)
{
	if (smp_processor_id() == __atomic_load_n(&stopping_cpu, __ATOMIC_ACQUIRE))
		return 1;
	cpu_emergency_vmxoff();
	stop_this_cpu(nullptr);
}

// The drivers' shortcut sends fixed vectors only; an NMI needs its own
// delivery mode in the command.
static void send_nmi_allbutself(void)
{
	apic->wait_icr_idle();
	apic_icr_write(APIC_DEST_ALLBUT | APIC_DM_NMI, 0);
}

static nmiaction smp_stop_action = {{nullptr, nullptr}, smp_stop_nmi_callback, 0, NMI_FLAG_FIRST, "smp_stop"};

void native_stop_other_cpus(int wait)
{
	if (reboot_force)
		return;

	if (num_online_cpus() > 1) {
		int expected = -1;
		if (!__atomic_compare_exchange_n(&stopping_cpu, &expected, smp_processor_id(), false,
						 __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
			return;
		__atomic_thread_fence(__ATOMIC_RELEASE);
		apic->send_IPI_allbutself(REBOOT_VECTOR);
		// About a second for the polite request, whatever the caller
		// asked: the NMI below is the forceful one.
		for (unsigned long timeout = 1000000; num_online_cpus() > 1 && timeout; timeout--)
			smp_udelay(1);
	}

	if (num_online_cpus() > 1) {
		if (!smp_no_nmi_ipi) {
			INIT_LIST_HEAD(&smp_stop_action.list);
			if (!__register_nmi_handler(NMI_LOCAL, &smp_stop_action)) {
				__atomic_thread_fence(__ATOMIC_RELEASE);
				pr_emerg("Shutting down cpus with NMI\n");
				send_nmi_allbutself();
			}
		}
		for (unsigned long timeout = 10000; num_online_cpus() > 1 && (wait || timeout); timeout--)
			smp_udelay(1);
	}

	unsigned long flags;
	local_irq_save(flags);
	disable_local_APIC();
	mcheck_cpu_clear(this_cpu_ptr(&cpu_info));
	local_irq_restore(flags);
}

void smp_send_stop(void) { smp_ops.stop_other_cpus(0); }
void stop_other_cpus(void) { smp_ops.stop_other_cpus(1); }
