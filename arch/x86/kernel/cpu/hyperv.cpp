// Guest of Hyper-V: detection through the hypervisor's CPUID leaves, the
// platform choices it implies, the hypercall page, virtual-processor
// numbers, the reference clocks, crash reporting and IPIs by hypercall.
#include <asm/cpu_regs.h>
#include <asm/cpufeature.h>
#include <asm/guest_platform.h>
#include <asm/hypervisor.h>
#include <asm/x86_init.h>
#include <korva/bitmap.h>
#include <korva/cpuhotplug.h>
#include <korva/cpumask.h>
#include <korva/errno.h>
#include <korva/irqflags.h>
#include <korva/mm_types.h>
#include <korva/percpu.h>
#include <korva/printk.h>
#include <korva/slab.h>
#include <korva/smp.h>
#include <korva/string.h>

#undef pr_fmt
#define pr_fmt(fmt) "Hyper-V: " fmt

constexpr u32 HYPERV_CPUID_VENDOR_AND_MAX_FUNCTIONS = 0x40000000, HYPERV_CPUID_VERSION = 0x40000002,
	      HYPERV_CPUID_FEATURES = 0x40000003, HYPERV_CPUID_ENLIGHTMENT_INFO = 0x40000004,
	      HYPERV_CPUID_IMPLEMENT_LIMITS = 0x40000005, HYPERV_CPUID_NESTED_FEATURES = 0x4000000a,
	      HYPERV_CPUID_MIN = 0x40000005, HYPERV_CPUID_MAX = 0x4000ffff;
constexpr u32 HV_X64_MSR_GUEST_OS_ID = 0x40000000, HV_X64_MSR_HYPERCALL = 0x40000001,
	      HV_X64_MSR_VP_INDEX = 0x40000002, HV_X64_MSR_TIME_REF_COUNT = 0x40000020,
	      HV_X64_MSR_REFERENCE_TSC = 0x40000021, HV_X64_MSR_TSC_FREQUENCY = 0x40000022,
	      HV_X64_MSR_APIC_FREQUENCY = 0x40000023, HV_X64_MSR_VP_ASSIST_PAGE = 0x40000073,
	      HV_X64_MSR_CRASH_P0 = 0x40000100, HV_X64_MSR_CRASH_CTL = 0x40000105;
constexpr u32 HV_MSR_TIME_REF_COUNT_AVAILABLE = 1u << 1, HV_X64_MSR_HYPERCALL_AVAILABLE = 1u << 5,
	      HV_X64_MSR_VP_INDEX_AVAILABLE = 1u << 6, HV_MSR_REFERENCE_TSC_AVAILABLE = 1u << 9,
	      HV_X64_ACCESS_FREQUENCY_MSRS = 1u << 11;
constexpr u32 HV_FEATURE_FREQUENCY_MSRS_AVAILABLE = 1u << 8, HV_FEATURE_GUEST_CRASH_MSR_AVAILABLE = 1u << 10;
constexpr u32 HV_X64_CLUSTER_IPI_RECOMMENDED = 1u << 10, HV_X64_EX_PROCESSOR_MASKS_RECOMMENDED = 1u << 11,
	      HV_X64_ENLIGHTENED_VMCS_RECOMMENDED = 1u << 14;
constexpr u64 HV_CRASH_CTL_CRASH_NOTIFY = 1ull << 63;
constexpr u16 HVCALL_SEND_IPI = 0x000b, HVCALL_SEND_IPI_EX = 0x0015;
constexpr u64 HV_HYPERCALL_FAST_BIT = 1ull << 16, HV_HYPERCALL_VARHEAD_OFFSET = 17;
constexpr u32 HV_VP_INDEX_INVALID = 0xffffffff;

ms_hyperv_info ms_hyperv;
u32 *hv_vp_index;
u32 hv_max_vp_index;
static void *hv_hypercall_pg;
static void *hv_tsc_pg;
static void *hv_retired_pg; // the page the hypervisor no longer calls through
static void **hyperv_pcpu_input_arg;
static void **hv_vp_assist_page;
static bool hyperv_detected;
static bool panic_reported;

static u64 no_hypercall(u64, u64, u64) { return 2; /* invalid code: no hypervisor here */ }
static u64 no_fast_hypercall(u64, u64, u64) { return 2; }
// INTERIM (docs/interim.md): hypercalls go through a hook; the call into
// the hypercall page is written when a Hyper-V host can run this kernel.
u64 (*hv_hypercall_hook)(u64 control, u64 input, u64 output) = no_hypercall;
u64 (*hv_fast_hypercall_hook)(u64 control, u64 in1, u64 in2) = no_fast_hypercall;

// The kernel's version code (major << 16 | minor << 8 | sublevel) of release 0.1.0.
constexpr u64 KORVA_VERSION_CODE = (0 << 16) | (1 << 8) | 0;

static u64 guest_os_id(void)
{
	return (1ull << 63) | (1ull << 56) | (static_cast<u64>(KORVA_VERSION_CODE) << 16);
}

u32 ms_hyperv_platform(void)
{
	if (!boot_cpu_has(X86_FEATURE_HYPERVISOR))
		return 0;
	cpuid_regs r = x86_cpuid_hook(HYPERV_CPUID_VENDOR_AND_MAX_FUNCTIONS, 0);
	char sig[12];
	memcpy(sig, &r.ebx, 4);
	memcpy(sig + 4, &r.ecx, 4);
	memcpy(sig + 8, &r.edx, 4);
	if (r.eax >= HYPERV_CPUID_MIN && r.eax <= HYPERV_CPUID_MAX && !memcmp("Microsoft Hv", sig, 12)) {
		hyperv_detected = true;
		return HYPERV_CPUID_VENDOR_AND_MAX_FUNCTIONS;
	}
	return 0;
}

static unsigned long hv_get_tsc_khz(void) { return static_cast<unsigned long>(cr_rdmsr(HV_X64_MSR_TSC_FREQUENCY) / 1000); }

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
	if (freq) {
		u64 hz = cr_rdmsr(HV_X64_MSR_APIC_FREQUENCY);
		guest_platform.lapic_timer_frequency = static_cast<unsigned int>(hz / 250);
		pr_info("LAPIC Timer Frequency: %#x\n", guest_platform.lapic_timer_frequency);
	}
	// INTERIM (docs/interim.md): the unknown-NMI handler, the kexec and
	// crash shutdown hooks, the EFI NMI-reason read, the 8253 shutdown
	// switch and the interrupt vectors wait for their subsystems.
	guest_platform.no_timer_check = true;
	guest_platform.tsc_unstable_reason = "running on Hyper-V";
	x86_platform.apic_post_init = hyperv_init;
}

const hypervisor_x86 x86_hyper_ms_hyperv = {
	.name = "Microsoft Hyper-V",
	.detect = ms_hyperv_platform,
	.type = X86_HYPER_MS_HYPERV,
	.init = {.init_platform = ms_hyperv_init_platform},
	.runtime = {},
};

// INTERIM (docs/interim.md): a page the hypervisor may execute: ordinary
// zeroed pages until page attributes can make them read-and-execute.
static void *alloc_guest_page(void) { return reinterpret_cast<void *>(get_zeroed_page(GFP_KERNEL)); }
static u64 page_frame(void *p)
{
#ifndef KORVA_HOST
	return __pa(p) >> 12;
#else
	return reinterpret_cast<u64>(p) >> 12;
#endif
}

int hv_cpu_init(unsigned int cpu)
{
	void *in = alloc_guest_page();
	if (!in)
		return -ENOMEM;
	hyperv_pcpu_input_arg[cpu] = in;
	u32 vp = static_cast<u32>(cr_rdmsr(HV_X64_MSR_VP_INDEX));
	hv_vp_index[cpu] = vp;
	if (vp > hv_max_vp_index)
		hv_max_vp_index = vp;
	if (!hv_vp_assist_page)
		return 0;
	if (!hv_vp_assist_page[cpu])
		hv_vp_assist_page[cpu] = alloc_guest_page();
	if (hv_vp_assist_page[cpu])
		cr_wrmsr(HV_X64_MSR_VP_ASSIST_PAGE, (page_frame(hv_vp_assist_page[cpu]) << 12) | 1);
	return 0;
}

int hv_cpu_die(unsigned int cpu)
{
	unsigned long f = arch_local_irq_save();
	void *in = hyperv_pcpu_input_arg[cpu];
	hyperv_pcpu_input_arg[cpu] = nullptr;
	arch_local_irq_restore(f);
	free_page(reinterpret_cast<unsigned long>(in));
	if (hv_vp_assist_page && hv_vp_assist_page[cpu])
		cr_wrmsr(HV_X64_MSR_VP_ASSIST_PAGE, 0);
	return 0;
}

static int hv_cpuhp_state;

static void release_cpu_arrays(void)
{
	kfree(hv_vp_assist_page);
	hv_vp_assist_page = nullptr;
	kfree(hv_vp_index);
	hv_vp_index = nullptr;
}

void hyperv_init(void)
{
	if (!hyperv_detected)
		return;
	if (!(ms_hyperv.features & HV_X64_MSR_HYPERCALL_AVAILABLE) || !(ms_hyperv.features & HV_X64_MSR_VP_INDEX_AVAILABLE))
		return;
	hyperv_pcpu_input_arg = static_cast<void **>(kcalloc(nr_cpu_ids, sizeof(void *), GFP_KERNEL));
	if (!hyperv_pcpu_input_arg)
		return;
	hv_vp_index = static_cast<u32 *>(kmalloc_array(nr_cpu_ids, sizeof(u32), GFP_KERNEL));
	if (!hv_vp_index)
		return;
	for (unsigned int i = 0; i < nr_cpu_ids; i++)
		hv_vp_index[i] = HV_VP_INDEX_INVALID;
	hv_vp_assist_page = static_cast<void **>(kcalloc(nr_cpu_ids, sizeof(void *), GFP_KERNEL));
	if (!hv_vp_assist_page) {
		ms_hyperv.hints &= ~HV_X64_ENLIGHTENED_VMCS_RECOMMENDED;
		kfree(hv_vp_index);
		hv_vp_index = nullptr;
		return;
	}
	// Runs the online step at once on every processor already up.
	int cpuhp = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "x86/hyperv_init:online", hv_cpu_init, hv_cpu_die);
	if (cpuhp < 0) {
		release_cpu_arrays();
		return;
	}
	hv_cpuhp_state = cpuhp;
	cr_wrmsr(HV_X64_MSR_GUEST_OS_ID, guest_os_id());
	hv_hypercall_pg = alloc_guest_page();
	if (!hv_hypercall_pg) {
		cr_wrmsr(HV_X64_MSR_GUEST_OS_ID, 0);
		cpuhp_remove_state(static_cast<cpuhp_state>(cpuhp));
		hv_cpuhp_state = 0;
		release_cpu_arrays();
		return;
	}
	u64 hc = cr_rdmsr(HV_X64_MSR_HYPERCALL);
	hc = (hc & 0xffe) | 1 | (page_frame(hv_hypercall_pg) << 12);
	cr_wrmsr(HV_X64_MSR_HYPERCALL, hc);
	if (ms_hyperv.hints & HV_X64_CLUSTER_IPI_RECOMMENDED)
		pr_info("Using IPI hypercalls\n");
	if (ms_hyperv.features & HV_MSR_REFERENCE_TSC_AVAILABLE) {
		hv_tsc_pg = alloc_guest_page();
		if (hv_tsc_pg) {
			u64 t = cr_rdmsr(HV_X64_MSR_REFERENCE_TSC);
			cr_wrmsr(HV_X64_MSR_REFERENCE_TSC, (t & 0xffe) | 1 | (page_frame(hv_tsc_pg) << 12));
		}
	}
}

u64 hv_read_reference_counter(void) { return cr_rdmsr(HV_X64_MSR_TIME_REF_COUNT); }

bool hv_is_hyperv_initialized(void)
{
	if (!hyperv_detected)
		return false;
	return cr_rdmsr(HV_X64_MSR_HYPERCALL) & 1;
}

void hyperv_report_panic(u64 ip, u64 ax, u64 sp, long err, bool in_die)
{
	// INTERIM (docs/interim.md): no "panic on oops" setting yet: a report
	// from the die path is always skipped.
	if (in_die)
		return;
	if (panic_reported)
		return;
	panic_reported = true;
	u64 id = cr_rdmsr(HV_X64_MSR_GUEST_OS_ID);
	cr_wrmsr(HV_X64_MSR_CRASH_P0, static_cast<u64>(err));
	cr_wrmsr(HV_X64_MSR_CRASH_P0 + 1, id);
	cr_wrmsr(HV_X64_MSR_CRASH_P0 + 2, ip);
	cr_wrmsr(HV_X64_MSR_CRASH_P0 + 3, ax);
	cr_wrmsr(HV_X64_MSR_CRASH_P0 + 4, sp);
	cr_wrmsr(HV_X64_MSR_CRASH_CTL, HV_CRASH_CTL_CRASH_NOTIFY);
}

void hyperv_cleanup(void)
{
	cr_wrmsr(HV_X64_MSR_GUEST_OS_ID, 0);
	hv_retired_pg = hv_hypercall_pg;
	hv_hypercall_pg = nullptr;
	cr_wrmsr(HV_X64_MSR_HYPERCALL, 0);
	cr_wrmsr(HV_X64_MSR_REFERENCE_TSC, 0);
}

// The extended form over sparse 64-processor banks.
static bool __send_ipi_mask_ex(const unsigned long *mask, unsigned int nbits, int vector)
{
	if (!(ms_hyperv.hints & HV_X64_EX_PROCESSOR_MASKS_RECOMMENDED))
		return false;
	unsigned long f = arch_local_irq_save();
	bool done = false;
	auto *in = static_cast<u64 *>(hyperv_pcpu_input_arg ? hyperv_pcpu_input_arg[smp_processor_id()] : nullptr);
	if (in) {
		in[0] = static_cast<u32>(vector);
		u64 *format = &in[1], *valid = &in[2], *banks = &in[3];
		unsigned int nbanks = 0;
		bool all = bitmap_equal(mask, cpumask_bits(cpu_present_mask), nbits) || hv_max_vp_index >= 4096;
		bool ok = true;
		if (all) {
			*format = 1;
			*valid = 0;
		} else {
			*format = 0;
			unsigned int max_bank = hv_max_vp_index / 64;
			for (unsigned int b = 0; b <= max_bank; b++)
				banks[b] = 0;
			for (unsigned int cpu = 0; cpu < nbits && ok; cpu++) {
				if (!test_bit(cpu, mask))
					continue;
				u32 vp = hv_vp_index[cpu];
				if (vp == HV_VP_INDEX_INVALID) {
					ok = false;
					break;
				}
				banks[vp / 64] |= 1ull << (vp % 64);
				if (vp / 64 + 1 > nbanks)
					nbanks = vp / 64 + 1;
			}
			*valid = nbanks >= 64 ? ~0ull : (1ull << nbanks) - 1;
		}
		if (ok) {
			u64 control = HVCALL_SEND_IPI_EX | (static_cast<u64>(nbanks) << HV_HYPERCALL_VARHEAD_OFFSET);
			done = (hv_hypercall_hook(control, reinterpret_cast<u64>(in), 0) & 0xffff) == 0;
		}
	}
	arch_local_irq_restore(f);
	return done;
}

bool hv_send_ipi_mask(const unsigned long *mask, unsigned int nbits, int vector)
{
	unsigned int first = find_first_bit(mask, nbits);
	if (first >= nbits)
		return true;
	if (!hv_hypercall_pg || vector < 0x10 || vector > 0xff)
		return false;
	unsigned int last = find_last_bit(mask, nbits);
	if (hv_vp_index[last] != HV_VP_INDEX_INVALID && hv_vp_index[last] >= 64)
		return __send_ipi_mask_ex(mask, nbits, vector);
	u64 vps = 0;
	for (unsigned int cpu = first; cpu < nbits; cpu++) {
		if (!test_bit(cpu, mask))
			continue;
		u32 vp = hv_vp_index[cpu];
		if (vp == HV_VP_INDEX_INVALID)
			return false;
		if (vp >= 64)
			return __send_ipi_mask_ex(mask, nbits, vector);
		vps |= 1ull << vp;
	}
	return (hv_fast_hypercall_hook(HVCALL_SEND_IPI | HV_HYPERCALL_FAST_BIT, static_cast<u32>(vector), vps) &
		0xffff) == 0;
}

void hyperv_reset_state(void)
{
	if (hv_cpuhp_state > 0)
		cpuhp_remove_state_nocalls(static_cast<cpuhp_state>(hv_cpuhp_state));
	hv_cpuhp_state = 0;
	if (x86_platform.apic_post_init == hyperv_init)
		x86_platform.apic_post_init = nullptr;
	for (unsigned int cpu = 0; hyperv_pcpu_input_arg && cpu < nr_cpu_ids; cpu++)
		free_page(reinterpret_cast<unsigned long>(hyperv_pcpu_input_arg[cpu]));
	for (unsigned int cpu = 0; hv_vp_assist_page && cpu < nr_cpu_ids; cpu++)
		free_page(reinterpret_cast<unsigned long>(hv_vp_assist_page[cpu]));
	free_page(reinterpret_cast<unsigned long>(hv_hypercall_pg));
	free_page(reinterpret_cast<unsigned long>(hv_tsc_pg));
	free_page(reinterpret_cast<unsigned long>(hv_retired_pg));
	hv_retired_pg = nullptr;
	kfree(hyperv_pcpu_input_arg);
	kfree(hv_vp_assist_page);
	kfree(hv_vp_index);
	hyperv_pcpu_input_arg = nullptr;
	hv_vp_assist_page = nullptr;
	hv_vp_index = nullptr;
	hv_tsc_pg = nullptr;
	ms_hyperv = {};
	hyperv_detected = false;
	panic_reported = false;
	hv_hypercall_pg = nullptr;
	hv_max_vp_index = 0;
}
