// The Hyper-V guest against a model of the hypervisor: its CPUID leaves and
// synthetic registers (the processor model), its hypercalls (a fake behind
// the hypercall page) and its reference TSC page. The cases that set the
// platform up change machine-wide state and run on the host only.
#include "../../../../lib/tests/log_capture.h"
#include "cpu_model.h"
#include <asm/apic.h>
#include <asm/guest_platform.h>
#include <asm/hardirq.h>
#include <asm/hypervisor.h>
#include <asm/hyperv.h>
#include <asm/irq_vectors.h>
#include <asm/mp_config.h>
#include <asm/nmi.h>
#include <asm/ptrace.h>
#include <korva/clocksource.h>
#include <korva/cpumask.h>
#include <korva/mm_types.h>
#include <korva/i8253.h>
#include <korva/jiffies.h>
#include <korva/ktest.h>
#include <korva/panic.h>
#include <korva/reboot.h>
#include <korva/slab.h>
#include <korva/smp.h>
#include <korva/string.h>
#include <korva/tsc.h>

#ifdef KORVA_HOST
extern const char *host_tsc_unstable_reason;
extern unsigned long host_last_work_delay;
#endif

namespace {

// The hypervisor's side of the hypercalls: what each call carried, and the
// status to answer with.
struct hv_model {
	int calls;
	u64 control, rdx, r8;
	u64 format, valid, bank[3];
	u64 status;
	// Repeated calls: how many repetitions one pass completes.
	unsigned int reps_per_pass;
	u64 starts[8];
};
constinit hv_model hm;

u64 fake_entry(void *, u64 control, u64 rdx, u64 r8)
{
	if (hm.calls < 8)
		hm.starts[hm.calls] = (control >> 48) & 0xfff;
	hm.calls++;
	hm.control = control;
	hm.rdx = rdx;
	hm.r8 = r8;
	u16 code = control & 0xffff;
	if (code == HVCALL_SEND_IPI_EX) {
		auto *in = static_cast<const hv_send_ipi_ex *>(hv_phys_to_virt(rdx));
		hm.format = in->vp_set.format;
		hm.valid = in->vp_set.valid_bank_mask;
		for (int b = 0; b < 3; b++)
			hm.bank[b] = in->vp_set.bank_contents[b];
	}
	if (hm.reps_per_pass) {
		u64 total = (control >> 32) & 0xfff, start = (control >> 48) & 0xfff;
		u64 done = start + hm.reps_per_pass < total ? start + hm.reps_per_pass : total;
		return hm.status | (done << 32);
	}
	return hm.status;
}

// Hypercall state as hyperv_init leaves it, for the cases that exercise
// the calls alone: a page, an input page for CPU 0 and the index table.
struct hv_calls_guard {
	u64 (*entry)(void *, u64, u64, u64) = hv_hypercall_entry;
	u32 hints = ms_hyperv.hints;
	hv_calls_guard(u32 vp0)
	{
		hyperv_reset_state();
		hm = hv_model{};
		hv_hypercall_entry = fake_entry;
		hv_hypercall_pg = hv_alloc_hypercall_page();
		hyperv_pcpu_input_arg = static_cast<void **>(kcalloc(nr_cpu_ids, sizeof(void *), GFP_KERNEL));
		// Every CPU's page: the case may move between processors.
		for (unsigned int i = 0; i < nr_cpu_ids; i++)
			hyperv_pcpu_input_arg[i] = reinterpret_cast<void *>(get_zeroed_page(GFP_KERNEL));
		hv_vp_index = static_cast<u32 *>(kmalloc_array(nr_cpu_ids, sizeof(u32), GFP_KERNEL));
		for (unsigned int i = 0; i < nr_cpu_ids; i++)
			hv_vp_index[i] = HV_VP_INDEX_INVALID;
		hv_vp_index[0] = vp0;
		hv_max_vp_index = vp0;
	}
	~hv_calls_guard()
	{
		hyperv_reset_state();
		hv_hypercall_entry = entry;
		ms_hyperv.hints = hints;
	}
};

void leaves_for(u32 max, const char *sig, u32 features, u32 misc, u32 hints, model_leaf *out)
{
	out[0] = {0x40000000, 0, {max, sig_word(sig, 0), sig_word(sig, 4), sig_word(sig, 8)}};
	out[1] = {0x40000003, 0, {features, 0, 0, misc}};
	out[2] = {0x40000004, 0, {hints, 0, 0, 0}};
	out[3] = {0x40000005, 0, {64, 8, 0, 0}};
	out[4] = {};
}

} // namespace

KTEST(hyperv, detection)
{
	struct {
		u32 max;
		const char *sig;
		bool hv_bit;
		u32 prio;
	} cases[] = {
		{0x4000000a, "Microsoft Hv", true, 0x40000000},
		{0x40000005, "Microsoft Hv", true, 0x40000000},
		{0x40000004, "Microsoft Hv", true, 0}, // too few leaves
		{0x40010000, "Microsoft Hv", true, 0},
		{0x4000000a, "TesselTessel", true, 0},
		{0x4000000a, "Microsoft Hv", false, 0},
	};
	for (const auto &c : cases) {
		boot_cpu_guard boot;
		model_leaf leaves[5];
		leaves_for(c.max, c.sig, 0, 0, 0, leaves);
		cpu_model cpu(leaves);
		if (c.hv_bit)
			set_cpu_cap(&boot_cpu_data, X86_FEATURE_HYPERVISOR);
		KEXPECT_EQ(ms_hyperv_platform(), c.prio);
	}
}

KTEST(hyperv, fast_ipi_hypercall)
{
	cpu_model cpu;
	hv_calls_guard g(3);
	ms_hyperv.hints = 0;
	unsigned int self = 0;
	cpumask mask;
	cpumask_clear(&mask);
	cpumask_set_cpu(self, &mask);
	// One virtual processor below 64: the fast call with a 64-bit mask.
	KEXPECT_TRUE(__send_ipi_mask(&mask, 0xfd));
	KEXPECT_EQ(hm.control, static_cast<u64>(HVCALL_SEND_IPI) | HV_HYPERCALL_FAST_BIT);
	KEXPECT_EQ(hm.rdx, 0xfdull);
	KEXPECT_EQ(hm.r8, 1ull << 3);
	// Vectors outside 0x10..0xff never go to the hypervisor.
	hm.calls = 0;
	KEXPECT_FALSE(__send_ipi_mask(&mask, 0x02));
	KEXPECT_FALSE(__send_ipi_mask(&mask, 0x100));
	KEXPECT_EQ(hm.calls, 0);
	// An empty mask is done at once.
	cpumask none;
	cpumask_clear(&none);
	KEXPECT_TRUE(__send_ipi_mask(&none, 0xfd));
	// A refused call is not done: the caller uses the APIC.
	hm.status = 3;
	KEXPECT_FALSE(__send_ipi_mask(&mask, 0xfd));
	hm.status = 0;
	// Index still unknown, or 64 and up without the extended form.
	hv_vp_index[self] = HV_VP_INDEX_INVALID;
	KEXPECT_FALSE(__send_ipi_mask(&mask, 0xfd));
	hv_vp_index[self] = 70;
	hv_max_vp_index = 70;
	hm.calls = 0;
	KEXPECT_FALSE(__send_ipi_mask(&mask, 0xfd));
	KEXPECT_EQ(hm.calls, 0);
	// No hypercall page (given back before a kexec): nothing is called.
	hv_vp_index[self] = 3;
	hyperv_cleanup();
	KEXPECT_FALSE(__send_ipi_mask(&mask, 0xfd));
	KEXPECT_EQ(hv_do_hypercall(HVCALL_SEND_IPI_EX, nullptr, nullptr), U64_MAX);
	KEXPECT_EQ(hm.calls, 0);
}

KTEST(hyperv, repeated_hypercall_resumes)
{
	hv_calls_guard g(0);
	hm.reps_per_pass = 3;
	u64 status = hv_do_rep_hypercall(0x0003, 10, 0, hyperv_pcpu_input_arg[0], nullptr);
	KEXPECT_EQ(status & 0xffff, 0ull);
	KEXPECT_EQ((status >> 32) & 0xfff, 10ull);
	KASSERT_EQ(hm.calls, 4);
	const u64 want[] = {0, 3, 6, 9};
	for (int i = 0; i < 4; i++)
		KEXPECT_EQ(hm.starts[i], want[i]);
	KEXPECT_EQ((hm.control >> 32) & 0xfff, 10ull);
	// A failure ends the series at once.
	hm = hv_model{};
	hm.reps_per_pass = 3;
	hm.status = 5;
	KEXPECT_EQ(hv_do_rep_hypercall(0x0003, 10, 0, nullptr, nullptr) & 0xffff, 5ull);
	KEXPECT_EQ(hm.calls, 1);
}

KTEST(hyperv, msr_apic_access)
{
	cpu_model cpu;
	hv_apic_eoi_write(APIC_EOI, 0);
	KEXPECT_EQ(cpu.get(HV_X64_MSR_EOI), 0ull);
	cpu.set(HV_X64_MSR_EOI, 7);
	hv_apic_write(APIC_EOI, 0);
	KEXPECT_EQ(cpu.get(HV_X64_MSR_EOI), 0ull);
	hv_apic_write(APIC_TASKPRI, 0x20);
	KEXPECT_EQ(cpu.get(HV_X64_MSR_TPR), 0x20ull);
	KEXPECT_EQ(hv_apic_read(APIC_TASKPRI), 0x20u);
	cpu.set(HV_X64_MSR_TPR, 0x30);
	KEXPECT_EQ(hv_apic_read(APIC_TASKPRI), 0x30u);
	// The destination goes to the top byte of the one 64-bit register.
	hv_apic_icr_write(0x4000 | 0xfd, 5);
	KEXPECT_EQ(cpu.get(HV_X64_MSR_ICR), (5ull << 56) | 0x40fd);
	KEXPECT_EQ(hv_apic_icr_read(), (5ull << 56) | 0x40fd);
}

namespace {
u64 page_tsc;
int tsc_reads;
ms_hyperv_tsc_page *changing_page;
u64 tsc_then_change(void)
{
	// The hypervisor rewrites the page during the first read.
	if (tsc_reads++ == 0 && changing_page) {
		changing_page->tsc_sequence = changing_page->tsc_sequence + 1;
		changing_page->tsc_offset = 100;
	}
	return page_tsc;
}
} // namespace

KTEST(hyperv, tsc_page_clock)
{
	cpu_model cpu;
	cpu.set(HV_X64_MSR_TIME_REF_COUNT, 123456);
	auto *pg = reinterpret_cast<ms_hyperv_tsc_page *>(get_zeroed_page(GFP_KERNEL));
	KASSERT_TRUE(pg != nullptr);
	u64 (*saved_tsc)(void) = hv_read_tsc;
	ms_hyperv_tsc_page *saved_pg = tsc_pg;
	hv_read_tsc = tsc_then_change;
	tsc_pg = pg;
	struct {
		u32 sequence;
		u64 scale;
		s64 offset;
		u64 tsc;
		bool change;
		u64 want; // the clock's reading
	} cases[] = {
		{1, 1ull << 63, 5, 1000, false, 505},		   // half a unit per cycle
		{7, ~0ull, 0, 1ull << 40, false, (1ull << 40) - 1}, // scale just below 1
		{0, 1ull << 63, 5, 1000, false, 123456},	   // page not valid
		{2, 0, -1, 1000, false, 123456},		   // all ones: the register
		{3, 1ull << 63, 5, 1000, true, 600},		   // rewritten: read again
	};
	for (const auto &c : cases) {
		pg->tsc_sequence = c.sequence;
		pg->tsc_scale = c.scale;
		pg->tsc_offset = c.offset;
		page_tsc = c.tsc;
		tsc_reads = 0;
		changing_page = c.change ? pg : nullptr;
		KEXPECT_EQ(hyperv_cs_tsc.read(&hyperv_cs_tsc), c.want);
		if (c.change)
			KEXPECT_EQ(tsc_reads, 2);
	}
	KEXPECT_EQ(hyperv_cs_msr.read(&hyperv_cs_msr), 123456ull);
	KEXPECT_STREQ(hyperv_cs_tsc.name, "hyperv_clocksource_tsc_page");
	KEXPECT_EQ(hyperv_cs_tsc.archdata.vclock_mode, VCLOCK_HVCLOCK);
	KEXPECT_EQ(hyperv_cs_tsc.rating, 400);
	KEXPECT_EQ(hyperv_cs_msr.rating, 400);
	KEXPECT_TRUE(hv_get_tsc_page() == pg);
	hv_read_tsc = saved_tsc;
	tsc_pg = saved_pg;
	free_page(reinterpret_cast<unsigned long>(pg));
}

#ifdef KORVA_HOST
namespace {

// A native APIC driver that counts what reaches it.
struct native_counts {
	int send_IPI, mask, allbutself_mask, allbutself, all, self, eoi;
	int last_vector;
};
native_counts nc;
void n_send_IPI(int, int v) { nc.send_IPI++, nc.last_vector = v; }
void n_mask(const cpumask *, int v) { nc.mask++, nc.last_vector = v; }
void n_abs_mask(const cpumask *, int v) { nc.allbutself_mask++, nc.last_vector = v; }
void n_abs(int v) { nc.allbutself++, nc.last_vector = v; }
void n_all(int v) { nc.all++, nc.last_vector = v; }
void n_self(int v) { nc.self++, nc.last_vector = v; }
void n_eoi(u32, u32) { nc.eoi++; }

// The whole guest set-up: detection, platform set-up, hyperv_init on a
// machine whose CPUs 0 and 1 are online as virtual processors 0 and 1.
struct hv_platform {
	boot_cpu_guard boot;
	model_leaf leaves[5] = {};
	cpu_model cpu;
	// The first built-in driver stands for the one chosen at boot: the
	// EOI write is changed in every built-in driver.
	struct apic *drv = __apicdrivers[0];
	struct apic saved_drv = *__apicdrivers[0];
	struct apic *saved_apic = apic;
	x86_hypervisor_type saved_type = x86_hyper_type;
	x86_init_ops saved_init = x86_init;
	x86_platform_ops saved_platform = x86_platform;
	unsigned int saved_nr = nr_cpu_ids;
	cpumask online = __cpu_online_mask, present = __cpu_present_mask;
	u64 (*entry)(void *, u64, u64, u64) = hv_hypercall_entry;
	struct machine_ops saved_machine = machine_ops;
	bool saved_post_notifiers = crash_kexec_post_notifiers;
	unsigned int saved_tsc_khz = tsc_khz;
	log_capture cap;

	hv_platform(u32 features, u32 misc, u32 hints) : cpu(leaves)
	{
		leaves_for(0x4000000a, "Microsoft Hv", features, misc, hints, leaves);
		hyperv_reset_state();
		nr_cpu_ids = 4;
		hm = hv_model{};
		nc = native_counts{};
		drv->send_IPI = n_send_IPI;
		drv->send_IPI_mask = n_mask;
		drv->send_IPI_mask_allbutself = n_abs_mask;
		drv->send_IPI_allbutself = n_abs;
		drv->send_IPI_all = n_all;
		drv->send_IPI_self = n_self;
		drv->eoi_write = n_eoi;
		apic = drv;
		hv_hypercall_entry = fake_entry;
		set_cpu_cap(&boot_cpu_data, X86_FEATURE_HYPERVISOR);
		set_cpu_online(0, true);
		set_cpu_present(0, true);
		set_cpu_online(1, true);
		set_cpu_present(1, true);
		cpu.set(HV_X64_MSR_TSC_FREQUENCY, 2000000000ull);
		cpu.set(HV_X64_MSR_APIC_FREQUENCY, 200000000ull);
		// Every CPU reads its own index; the host runs the online step
		// for CPU 0 only, so CPU 1's is filled in below.
		cpu.set(HV_X64_MSR_VP_INDEX, 0);
		cap.start();
		install_hypervisor(&x86_hyper_ms_hyperv);
		if (x86_platform.apic_post_init)
			x86_platform.apic_post_init();
		cap.stop();
		if (hv_vp_index)
			hv_vp_index[1] = 1;
		if (hv_vp_index)
			hv_max_vp_index = 1;
	}
	~hv_platform()
	{
		hyperv_reset_state();
		*drv = saved_drv;
		apic = saved_apic;
		x86_hyper_type = saved_type;
		x86_init = saved_init;
		x86_platform = saved_platform;
		nr_cpu_ids = saved_nr;
		__cpu_online_mask = online;
		__cpu_present_mask = present;
		hv_hypercall_entry = entry;
		machine_ops = saved_machine;
		crash_kexec_post_notifiers = saved_post_notifiers;
		tsc_khz = saved_tsc_khz;
		no_timer_check = 0;
		guest_platform = {};
		host_tsc_unstable_reason = nullptr;
	}
};

constexpr u32 F_ALL = HV_MSR_TIME_REF_COUNT_AVAILABLE | HV_X64_MSR_HYPERCALL_AVAILABLE |
		      HV_X64_MSR_VP_INDEX_AVAILABLE | HV_MSR_REFERENCE_TSC_AVAILABLE | HV_X64_ACCESS_FREQUENCY_MSRS |
		      HV_X64_ACCESS_REENLIGHTENMENT;
constexpr u32 M_ALL = HV_FEATURE_FREQUENCY_MSRS_AVAILABLE | HV_FEATURE_GUEST_CRASH_MSR_AVAILABLE |
		      HV_STIMER_DIRECT_MODE_AVAILABLE;

int crash_handled;
void count_crash(pt_regs *) { crash_handled++; }
int native_crashes;
void native_crash(pt_regs *) { native_crashes++; }
int cb_calls;
void tsc_changed(void) { cb_calls++; }
int bus_calls;
void bus(void) { bus_calls++; }

} // namespace

KTEST(hyperv, platform_setup)
{
	machine_ops.crash_shutdown = native_crash;
	hv_platform p(F_ALL, M_ALL, 0);
	KEXPECT_TRUE(p.cap.has("Hyper-V: features 0x"));
	KEXPECT_TRUE(p.cap.has("Hyper-V: LAPIC Timer Frequency: 0xc3500\n"));
	KEXPECT_EQ(guest_platform.lapic_timer_frequency, 800000u);
	KASSERT_TRUE(x86_platform.calibrate_tsc != nullptr);
	KEXPECT_EQ(x86_platform.calibrate_tsc(), 2000000ul);
	KEXPECT_STREQ(host_tsc_unstable_reason, "running on Hyper-V");
	KEXPECT_TRUE(crash_kexec_post_notifiers);
	KEXPECT_EQ(no_timer_check, 1);
	KEXPECT_FALSE(i8253_clear_counter_on_shutdown);
	// The crash path lets a driver's handler run before the native one.
	hv_setup_crash_handler(count_crash);
	crash_handled = native_crashes = 0;
	machine_ops.crash_shutdown(nullptr);
	KEXPECT_EQ(crash_handled, 1);
	KEXPECT_EQ(native_crashes, 1);
	hv_remove_crash_handler();
	// The hypercall page: enabled with its frame, identity written, VP
	// index read, assist page registered.
	u64 hc = p.cpu.get(HV_X64_MSR_HYPERCALL);
	KEXPECT_EQ(hc & 1, 1ull);
	KEXPECT_EQ(hc & ~0xfffull, hv_hypercall_page_phys(hv_hypercall_pg));
	KEXPECT_EQ(p.cpu.get(HV_X64_MSR_GUEST_OS_ID), (1ull << 63) | (1ull << 56) | (0x000100ull << 16));
	KEXPECT_TRUE(hv_is_hyperv_initialized());
	KEXPECT_EQ(hv_vp_index[0], 0u);
	KEXPECT_EQ(p.cpu.get(HV_X64_MSR_VP_ASSIST_PAGE), hv_virt_to_phys(hv_vp_assist_page[0]) | 1);
	// The reference TSC page clock, registered in 0x40000021.
	KEXPECT_TRUE(hyperv_cs == &hyperv_cs_tsc);
	KEXPECT_EQ(p.cpu.get(HV_X64_MSR_REFERENCE_TSC), hv_virt_to_phys(tsc_pg) | 1);
	// Crash reporting, once.
	pt_regs regs{};
	regs.ip = 0x1000;
	regs.ax = 2;
	regs.sp = 0x3000;
	int saved_oops = panic_on_oops;
	panic_on_oops = 0;
	hyperv_report_panic(&regs, 7, true); // an oops that does not panic
	KEXPECT_EQ(p.cpu.get(HV_X64_MSR_CRASH_CTL), 0ull);
	hyperv_report_panic(&regs, 7, false);
	KEXPECT_EQ(p.cpu.get(HV_X64_MSR_CRASH_P0), 7ull);
	KEXPECT_EQ(p.cpu.get(HV_X64_MSR_CRASH_P1), p.cpu.get(HV_X64_MSR_GUEST_OS_ID));
	KEXPECT_EQ(p.cpu.get(HV_X64_MSR_CRASH_P2), 0x1000ull);
	KEXPECT_EQ(p.cpu.get(HV_X64_MSR_CRASH_P3), 2ull);
	KEXPECT_EQ(p.cpu.get(HV_X64_MSR_CRASH_P4), 0x3000ull);
	KEXPECT_EQ(p.cpu.get(HV_X64_MSR_CRASH_CTL), 1ull << 63);
	p.cpu.set(HV_X64_MSR_CRASH_P0, 0);
	hyperv_report_panic(&regs, 9, false);
	KEXPECT_EQ(p.cpu.get(HV_X64_MSR_CRASH_P0), 0ull);
	panic_on_oops = saved_oops;
	hyperv_report_panic_msg(0x5000, 300);
	KEXPECT_EQ(p.cpu.get(HV_X64_MSR_CRASH_P3), 0x5000ull);
	KEXPECT_EQ(p.cpu.get(HV_X64_MSR_CRASH_P4), 300ull);
	KEXPECT_EQ(p.cpu.get(HV_X64_MSR_CRASH_CTL), (1ull << 63) | (1ull << 62));
	hyperv_cleanup();
	KEXPECT_EQ(p.cpu.get(HV_X64_MSR_HYPERCALL), 0ull);
	KEXPECT_EQ(p.cpu.get(HV_X64_MSR_GUEST_OS_ID), 0ull);
	KEXPECT_FALSE(hv_is_hyperv_initialized());
}

KTEST(hyperv, clock_choice)
{
	struct {
		u32 features;
		clocksource *want;
	} cases[] = {
		{F_ALL, &hyperv_cs_tsc},
		{F_ALL & ~HV_MSR_REFERENCE_TSC_AVAILABLE, &hyperv_cs_msr},
		{F_ALL & ~(HV_MSR_REFERENCE_TSC_AVAILABLE | HV_MSR_TIME_REF_COUNT_AVAILABLE), nullptr},
		{HV_MSR_TIME_REF_COUNT_AVAILABLE | HV_MSR_REFERENCE_TSC_AVAILABLE, nullptr}, // no hypercalls
	};
	for (const auto &c : cases) {
		hv_platform p(c.features, 0, 0);
		KEXPECT_EQ(hyperv_cs, c.want);
	}
}

KTEST(hyperv, apic_enlightenments)
{
	{
		// No hints: the driver stays as it was.
		hv_platform p(F_ALL, 0, 0);
		KEXPECT_TRUE(apic->send_IPI == n_send_IPI);
		KEXPECT_TRUE(apic->eoi_write == n_eoi);
	}
	hv_platform p(F_ALL, 0, HV_X64_CLUSTER_IPI_RECOMMENDED | HV_X64_APIC_ACCESS_RECOMMENDED);
	KEXPECT_TRUE(p.cap.has("Hyper-V: Using IPI hypercalls\n"));
	KEXPECT_TRUE(p.cap.has("Hyper-V: Using MSR based APIC access\n"));
	KEXPECT_TRUE(apic->eoi_write == hv_apic_eoi_write);
	KEXPECT_TRUE(apic->icr_write == hv_apic_icr_write);
	KEXPECT_TRUE(orig_apic.send_IPI == n_send_IPI);
	// Every IPI operation goes by hypercall ...
	apic->send_IPI(1, 0xfb);
	KEXPECT_EQ(hm.r8, 1ull << 1);
	apic->send_IPI_self(0xf6);
	KEXPECT_EQ(hm.r8, 1ull << 0);
	apic->send_IPI_allbutself(0xfc);
	KEXPECT_EQ(hm.r8, 1ull << 1);
	apic->send_IPI_all(0xfd);
	KEXPECT_EQ(hm.r8, 3ull);
	KEXPECT_EQ(hm.calls, 4);
	KEXPECT_EQ(nc.send_IPI + nc.self + nc.allbutself + nc.allbutself_mask + nc.all + nc.mask, 0);
	// ... and to the driver it replaced when the hypercall cannot be used.
	apic->send_IPI(1, 0x02);
	KEXPECT_EQ(nc.send_IPI, 1);
	hv_vp_index[1] = HV_VP_INDEX_INVALID;
	apic->send_IPI_all(0xfd);
	KEXPECT_EQ(nc.all, 1);
	apic->send_IPI_allbutself(0xfc);
	KEXPECT_EQ(nc.allbutself_mask, 1);
	hm.status = 1;
	apic->send_IPI_self(0xf6);
	KEXPECT_EQ(nc.self, 1);
	cpumask m;
	cpumask_clear(&m);
	cpumask_set_cpu(0, &m);
	apic->send_IPI_mask(&m, 0xfd);
	KEXPECT_EQ(nc.mask, 1);
	KEXPECT_EQ(nc.last_vector, 0xfd);
	// The EOI goes to the synthetic register.
	p.cpu.set(HV_X64_MSR_EOI, 9);
	apic_eoi();
	KEXPECT_EQ(p.cpu.get(HV_X64_MSR_EOI), 0ull);
	KEXPECT_EQ(nc.eoi, 0);
}

KTEST(hyperv, extended_ipi_sets)
{
	hv_platform p(F_ALL, 0, HV_X64_CLUSTER_IPI_RECOMMENDED);
	cpumask m;
	cpumask_clear(&m);
	cpumask_set_cpu(0, &m);
	cpumask_set_cpu(1, &m);
	cpumask_set_cpu(2, &m); // not present
	hv_vp_index[0] = 3;
	hv_vp_index[1] = 70;
	hv_vp_index[2] = 130;
	hv_max_vp_index = 130;
	// Above 63 without the extended form: the APIC.
	KEXPECT_FALSE(__send_ipi_mask(&m, 0xfd));
	ms_hyperv.hints |= HV_X64_EX_PROCESSOR_MASKS_RECOMMENDED;
	KEXPECT_TRUE(__send_ipi_mask(&m, 0xfd));
	KEXPECT_EQ(hm.control & 0xffff, static_cast<u64>(HVCALL_SEND_IPI_EX));
	KEXPECT_EQ(hm.control & HV_HYPERCALL_FAST_BIT, 0ull);
	KEXPECT_EQ((hm.control >> 17) & 0x3ff, 3ull); // three banks follow the header
	KEXPECT_EQ(hm.format, HV_GENERIC_SET_SPARSE_4K);
	KEXPECT_EQ(hm.valid, 7ull);
	KEXPECT_EQ(hm.bank[0], 1ull << 3);
	KEXPECT_EQ(hm.bank[1], 1ull << 6);
	KEXPECT_EQ(hm.bank[2], 1ull << 2);
	// Only banks up to the highest one used count; all are cleared first.
	cpumask one;
	cpumask_clear(&one);
	cpumask_set_cpu(1, &one);
	KEXPECT_TRUE(__send_ipi_mask(&one, 0xfd));
	KEXPECT_EQ((hm.control >> 17) & 0x3ff, 2ull);
	KEXPECT_EQ(hm.valid, 3ull);
	KEXPECT_EQ(hm.bank[0], 0ull);
	KEXPECT_EQ(hm.bank[1], 1ull << 6);
	KEXPECT_EQ(hm.bank[2], 0ull);
	// Every present CPU, or indexes past the sparse range: all processors.
	KEXPECT_TRUE(__send_ipi_mask(cpu_present_mask, 0xfd));
	KEXPECT_EQ(hm.format, HV_GENERIC_SET_ALL);
	KEXPECT_EQ((hm.control >> 17) & 0x3ff, 0ull);
	hv_max_vp_index = 4096;
	KEXPECT_TRUE(__send_ipi_mask(&one, 0xfd));
	KEXPECT_EQ(hm.format, HV_GENERIC_SET_ALL);
	hv_max_vp_index = 130;
	// A CPU without its index, or without its input page: the APIC.
	hv_vp_index[0] = HV_VP_INDEX_INVALID;
	KEXPECT_FALSE(__send_ipi_mask(&m, 0xfd));
	hv_vp_index[0] = 3;
	void *in = hyperv_pcpu_input_arg[0];
	hyperv_pcpu_input_arg[0] = nullptr;
	KEXPECT_FALSE(__send_ipi_mask(&m, 0xfd));
	hyperv_pcpu_input_arg[0] = in;
}

KTEST(hyperv, reenlightenment)
{
	{
		hv_platform p(F_ALL & ~HV_X64_ACCESS_REENLIGHTENMENT, M_ALL, 0);
		p.cap.start();
		set_hv_tscchange_cb(tsc_changed);
		p.cap.stop();
		KEXPECT_TRUE(p.cap.has("Hyper-V: reenlightenment support is unavailable\n"));
		KEXPECT_EQ(p.cpu.get(HV_X64_MSR_REENLIGHTENMENT_CONTROL), 0ull);
	}
	hv_platform p(F_ALL, M_ALL, 0);
	p.cpu.set(HV_X64_MSR_VP_INDEX, 0);
	hv_vp_index[0] = 4;
	set_hv_tscchange_cb(tsc_changed);
	KEXPECT_EQ(p.cpu.get(HV_X64_MSR_REENLIGHTENMENT_CONTROL), 0xeeull | (1ull << 16) | (4ull << 32));
	KEXPECT_EQ(p.cpu.get(HV_X64_MSR_TSC_EMULATION_CONTROL), 1ull);
	// The interrupt counts and defers; the work calls back only while the
	// hypervisor still emulates the TSC.
	cb_calls = 0;
	unsigned int before = this_cpu_read(irq_stat.irq_hv_reenlightenment_count);
	pt_regs regs{};
	p.cpu.set(HV_X64_MSR_TSC_EMULATION_STATUS, 1);
	hyperv_reenlightenment_intr(&regs);
	KEXPECT_EQ(this_cpu_read(irq_stat.irq_hv_reenlightenment_count), before + 1);
	KEXPECT_EQ(nc.eoi, 1);
	KEXPECT_EQ(cb_calls, 0);
	KEXPECT_EQ(host_last_work_delay, static_cast<unsigned long>(HZ / 10));
	hv_reenlightenment_flush();
	KEXPECT_EQ(cb_calls, 1);
	p.cpu.set(HV_X64_MSR_TSC_EMULATION_STATUS, 0);
	hyperv_reenlightenment_intr(&regs);
	hv_reenlightenment_flush();
	KEXPECT_EQ(cb_calls, 1);
	// The callback's usual answer: take the new frequency, stop emulating.
	p.cpu.set(HV_X64_MSR_TSC_EMULATION_STATUS, 1 | (1ull << 8));
	p.cpu.set(HV_X64_MSR_TSC_FREQUENCY, 3000000000ull);
	hyperv_stop_tsc_emulation();
	KEXPECT_EQ(p.cpu.get(HV_X64_MSR_TSC_EMULATION_STATUS), 1ull << 8);
	KEXPECT_EQ(tsc_khz, 3000000u);
	// A target going off line hands the notice to another CPU.
	hv_vp_index[1] = 9;
	KEXPECT_EQ(hv_cpu_die(0), 0);
	KEXPECT_EQ(p.cpu.get(HV_X64_MSR_REENLIGHTENMENT_CONTROL) >> 32, 9ull);
	KEXPECT_EQ(p.cpu.get(HV_X64_MSR_VP_ASSIST_PAGE), 0ull);
	KEXPECT_EQ(hv_cpu_init(0), 0); // back online, with the same assist page
	clear_hv_tscchange_cb();
	KEXPECT_EQ(p.cpu.get(HV_X64_MSR_REENLIGHTENMENT_CONTROL) & (1ull << 16), 0ull);
	KEXPECT_TRUE(hv_reenlightenment_cb == nullptr);
}

KTEST(hyperv, callback_vectors)
{
	static const u32 hint_cases[] = {0u, HV_DEPRECATING_AEOI_RECOMMENDED};
	for (u32 hints : hint_cases) {
		hv_platform p(F_ALL, M_ALL, hints);
		pt_regs regs{};
		bus_calls = 0;
		hv_setup_vmbus_irq(bus);
		unsigned int before = this_cpu_read(irq_stat.irq_hv_callback_count);
		hyperv_vector_handler(&regs);
		KEXPECT_EQ(bus_calls, 1);
		KEXPECT_EQ(this_cpu_read(irq_stat.irq_hv_callback_count), before + 1);
		// Acknowledged by the guest only when auto-EOI is deprecated.
		KEXPECT_EQ(nc.eoi, hints ? 1 : 0);
		hv_remove_vmbus_irq();
		hyperv_vector_handler(&regs);
		KEXPECT_EQ(bus_calls, 1);
		int irq = -1, vector = -1;
		KEXPECT_EQ(hv_setup_stimer0_irq(&irq, &vector, bus), 0);
		KEXPECT_EQ(irq, 0);
		KEXPECT_EQ(vector, 0xed);
		nc.eoi = 0;
		before = this_cpu_read(irq_stat.hyperv_stimer0_count);
		hv_stimer0_vector_handler(&regs);
		KEXPECT_EQ(bus_calls, 2);
		KEXPECT_EQ(nc.eoi, 1);
		KEXPECT_EQ(this_cpu_read(irq_stat.hyperv_stimer0_count), before + 1);
		hv_remove_stimer0_irq(irq);
	}
}

KTEST(hyperv, unknown_nmi_panics_once)
{
	int saved = unknown_nmi_panic;
	unknown_nmi_panic = 0;
	KEXPECT_EQ(hv_nmi_unknown(NMI_UNKNOWN, nullptr), NMI_DONE);
	KEXPECT_EQ(hv_nmi_unknown(NMI_UNKNOWN, nullptr), NMI_DONE);
	unknown_nmi_panic = 1;
	KEXPECT_EQ(hv_nmi_unknown(NMI_UNKNOWN, nullptr), NMI_DONE); // this one panics
	KEXPECT_EQ(hv_nmi_unknown(NMI_UNKNOWN, nullptr), NMI_HANDLED);
	unknown_nmi_panic = saved;
	hyperv_platform_reset();
}

KTEST(hyperv, setup_failures_leave_no_hypercalls)
{
	// A refused hot-plug registration: no arrays, no hypercall page.
	extern int host_cpuhp_setup_error;
	host_cpuhp_setup_error = -ENOSPC;
	{
		hv_platform p(F_ALL, 0, HV_X64_CLUSTER_IPI_RECOMMENDED);
		KEXPECT_TRUE(hv_vp_index == nullptr);
		KEXPECT_TRUE(hv_hypercall_pg == nullptr);
		KEXPECT_TRUE(hyperv_cs == nullptr);
		KEXPECT_TRUE(apic->send_IPI == n_send_IPI);
		KEXPECT_EQ(p.cpu.get(HV_X64_MSR_GUEST_OS_ID), 0ull);
	}
	host_cpuhp_setup_error = 0;
}
#endif
