// Guest of Hyper-V: detection through the hypervisor's CPUID leaves and the
// platform choices it implies, made once on the boot processor.
#include <asm/cpu_regs.h>
#include <asm/cpufeature.h>
#include <asm/guest_platform.h>
#include <asm/hypervisor.h>
#include <asm/hyperv.h>
#include <asm/irq_vectors.h>
#include <asm/mp_config.h>
#include <asm/nmi.h>
#include <asm/x86_init.h>
#include <korva/atomic.h>
#include <korva/i8253.h>
#include <korva/panic.h>
#include <korva/printk.h>
#include <korva/reboot.h>
#include <korva/smp.h>
#include <korva/string.h>
#include <korva/tsc.h>
#include <korva/workqueue.h>
#ifndef KORVA_HOST
#include <asm/entry.h>
#endif

#undef pr_fmt
#define pr_fmt(fmt) "Hyper-V: " fmt

ms_hyperv_info ms_hyperv;
void (*hv_kexec_handler)(void);
void (*hv_crash_handler)(pt_regs *regs);

#ifndef KORVA_HOST
extern "C" void hyperv_callback_vector(void);
extern "C" void hyperv_reenlightenment_vector(void);
extern "C" void hv_stimer0_callback_vector(void);
#endif

u32 ms_hyperv_platform(void)
{
	if (!boot_cpu_has(X86_FEATURE_HYPERVISOR))
		return 0;
	cpuid_regs r = x86_cpuid_hook(HYPERV_CPUID_VENDOR_AND_MAX_FUNCTIONS, 0);
	char sig[12];
	memcpy(sig, &r.ebx, 4);
	memcpy(sig + 4, &r.ecx, 4);
	memcpy(sig + 8, &r.edx, 4);
	if (r.eax >= HYPERV_CPUID_MIN && r.eax <= HYPERV_CPUID_MAX && !memcmp("Microsoft Hv", sig, 12))
		return HYPERV_CPUID_VENDOR_AND_MAX_FUNCTIONS;
	return 0;
}

static unsigned long hv_get_tsc_khz(void) { return static_cast<unsigned long>(cr_rdmsr(HV_X64_MSR_TSC_FREQUENCY) / 1000); }

// Only the first CPU to see an unknown NMI may panic on it ("not handled"
// lets the NMI code panic); the others would report the same event again
// over the first one's report, so for them it counts as handled.
static atomic_t nmi_cpu = ATOMIC_INIT(-1);

int hv_nmi_unknown(unsigned int, pt_regs *)
{
	if (!unknown_nmi_panic)
		return NMI_DONE;
	int this_cpu = static_cast<int>(raw_smp_processor_id());
	if (atomic_cmpxchg(&nmi_cpu, -1, this_cpu) != -1)
		return NMI_HANDLED;
	return NMI_DONE;
}

static nmiaction hv_nmi_action = {
	.list = {},
	.handler = hv_nmi_unknown,
	.max_duration = 0,
	.flags = NMI_FLAG_FIRST,
	.name = "hv_nmi_unknown",
};

// INTERIM (docs/interim.md): no kexec yet, so none is ever in progress.
static constexpr bool kexec_in_progress = false;
static void (*native_shutdown)(void);
static void (*native_crash_shutdown)(pt_regs *regs);

static void hv_machine_shutdown(void)
{
	if (kexec_in_progress && hv_kexec_handler)
		hv_kexec_handler();
	if (native_shutdown)
		native_shutdown();
}

static void hv_machine_crash_shutdown(pt_regs *regs)
{
	if (hv_crash_handler)
		hv_crash_handler(regs);
	if (native_crash_shutdown)
		native_crash_shutdown(regs);
}

void ms_hyperv_init_platform(void)
{
	cpuid_regs f = x86_cpuid_hook(HYPERV_CPUID_FEATURES, 0);
	ms_hyperv.features = f.eax;
	ms_hyperv.misc_features = f.edx;
	ms_hyperv.hints = x86_cpuid_hook(HYPERV_CPUID_ENLIGHTMENT_INFO, 0).eax;
	pr_info("features 0x%x, hints 0x%x, misc 0x%x\n", ms_hyperv.features, ms_hyperv.hints,
		ms_hyperv.misc_features);
	cpuid_regs lim = x86_cpuid_hook(HYPERV_CPUID_IMPLEMENT_LIMITS, 0);
	ms_hyperv.max_vp_index = lim.eax;
	ms_hyperv.max_lp_index = lim.ebx;
	pr_debug("max %u virtual processors, %u logical processors\n", ms_hyperv.max_vp_index,
		 ms_hyperv.max_lp_index);
	if (x86_cpuid_hook(HYPERV_CPUID_VENDOR_AND_MAX_FUNCTIONS, 0).eax >= HYPERV_CPUID_VERSION) {
		cpuid_regs v = x86_cpuid_hook(HYPERV_CPUID_VERSION, 0);
		printk(KERN_INFO "Hyper-V Host Build:%d-%d.%d-%d-%d.%d\n", v.eax, v.ebx >> 16, v.ebx & 0xffff, v.ecx,
		       v.edx >> 24, v.edx & 0xffffff);
	}
	bool freq = (ms_hyperv.features & HV_X64_ACCESS_FREQUENCY_MSRS) &&
		    (ms_hyperv.misc_features & HV_FEATURE_FREQUENCY_MSRS_AVAILABLE);
	if (freq) {
		x86_platform.calibrate_tsc = hv_get_tsc_khz;
		x86_platform.calibrate_cpu = hv_get_tsc_khz;
	}
	if (ms_hyperv.hints & HV_X64_ENLIGHTENED_VMCS_RECOMMENDED)
		ms_hyperv.nested_features = x86_cpuid_hook(HYPERV_CPUID_NESTED_FEATURES, 0).eax;
	if (ms_hyperv.misc_features & HV_FEATURE_GUEST_CRASH_MSR_AVAILABLE)
		crash_kexec_post_notifiers = true;
	if (freq) {
		u64 hz = cr_rdmsr(HV_X64_MSR_APIC_FREQUENCY);
		guest_platform.lapic_timer_frequency = static_cast<unsigned int>(hz / 250);
		pr_info("LAPIC Timer Frequency: %#x\n", guest_platform.lapic_timer_frequency);
	}
	__register_nmi_handler(NMI_UNKNOWN, &hv_nmi_action);

	no_timer_check = 1;
	guest_platform.no_timer_check = true;
	if (machine_ops.shutdown != hv_machine_shutdown) {
		native_shutdown = machine_ops.shutdown;
		native_crash_shutdown = machine_ops.crash_shutdown;
		machine_ops.shutdown = hv_machine_shutdown;
		machine_ops.crash_shutdown = hv_machine_crash_shutdown;
	}
	mark_tsc_unstable("running on Hyper-V");
	// INTERIM (docs/interim.md): no EFI boot in this image, so the NMI
	// reason keeps its port read.
	i8253_clear_counter_on_shutdown = false;

	x86_platform.apic_post_init = hyperv_init;
	// INTERIM (docs/interim.md): the TLB flush by hypercall is not built;
	// remote flushes keep their IPIs.

#ifndef KORVA_HOST
	alloc_intr_gate(HYPERVISOR_CALLBACK_VECTOR, reinterpret_cast<const void *>(hyperv_callback_vector));
	if (ms_hyperv.features & HV_X64_ACCESS_REENLIGHTENMENT)
		alloc_intr_gate(HYPERV_REENLIGHTENMENT_VECTOR,
				reinterpret_cast<const void *>(hyperv_reenlightenment_vector));
	if (ms_hyperv.misc_features & HV_STIMER_DIRECT_MODE_AVAILABLE)
		alloc_intr_gate(HYPERV_STIMER0_VECTOR, reinterpret_cast<const void *>(hv_stimer0_callback_vector));
#endif
}

const hypervisor_x86 x86_hyper_ms_hyperv = {
	.name = "Microsoft Hyper-V",
	.detect = ms_hyperv_platform,
	.type = X86_HYPER_MS_HYPERV,
	.init = {.init_platform = ms_hyperv_init_platform},
	.runtime = {},
};

// Undoes the platform set-up (tests).
void hyperv_platform_reset(void)
{
	unregister_nmi_handler(NMI_UNKNOWN, "hv_nmi_unknown");
	atomic_set(&nmi_cpu, -1);
	if (machine_ops.shutdown == hv_machine_shutdown) {
		machine_ops.shutdown = native_shutdown;
		machine_ops.crash_shutdown = native_crash_shutdown;
	}
	if (x86_platform.apic_post_init == hyperv_init)
		x86_platform.apic_post_init = nullptr;
	i8253_clear_counter_on_shutdown = true;
	ms_hyperv = {};
	hv_kexec_handler = nullptr;
	hv_crash_handler = nullptr;
}
