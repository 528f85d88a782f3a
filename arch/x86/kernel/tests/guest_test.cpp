// Hypervisor guests against models of the hypervisors: detection from
// CPUID leaves, the Tessel backdoor answers and log channel, Hyper-V's
// leaves, registers and IPI hypercalls.
#include "../../../../lib/tests/log_capture.h"
#include "cpu_model.h"
#include <asm/guest_platform.h>
#include <asm/x86_init.h>
#include <asm/hypervisor.h>
#include <korva/bitmap.h>
#include <korva/ktest.h>
#include <korva/string.h>

extern unsigned long preset_lpj;

#ifdef KORVA_HOST
extern int host_cpuhp_setup_error;
#endif

namespace {

constexpr u32 TESSEL_MAGIC = 0x51565468;

// The Tessel model: what each command answers, and a log of the channel.
struct tessel_model {
	u64 hz = 2400000000ull; // 0 = frequencies unknown
	u32 bus_hz = 66000000;
	u32 steal_probe = 0;    // answer to the switch-off probe
	u32 steal_register = 1; // answer to a registration
	u32 vcpu_info = 1u << 3;
	bool hb_offered = true;
	int opens = 0, closes = 0, sends = 0;
	char last[1100] = {};
	bool version_ok = true;
};
constinit tessel_model tm;

void tessel_fake(tessel_regs *r, const void *hb)
{
	if (hb) {
		tm.sends++;
		memcpy(tm.last, hb, r->ecx < sizeof(tm.last) - 1 ? r->ecx : sizeof(tm.last) - 1);
		tm.last[r->ecx < sizeof(tm.last) - 1 ? r->ecx : sizeof(tm.last) - 1] = 0;
		r->ebx = 1u << 16;
		return;
	}
	switch (r->ecx) {
	case 10:
		r->eax = tm.version_ok ? 6 : 0xffffffff;
		r->ebx = TESSEL_MAGIC;
		break;
	case 45:
		if (!tm.hz) {
			r->ebx = 0xffffffff;
			break;
		}
		r->eax = static_cast<u32>(tm.hz);
		r->ebx = static_cast<u32>(tm.hz >> 32);
		r->ecx = tm.bus_hz;
		break;
	case 68:
		r->eax = tm.vcpu_info;
		break;
	case 91:
		r->eax = (r->esi == 0 && r->edi == 1) ? tm.steal_probe : tm.steal_register;
		break;
	case 0x1e:
		tm.opens++;
		r->ecx = 1u << 16;
		r->edx = 0x00070000;
		r->esi = 0x11;
		r->edi = 0x22;
		break;
	case 0x1001e:
		r->ecx = tm.hb_offered ? 0x810000 : 0x10000;
		break;
	case 0x6001e:
		tm.closes++;
		r->ecx = 1u << 16;
		break;
	}
}

struct tessel_guard {
	void (*saved)(tessel_regs *, const void *) = tessel_backdoor;
	bool (*dmi)(const char *) = tessel_dmi_serial_has;
	u64 (*tsc)(void) = tessel_read_tsc;
	unsigned long lpj = preset_lpj;
	unsigned long (*cal_tsc)(void) = x86_platform.calibrate_tsc;
	unsigned long (*cal_cpu)(void) = x86_platform.calibrate_cpu;
	boot_cpu_guard boot;
	tessel_guard()
	{
		tm = tessel_model{};
		tessel_backdoor = tessel_fake;
		tessel_reset_state();
	}
	~tessel_guard()
	{
		tessel_backdoor = saved;
		tessel_dmi_serial_has = dmi;
		tessel_read_tsc = tsc;
		preset_lpj = lpj;
		x86_platform.calibrate_tsc = cal_tsc;
		x86_platform.calibrate_cpu = cal_cpu;
		tessel_reset_state();
	}
};

u64 fake_tsc;
u64 read_fake_tsc(void) { return fake_tsc; }

} // namespace

KTEST(guest, tessel_detection)
{
	struct {
		bool hv_bit;
		const char *sig;
		bool dmi, version_ok;
		u32 prio;
	} cases[] = {
		{true, "TesselTessel", false, true, 0x40000000},
		{true, "Microsoft Hv", false, true, 0},
		{false, "", true, true, 1},
		{false, "", true, false, 0},
		{false, "", false, true, 0},
	};
	for (const auto &c : cases) {
		tessel_guard g;
		tm.version_ok = c.version_ok;
		model_leaf leaves[] = {
			{0x40000000, 0, {0x40000010, c.hv_bit ? sig_word(c.sig, 0) : 0, c.hv_bit ? sig_word(c.sig, 4) : 0,
					 c.hv_bit ? sig_word(c.sig, 8) : 0}},
			{},
		};
		cpu_model cpu(leaves);
		if (c.hv_bit)
			set_cpu_cap(&boot_cpu_data, X86_FEATURE_HYPERVISOR);
		tessel_dmi_serial_has = c.dmi ? [](const char *s) { return !strcmp(s, "Tessel"); }
					      : [](const char *) { return false; };
		KEXPECT_EQ(tessel_platform(), c.prio);
	}
}

KTEST(guest, tessel_setup)
{
	{
		tessel_guard g;
		tessel_read_tsc = read_fake_tsc;
		fake_tsc = 2400000000ull; // one second of cycles at 2.4 GHz
		preset_lpj = 0;
		tessel_platform_setup();
		KEXPECT_EQ(tessel_get_tsc_khz(), 2400000ul);
		KEXPECT_EQ(preset_lpj, 2400000000ul / 250);
		KEXPECT_EQ(guest_platform.lapic_timer_frequency, 66000000u / 250);
		KEXPECT_TRUE(x86_platform.calibrate_tsc == tessel_get_tsc_khz);
		KEXPECT_TRUE(guest_platform.sched_clock == tessel_sched_clock);
		KEXPECT_TRUE(guest_platform.steal_clock == tessel_steal_clock);
		KEXPECT_TRUE(guest_platform.no_timer_check);
		KEXPECT_STREQ(guest_platform.pv_name, "Tessel hypervisor");
		KEXPECT_TRUE(boot_cpu_has(X86_FEATURE_CONSTANT_TSC) && boot_cpu_has(X86_FEATURE_TSC_RELIABLE));
		// The scheduler clock starts near 0 at set-up and counts nanoseconds.
		KEXPECT_LT(tessel_sched_clock(), 1000ull);
		fake_tsc += 2400000ull; // one more millisecond
		u64 ns = tessel_sched_clock();
		KEXPECT_GE(ns, 999000ull);
		KEXPECT_LE(ns, 1001000ull);
		// A probe answer of 0 still counts as available; registration needs 1.
		tessel_smp_prepare_boot_cpu();
		KEXPECT_EQ(tessel_activate_jump_labels(), 0);
		KEXPECT_TRUE(guest_platform.steal_enabled && guest_platform.steal_rq_enabled);
		KEXPECT_TRUE(tessel_legacy_x2apic_available());
		tm.vcpu_info = (1u << 31) | (1u << 3);
		KEXPECT_FALSE(tessel_legacy_x2apic_available());
		tessel_setup_cleanup_dumper();
	}
	{
		// Unknown frequencies: no clocks, but the rest of the set-up.
		tessel_guard g;
		tm.hz = 0;
		tessel_platform_setup();
		KEXPECT_EQ(tessel_get_tsc_khz(), 0ul);
		KEXPECT_TRUE(guest_platform.sched_clock == nullptr);
		KEXPECT_TRUE(guest_platform.steal_clock == nullptr);
		KEXPECT_TRUE(guest_platform.no_timer_check);
		tessel_setup_cleanup_dumper();
	}
	{
		// Steal time not offered; a failed registration switches it off.
		tessel_guard g;
		tm.steal_probe = 0xffffffff;
		tessel_platform_setup();
		KEXPECT_TRUE(guest_platform.steal_clock == nullptr);
		tessel_setup_cleanup_dumper();
	}
	{
		tessel_guard g;
		tm.steal_register = 0;
		tessel_platform_setup();
		tessel_smp_prepare_boot_cpu();
		tessel_activate_jump_labels();
		KEXPECT_FALSE(guest_platform.steal_enabled);
		tessel_setup_cleanup_dumper();
	}
#ifdef KORVA_HOST
	{
		// A refused hot-plug registration is reported once, with one prefix.
		tessel_guard g;
		static log_capture cap;
		host_cpuhp_setup_error = -ENOSPC;
		cap.start();
		tessel_platform_setup();
		cap.stop();
		host_cpuhp_setup_error = 0;
		KEXPECT_TRUE(cap.has("tessel: tessel_guest: Failed to install cpu hotplug callbacks\n"));
		KEXPECT_FALSE(cap.has("tessel: tessel: "));
		KEXPECT_TRUE(guest_platform.steal_clock == tessel_steal_clock);
		tessel_setup_cleanup_dumper();
	}
#endif
}

namespace {

struct hv_guard {
	u64 (*hc)(u64, u64, u64) = hv_hypercall_hook;
	u64 (*fast)(u64, u64, u64) = hv_fast_hypercall_hook;
	unsigned long (*cal_tsc)(void) = x86_platform.calibrate_tsc;
	unsigned long (*cal_cpu)(void) = x86_platform.calibrate_cpu;
	boot_cpu_guard boot;
	hv_guard() { hyperv_reset_state(); }
	~hv_guard()
	{
		hv_hypercall_hook = hc;
		hv_fast_hypercall_hook = fast;
		hyperv_reset_state();
		guest_platform = {};
		x86_platform.calibrate_tsc = cal_tsc;
		x86_platform.calibrate_cpu = cal_cpu;
	}
};

u64 last_control, last_in1, last_in2, ex_valid, ex_bank0, ex_format;
u64 fast_ok(u64 control, u64 in1, u64 in2)
{
	last_control = control;
	last_in1 = in1;
	last_in2 = in2;
	return 0;
}
u64 slow_ok(u64 control, u64 input, u64)
{
	last_control = control;
	auto *in = reinterpret_cast<const u64 *>(input);
	ex_format = in[1];
	ex_valid = in[2];
	ex_bank0 = in[3];
	return 0;
}

model_leaf hv_leaves(u32 max, const char *sig, u32 features, u32 misc, u32 hints, model_leaf *out)
{
	out[0] = {0x40000000, 0, {max, sig_word(sig, 0), sig_word(sig, 4), sig_word(sig, 8)}};
	out[1] = {0x40000003, 0, {features, 0, 0, misc}};
	out[2] = {0x40000004, 0, {hints, 0, 0, 0}};
	out[3] = {0x40000005, 0, {64, 8, 0, 0}};
	out[4] = {};
	return out[0];
}

} // namespace

KTEST(guest, hyperv_detection_and_platform)
{
	struct {
		u32 max;
		const char *sig;
		bool hv_bit;
		u32 prio;
	} cases[] = {
		{0x4000000a, "Microsoft Hv", true, 0x40000000},
		{0x40000004, "Microsoft Hv", true, 0}, // too few leaves
		{0x4000000a, "TesselTessel", true, 0},
		{0x4000000a, "Microsoft Hv", false, 0},
	};
	for (const auto &c : cases) {
		hv_guard g;
		model_leaf leaves[5];
		hv_leaves(c.max, c.sig, 0, 0, 0, leaves);
		cpu_model cpu(leaves);
		if (c.hv_bit)
			set_cpu_cap(&boot_cpu_data, X86_FEATURE_HYPERVISOR);
		KEXPECT_EQ(ms_hyperv_platform(), c.prio);
	}
	hv_guard g;
	model_leaf leaves[5];
	hv_leaves(0x4000000a, "Microsoft Hv", (1u << 11) | (1u << 5) | (1u << 6), 1u << 8, 0, leaves);
	cpu_model cpu(leaves);
	set_cpu_cap(&boot_cpu_data, X86_FEATURE_HYPERVISOR);
	cpu.set(0x40000022, 2000000000ull);
	cpu.set(0x40000023, 200000000ull);
	KEXPECT_EQ(ms_hyperv_platform(), 0x40000000u);
	ms_hyperv_init_platform();
	KEXPECT_EQ(ms_hyperv.max_vp_index, 64u);
	KEXPECT_EQ(guest_platform.lapic_timer_frequency, 800000u);
	KASSERT_TRUE(x86_platform.calibrate_tsc != nullptr);
	KEXPECT_EQ(x86_platform.calibrate_tsc(), 2000000ul);
	KEXPECT_STREQ(guest_platform.tsc_unstable_reason, "running on Hyper-V");
	// The hypercall page: enabled, guest identity written, VP index read.
	cpu.set(0x40000002, 5);
	hyperv_init();
	KEXPECT_EQ(cpu.get(0x40000001) & 1, 1ull);
	KEXPECT_EQ(cpu.get(0x40000000) >> 63, 1ull);
	KEXPECT_TRUE(hv_is_hyperv_initialized());
	KASSERT_TRUE(hv_vp_index != nullptr);
	KEXPECT_EQ(hv_vp_index[0], 5u);
	// Crash reporting happens once.
	hyperv_report_panic(0x1000, 0x2, 0x3000, 7, false);
	KEXPECT_EQ(cpu.get(0x40000100), 7ull);
	KEXPECT_EQ(cpu.get(0x40000102), 0x1000ull);
	KEXPECT_EQ(cpu.get(0x40000105), 1ull << 63);
	cpu.set(0x40000100, 0);
	hyperv_report_panic(0x1000, 0x2, 0x3000, 9, false);
	KEXPECT_EQ(cpu.get(0x40000100), 0ull);
	hyperv_cleanup();
	KEXPECT_EQ(cpu.get(0x40000001), 0ull);
	KEXPECT_FALSE(hv_is_hyperv_initialized());
}

KTEST(guest, hyperv_ipi_by_hypercall)
{
	hv_guard g;
	model_leaf leaves[5];
	hv_leaves(0x4000000a, "Microsoft Hv", (1u << 5) | (1u << 6), 0, 1u << 10, leaves);
	cpu_model cpu(leaves);
	set_cpu_cap(&boot_cpu_data, X86_FEATURE_HYPERVISOR);
	ms_hyperv_platform();
	ms_hyperv_init_platform();
	cpu.set(0x40000002, 3);
	hyperv_init();
	KASSERT_TRUE(hv_vp_index != nullptr);
	hv_fast_hypercall_hook = fast_ok;
	hv_hypercall_hook = slow_ok;
	unsigned long mask[1] = {1};
	// CPU 0 is virtual processor 3: the fast call with a 64-bit mask.
	KEXPECT_TRUE(hv_send_ipi_mask(mask, 1, 0xfd));
	KEXPECT_EQ(last_control & 0xffff, 0x000bull);
	KEXPECT_EQ(last_control & (1ull << 16), 1ull << 16);
	KEXPECT_EQ(last_in1, 0xfdull);
	KEXPECT_EQ(last_in2, 1ull << 3);
	// Vectors below 0x10 use the APIC.
	KEXPECT_FALSE(hv_send_ipi_mask(mask, 1, 0x02));
	// An empty mask is done at once.
	unsigned long none[1] = {0};
	KEXPECT_TRUE(hv_send_ipi_mask(none, 1, 0xfd));
	// A processor not yet given its index falls back.
	u32 saved = hv_vp_index[0];
	hv_vp_index[0] = 0xffffffff;
	KEXPECT_FALSE(hv_send_ipi_mask(mask, 1, 0xfd));
	// An index of 64 or more needs the extended form, offered by hint 11 only.
	hv_vp_index[0] = 70;
	hv_max_vp_index = 70;
	KEXPECT_FALSE(hv_send_ipi_mask(mask, 1, 0xfd));
	ms_hyperv.hints |= 1u << 11;
	KEXPECT_TRUE(hv_send_ipi_mask(mask, 1, 0xfd));
	KEXPECT_EQ(last_control & 0xffff, 0x0015ull);
	// The mask is every present CPU: the all-processors set, no banks.
	KEXPECT_EQ((last_control >> 17) & 0x3ff, 0ull);
	KEXPECT_EQ(ex_format, 1ull);
	KEXPECT_EQ(ex_valid, 0ull);
	hv_vp_index[0] = saved;
	hyperv_cleanup();
}

// The built-in table finds each guest driver by its signature leaf, and
// nothing on a machine with neither.
KTEST(guest, detector_table)
{
	static const struct {
		const char *sig;
		const hypervisor_x86 *want;
	} cases[] = {
		{"Microsoft Hv", &x86_hyper_ms_hyperv},
		{"TesselTessel", &x86_hyper_tessel},
		{"TCGTCGTCGTCG", nullptr},
	};
	for (const auto &c : cases) {
		tessel_guard t;
		hv_guard g;
		model_leaf leaves[5];
		hv_leaves(0x4000000a, c.sig, 0, 0, 0, leaves);
		cpu_model cpu(leaves);
		set_cpu_cap(&boot_cpu_data, X86_FEATURE_HYPERVISOR);
		KEXPECT_EQ(detect_hypervisor_vendor(), c.want);
	}
	KEXPECT_STREQ(x86_hyper_ms_hyperv.name, "Microsoft Hyper-V");
	KEXPECT_STREQ(x86_hyper_tessel.name, "Tessel");
}
