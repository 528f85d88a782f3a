// Hyper-V's interrupts: the callback vector of the hypervisor's message
// channel, synthetic timer 0 in direct mode, and reenlightenment, the
// notice that the TSC frequency is about to change (after a migration),
// with the TSC emulated until the guest has taken the new frequency in.
#include <asm/apic.h>
#include <asm/cpu_regs.h>
#include <asm/hardirq.h>
#include <asm/hw_irq.h>
#include <asm/hyperv.h>
#include <asm/irq_vectors.h>
#include <korva/cpumask.h>
#include <korva/interrupt.h>
#include <korva/jiffies.h>
#include <korva/printk.h>
#include <korva/smp.h>
#include <korva/tsc.h>
#include <korva/workqueue.h>

#undef pr_fmt
#define pr_fmt(fmt) "Hyper-V: " fmt

void (*vmbus_handler)(void);
void (*hv_stimer0_handler)(void);
void (*hv_reenlightenment_cb)(void);

extern "C" void hyperv_vector_handler(pt_regs *regs)
{
	pt_regs *old = set_irq_regs(regs);
	irq_enter();
	inc_irq_stat(irq_hv_callback_count);
	if (vmbus_handler)
		vmbus_handler();
	// With auto-EOI the hypervisor has acknowledged it already.
	if (ms_hyperv.hints & HV_DEPRECATING_AEOI_RECOMMENDED)
		apic_eoi();
	irq_exit();
	set_irq_regs(old);
}

extern "C" void hv_stimer0_vector_handler(pt_regs *regs)
{
	pt_regs *old = set_irq_regs(regs);
	irq_enter();
	inc_irq_stat(hyperv_stimer0_count);
	if (hv_stimer0_handler)
		hv_stimer0_handler();
	apic_eoi();
	irq_exit();
	set_irq_regs(old);
}

void hv_setup_vmbus_irq(void (*handler)(void)) { vmbus_handler = handler; }
void hv_remove_vmbus_irq(void) { vmbus_handler = nullptr; }

// The timer's vector is fixed; there is no interrupt number behind it.
int hv_setup_stimer0_irq(int *irq, int *vector, void (*handler)(void))
{
	*vector = HYPERV_STIMER0_VECTOR;
	*irq = 0;
	hv_stimer0_handler = handler;
	return 0;
}
void hv_remove_stimer0_irq(int) { hv_stimer0_handler = nullptr; }

void hv_setup_kexec_handler(void (*handler)(void)) { hv_kexec_handler = handler; }
void hv_remove_kexec_handler(void) { hv_kexec_handler = nullptr; }
void hv_setup_crash_handler(void (*handler)(pt_regs *regs)) { hv_crash_handler = handler; }
void hv_remove_crash_handler(void) { hv_crash_handler = nullptr; }

static bool hv_reenlightenment_available(void)
{
	return (ms_hyperv.features & HV_X64_ACCESS_FREQUENCY_MSRS) &&
	       (ms_hyperv.misc_features & HV_FEATURE_FREQUENCY_MSRS_AVAILABLE) &&
	       (ms_hyperv.features & HV_X64_ACCESS_REENLIGHTENMENT);
}

void hyperv_stop_tsc_emulation(void)
{
	u64 status = cr_rdmsr(HV_X64_MSR_TSC_EMULATION_STATUS);
	cr_wrmsr(HV_X64_MSR_TSC_EMULATION_STATUS, status & ~HV_X64_MSR_TSC_EMULATION_IN_PROGRESS);
	tsc_khz = static_cast<unsigned int>(cr_rdmsr(HV_X64_MSR_TSC_FREQUENCY) / 1000);
}

static void __set_hv_tscchange_cb_work(work_struct *)
{
	u64 status = cr_rdmsr(HV_X64_MSR_TSC_EMULATION_STATUS);
	if (!(status & HV_X64_MSR_TSC_EMULATION_IN_PROGRESS))
		return;
	void (*cb)(void) = __atomic_load_n(&hv_reenlightenment_cb, __ATOMIC_ACQUIRE);
	if (cb)
		cb();
}

static delayed_work hv_reenlightenment_work;
static bool work_ready;

static void hv_reenlightenment_work_init(void)
{
	if (!work_ready) {
		INIT_DELAYED_WORK(&hv_reenlightenment_work, __set_hv_tscchange_cb_work);
		work_ready = true;
	}
}

extern "C" void hyperv_reenlightenment_intr(pt_regs *regs)
{
	pt_regs *old = set_irq_regs(regs);
	apic_eoi();
	irq_enter();
	inc_irq_stat(irq_hv_reenlightenment_count);
	hv_reenlightenment_work_init();
	// A tenth of a second lets the hypervisor finish the change first.
	schedule_delayed_work(&hv_reenlightenment_work, HZ / 10);
	irq_exit();
	set_irq_regs(old);
}

void set_hv_tscchange_cb(void (*cb)(void))
{
	if (!hv_reenlightenment_available()) {
		pr_warn("reenlightenment support is unavailable\n");
		return;
	}
	if (!hv_vp_index)
		return;
	hv_reenlightenment_work_init();
	hv_reenlightenment_cb = cb;
	// The callback is in place before the interrupt can come.
	__atomic_thread_fence(__ATOMIC_RELEASE);
	hv_reenlightenment_control re_ctrl{};
	re_ctrl.vector = HYPERV_REENLIGHTENMENT_VECTOR;
	re_ctrl.enabled = 1;
	re_ctrl.target_vp = hv_vp_index[smp_processor_id()];
	cr_wrmsr(HV_X64_MSR_REENLIGHTENMENT_CONTROL, re_ctrl.as_uint64);
	cr_wrmsr(HV_X64_MSR_TSC_EMULATION_CONTROL, HV_X64_MSR_TSC_EMULATION_ENABLED);
}

void clear_hv_tscchange_cb(void)
{
	if (!hv_reenlightenment_available())
		return;
	hv_reenlightenment_control re_ctrl;
	re_ctrl.as_uint64 = cr_rdmsr(HV_X64_MSR_REENLIGHTENMENT_CONTROL);
	re_ctrl.enabled = 0;
	cr_wrmsr(HV_X64_MSR_REENLIGHTENMENT_CONTROL, re_ctrl.as_uint64);
	hv_reenlightenment_cb = nullptr;
}

// A CPU going off line must not stay the notice's target.
void hv_reenlightenment_retarget(unsigned int cpu)
{
	if (!hv_reenlightenment_cb || !hv_vp_index)
		return;
	hv_reenlightenment_control re_ctrl;
	re_ctrl.as_uint64 = cr_rdmsr(HV_X64_MSR_REENLIGHTENMENT_CONTROL);
	if (re_ctrl.target_vp != hv_vp_index[cpu])
		return;
	unsigned int new_cpu = cpumask_any_but(cpu_online_mask, cpu);
	if (new_cpu >= nr_cpu_ids)
		return;
	re_ctrl.target_vp = hv_vp_index[new_cpu];
	cr_wrmsr(HV_X64_MSR_REENLIGHTENMENT_CONTROL, re_ctrl.as_uint64);
}

void hv_reenlightenment_flush(void)
{
	if (work_ready)
		flush_delayed_work(&hv_reenlightenment_work);
}

void hv_reenlightenment_reset(void)
{
	if (work_ready)
		cancel_delayed_work_sync(&hv_reenlightenment_work);
	hv_reenlightenment_cb = nullptr;
	vmbus_handler = nullptr;
	hv_stimer0_handler = nullptr;
}
