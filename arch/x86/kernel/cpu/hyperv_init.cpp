// Hyper-V hypercall set-up once the APIC is up: the guest identity, the
// hypercall page, per-CPU input and assist pages, virtual-processor
// numbers, the clock source and the APIC enlightenments; crash reporting
// and the clean-up before a kexec.
#include <asm/cpu_regs.h>
#include <asm/hypervisor.h>
#include <asm/hyperv.h>
#include <asm/ptrace.h>
#include <asm/x86_init.h>
#include <korva/cpuhotplug.h>
#include <korva/cpumask.h>
#include <korva/errno.h>
#include <korva/irqflags.h>
#include <korva/mm_types.h>
#include <korva/panic.h>
#include <korva/printk.h>
#include <korva/slab.h>
#include <korva/smp.h>

#undef pr_fmt
#define pr_fmt(fmt) "Hyper-V: " fmt

void *hv_hypercall_pg;
void **hyperv_pcpu_input_arg;
u32 *hv_vp_index;
u32 hv_max_vp_index;
void **hv_vp_assist_page;
static int hv_cpuhp_state;
static bool panic_reported;

// The kernel's version code (major << 16 | minor << 8 | sublevel) of release 0.1.0.
constexpr u64 KORVA_VERSION_CODE = (0 << 16) | (1 << 8) | 0;

// Open-source system (bit 63) of type 1, with the kernel's version code.
static u64 guest_os_id(void) { return (1ull << 63) | (1ull << 56) | (KORVA_VERSION_CODE << 16); }

int hv_cpu_init(unsigned int cpu)
{
	void *in = reinterpret_cast<void *>(get_zeroed_page(GFP_KERNEL));
	if (!in)
		return -ENOMEM;
	hyperv_pcpu_input_arg[cpu] = in;
	u32 vp = static_cast<u32>(cr_rdmsr(HV_X64_MSR_VP_INDEX));
	hv_vp_index[cpu] = vp;
	if (vp > hv_max_vp_index)
		hv_max_vp_index = vp;
	if (!hv_vp_assist_page)
		return 0;
	// Kept across off- and online: the hypervisor may still look at it.
	if (!hv_vp_assist_page[cpu])
		hv_vp_assist_page[cpu] = reinterpret_cast<void *>(get_zeroed_page(GFP_KERNEL));
	if (hv_vp_assist_page[cpu])
		cr_wrmsr(HV_X64_MSR_VP_ASSIST_PAGE,
			 (hv_virt_to_phys(hv_vp_assist_page[cpu]) & ~0xfffull) | HV_X64_MSR_VP_ASSIST_PAGE_ENABLE);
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
	hv_reenlightenment_retarget(cpu);
	return 0;
}

static void release_cpu_arrays(void)
{
	kfree(hv_vp_assist_page);
	hv_vp_assist_page = nullptr;
	kfree(hv_vp_index);
	hv_vp_index = nullptr;
}


void hyperv_init(void)
{
	if (!hypervisor_is_type(X86_HYPER_MS_HYPERV))
		return;
	if (!(ms_hyperv.features & HV_X64_MSR_HYPERCALL_AVAILABLE) || !(ms_hyperv.features & HV_X64_MSR_VP_INDEX_AVAILABLE))
		return;
	// Every later step assumes the input pointers; without them no
	// hypercall could be built, so the guest goes on without hypercalls.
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
	hv_hypercall_pg = hv_alloc_hypercall_page();
	if (!hv_hypercall_pg) {
		cr_wrmsr(HV_X64_MSR_GUEST_OS_ID, 0);
		cpuhp_remove_state(static_cast<cpuhp_state>(cpuhp));
		hv_cpuhp_state = 0;
		release_cpu_arrays();
		return;
	}
	hv_enable_page_msr(HV_X64_MSR_HYPERCALL, hv_hypercall_page_phys(hv_hypercall_pg));
	hv_apic_init();
	// INTERIM (docs/interim.md): the PCI set-up has no architecture hook yet;
	// outside EFI this one would answer 1 (go on with direct access) anyway.
	hyperv_setup_clocksource();
}

bool hv_is_hyperv_initialized(void)
{
	if (!hypervisor_is_type(X86_HYPER_MS_HYPERV))
		return false;
	return cr_rdmsr(HV_X64_MSR_HYPERCALL) & HV_X64_MSR_HYPERCALL_ENABLE;
}

void hyperv_report_panic(pt_regs *regs, long err, bool in_die)
{
	if (in_die && !panic_on_oops)
		return;
	if (__atomic_exchange_n(&panic_reported, true, __ATOMIC_ACQ_REL))
		return;
	u64 id = cr_rdmsr(HV_X64_MSR_GUEST_OS_ID);
	cr_wrmsr(HV_X64_MSR_CRASH_P0, static_cast<u64>(err));
	cr_wrmsr(HV_X64_MSR_CRASH_P1, id);
	cr_wrmsr(HV_X64_MSR_CRASH_P2, regs->ip);
	cr_wrmsr(HV_X64_MSR_CRASH_P3, regs->ax);
	cr_wrmsr(HV_X64_MSR_CRASH_P4, regs->sp);
	cr_wrmsr(HV_X64_MSR_CRASH_CTL, HV_CRASH_CTL_CRASH_NOTIFY);
}

void hyperv_report_panic_msg(u64 pa, u64 size)
{
	cr_wrmsr(HV_X64_MSR_CRASH_P0, 0);
	cr_wrmsr(HV_X64_MSR_CRASH_P1, 0);
	cr_wrmsr(HV_X64_MSR_CRASH_P2, 0);
	cr_wrmsr(HV_X64_MSR_CRASH_P3, pa);
	cr_wrmsr(HV_X64_MSR_CRASH_P4, size);
	cr_wrmsr(HV_X64_MSR_CRASH_CTL, HV_CRASH_CTL_CRASH_NOTIFY | HV_CRASH_CTL_CRASH_NOTIFY_MSG);
}

// The page stays mapped: a hypercall already under way on another CPU may
// still be executing it.
static void *hv_retired_pg;

void hyperv_cleanup(void)
{
	cr_wrmsr(HV_X64_MSR_GUEST_OS_ID, 0);
	hv_retired_pg = hv_hypercall_pg;
	hv_hypercall_pg = nullptr;
	cr_wrmsr(HV_X64_MSR_HYPERCALL, 0);
	cr_wrmsr(HV_X64_MSR_REFERENCE_TSC, 0);
}

void hyperv_reset_state(void)
{
	if (hv_cpuhp_state > 0)
		cpuhp_remove_state_nocalls(static_cast<cpuhp_state>(hv_cpuhp_state));
	hv_cpuhp_state = 0;
	hv_apic_reset();
	hv_clocks_reset();
	hv_reenlightenment_reset();
	hyperv_platform_reset();
	for (unsigned int cpu = 0; hyperv_pcpu_input_arg && cpu < nr_cpu_ids; cpu++)
		free_page(reinterpret_cast<unsigned long>(hyperv_pcpu_input_arg[cpu]));
	for (unsigned int cpu = 0; hv_vp_assist_page && cpu < nr_cpu_ids; cpu++)
		free_page(reinterpret_cast<unsigned long>(hv_vp_assist_page[cpu]));
	hv_free_hypercall_page(hv_hypercall_pg);
	hv_free_hypercall_page(hv_retired_pg);
	hv_hypercall_pg = hv_retired_pg = nullptr;
	kfree(hyperv_pcpu_input_arg);
	kfree(hv_vp_assist_page);
	kfree(hv_vp_index);
	hyperv_pcpu_input_arg = nullptr;
	hv_vp_assist_page = nullptr;
	hv_vp_index = nullptr;
	panic_reported = false;
	hv_max_vp_index = 0;
}
