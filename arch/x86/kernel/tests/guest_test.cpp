// Hypervisor guests against models of the hypervisors: detection from
// CPUID leaves, the Tessel backdoor answers and log channel, and the table
// of built-in drivers (Hyper-V's own cases are in hyperv_test.cpp).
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
		KEXPECT_EQ(activate_jump_labels(), 0);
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
		activate_jump_labels();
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
	unsigned long (*cal_tsc)(void) = x86_platform.calibrate_tsc;
	unsigned long (*cal_cpu)(void) = x86_platform.calibrate_cpu;
	boot_cpu_guard boot;
	hv_guard() { hyperv_reset_state(); }
	~hv_guard()
	{
		hyperv_reset_state();
		guest_platform = {};
		x86_platform.calibrate_tsc = cal_tsc;
		x86_platform.calibrate_cpu = cal_cpu;
	}
};

void hv_leaves(u32 max, const char *sig, model_leaf *out)
{
	out[0] = {0x40000000, 0, {max, sig_word(sig, 0), sig_word(sig, 4), sig_word(sig, 8)}};
	out[1] = {};
}

} // namespace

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
		model_leaf leaves[2];
		hv_leaves(0x4000000a, c.sig, leaves);
		cpu_model cpu(leaves);
		set_cpu_cap(&boot_cpu_data, X86_FEATURE_HYPERVISOR);
		KEXPECT_EQ(detect_hypervisor_vendor(), c.want);
	}
	KEXPECT_STREQ(x86_hyper_ms_hyperv.name, "Microsoft Hyper-V");
	KEXPECT_STREQ(x86_hyper_tessel.name, "Tessel");
}
