// Mitigation choice from a processor's bug words and the command line, on a
// synthetic boot processor with a table of MSRs.
#include "fake_cpu.h"
#include <asm/bugs_runtime.h>
#include <korva/cpu_smt.h>
#include <korva/ktest.h>
#include <korva/string.h>

namespace {

// Puts every choice back to its boot value and restores it afterwards.
struct selection_guard {
	fake_cpu_guard cpu;
	const char *saved_cmdline = spec_cmdline;
	enum cpuhp_smt_control saved_smt = cpu_smt_control;
	enum cpu_mitigations saved_mitigations = cpu_mitigations;
	u64 (*saved_arch_cap)(void) = x86_arch_cap_hook;

	explicit selection_guard(u8 vendor, const char *cmdline = "", u64 spec_ctrl = 0) : cpu(vendor)
	{
		spec_cmdline = cmdline;
		cpu_smt_control = CPU_SMT_ENABLED;
		cpu_mitigations = CPU_MITIGATIONS_AUTO;
		reset();
		cpu.file.set(MSR_IA32_SPEC_CTRL, spec_ctrl);
		cpu.file.set(MSR_IA32_TSX_CTRL, 0);
		cpu.file.set(MSR_IA32_MCU_OPT_CTRL, 0);
		cpu.file.set(MSR_AMD64_VIRT_SPEC_CTRL, 0);
	}
	~selection_guard()
	{
		reset();
		spec_cmdline = saved_cmdline;
		cpu_smt_control = saved_smt;
		cpu_mitigations = saved_mitigations;
		x86_arch_cap_hook = saved_arch_cap;
	}
	static void key_off(static_key_false *k)
	{
		if (static_key_enabled(k))
#ifdef KORVA_HOST
			atomic_set(&k->key.enabled, 0);
#else
			static_branch_disable(k);
#endif
	}
	static void reset()
	{
		x86_spec_ctrl_base = 0;
		x86_spec_ctrl_mask = SPEC_CTRL_IBRS;
		x86_amd_ls_cfg_base = x86_amd_ls_cfg_ssbd_mask = 0;
		spectre_v1_mitigation = SPECTRE_V1_MITIGATION_AUTO;
		spectre_v2_enabled = SPECTRE_V2_NONE;
		spectre_v2_user_ibpb = spectre_v2_user_stibp = SPECTRE_V2_USER_NONE;
		ssb_mode = SPEC_STORE_BYPASS_NONE;
		l1tf_mitigation = L1TF_MITIGATION_FLUSH;
		mds_mitigation = MDS_MITIGATION_FULL;
		mds_nosmt = false;
		taa_mitigation = TAA_MITIGATION_VERW;
		taa_nosmt = false;
		srbds_mitigation = SRBDS_MITIGATION_FULL;
		srbds_off = false;
		tsx_ctrl_state = TSX_CTRL_NOT_SUPPORTED;
		key_off(&switch_mm_cond_ibpb);
		key_off(&switch_mm_always_ibpb);
		key_off(&switch_to_cond_stibp);
		key_off(&mds_user_clear);
		key_off(&mds_idle_clear);
	}
};

constexpr unsigned F_END = ~0u;

u64 arch_cap_value;
u64 arch_cap(void) { return arch_cap_value; }

} // namespace

// Spectre v2 and the user-space protection: (processor) x (options).
KTEST(mitigations, spectre_v2_table)
{
	static const struct {
		const char *name;
		u8 vendor;
		unsigned features[6];
		const char *cmdline;
		enum cpuhp_smt_control smt;
		enum spectre_v2_mitigation v2;
		enum spectre_v2_user_mitigation ibpb, stibp;
		bool retpoline, retpoline_amd, ibrs_fw;
	} cases[] = {
		{"vazar auto", X86_VENDOR_VAZAR, {X86_FEATURE_IBRS, X86_FEATURE_IBPB, X86_FEATURE_STIBP, F_END}, "",
		 CPU_SMT_ENABLED, SPECTRE_V2_RETPOLINE_GENERIC, SPECTRE_V2_USER_SECCOMP, SPECTRE_V2_USER_SECCOMP, true,
		 false, true},
		{"enhanced IBRS", X86_VENDOR_VAZAR,
		 {X86_FEATURE_IBRS_ENHANCED, X86_FEATURE_IBRS, X86_FEATURE_IBPB, X86_FEATURE_STIBP, F_END}, "",
		 CPU_SMT_ENABLED, SPECTRE_V2_IBRS_ENHANCED, SPECTRE_V2_USER_SECCOMP, SPECTRE_V2_USER_NONE, false, false,
		 false},
		{"amd with lfence", X86_VENDOR_AMD, {X86_FEATURE_LFENCE_RDTSC, X86_FEATURE_IBPB, F_END}, "",
		 CPU_SMT_ENABLED, SPECTRE_V2_RETPOLINE_AMD, SPECTRE_V2_USER_SECCOMP, SPECTRE_V2_USER_NONE, true, true,
		 false},
		{"amd without lfence", X86_VENDOR_AMD, {X86_FEATURE_IBPB, F_END}, "", CPU_SMT_ENABLED,
		 SPECTRE_V2_RETPOLINE_GENERIC, SPECTRE_V2_USER_SECCOMP, SPECTRE_V2_USER_NONE, true, false, false},
		{"retpoline,amd on vazar", X86_VENDOR_VAZAR, {X86_FEATURE_IBPB, F_END}, "spectre_v2=retpoline,amd",
		 CPU_SMT_ENABLED, SPECTRE_V2_RETPOLINE_GENERIC, SPECTRE_V2_USER_SECCOMP, SPECTRE_V2_USER_NONE, true,
		 false, false},
		{"off", X86_VENDOR_VAZAR, {X86_FEATURE_IBPB, X86_FEATURE_STIBP, F_END}, "spectre_v2=off",
		 CPU_SMT_ENABLED, SPECTRE_V2_NONE, SPECTRE_V2_USER_NONE, SPECTRE_V2_USER_NONE, false, false, false},
		{"nospectre_v2", X86_VENDOR_VAZAR, {X86_FEATURE_IBPB, X86_FEATURE_STIBP, F_END}, "quiet nospectre_v2",
		 CPU_SMT_ENABLED, SPECTRE_V2_NONE, SPECTRE_V2_USER_NONE, SPECTRE_V2_USER_NONE, false, false, false},
		{"prctl,ibpb", X86_VENDOR_VAZAR, {X86_FEATURE_IBPB, X86_FEATURE_STIBP, F_END},
		 "spectre_v2_user=prctl,ibpb", CPU_SMT_ENABLED, SPECTRE_V2_RETPOLINE_GENERIC, SPECTRE_V2_USER_STRICT,
		 SPECTRE_V2_USER_PRCTL, true, false, false},
		{"on forces strict", X86_VENDOR_VAZAR, {X86_FEATURE_IBPB, X86_FEATURE_STIBP, F_END}, "spectre_v2=on",
		 CPU_SMT_ENABLED, SPECTRE_V2_RETPOLINE_GENERIC, SPECTRE_V2_USER_STRICT, SPECTRE_V2_USER_STRICT, true,
		 false, false},
		{"user off", X86_VENDOR_VAZAR, {X86_FEATURE_IBPB, X86_FEATURE_STIBP, F_END}, "spectre_v2_user=off",
		 CPU_SMT_ENABLED, SPECTRE_V2_RETPOLINE_GENERIC, SPECTRE_V2_USER_NONE, SPECTRE_V2_USER_NONE, true, false,
		 false},
		{"unknown user option", X86_VENDOR_VAZAR, {X86_FEATURE_IBPB, X86_FEATURE_STIBP, F_END},
		 "spectre_v2_user=bogus", CPU_SMT_ENABLED, SPECTRE_V2_RETPOLINE_GENERIC, SPECTRE_V2_USER_SECCOMP,
		 SPECTRE_V2_USER_SECCOMP, true, false, false},
		// SMT forced off: IBPB still chosen, no STIBP mode.
		{"smt forced off", X86_VENDOR_VAZAR, {X86_FEATURE_IBPB, X86_FEATURE_STIBP, F_END}, "",
		 CPU_SMT_FORCE_DISABLED, SPECTRE_V2_RETPOLINE_GENERIC, SPECTRE_V2_USER_SECCOMP, SPECTRE_V2_USER_NONE,
		 true, false, false},
		{"stibp always on", X86_VENDOR_AMD,
		 {X86_FEATURE_LFENCE_RDTSC, X86_FEATURE_IBPB, X86_FEATURE_STIBP, X86_FEATURE_AMD_STIBP_ALWAYS_ON, F_END},
		 "", CPU_SMT_ENABLED, SPECTRE_V2_RETPOLINE_AMD, SPECTRE_V2_USER_SECCOMP,
		 SPECTRE_V2_USER_STRICT_PREFERRED, true, true, false},
	};
	for (const auto &c : cases) {
		selection_guard g(c.vendor, c.cmdline);
		cpu_smt_control = c.smt;
		g.cpu.has(X86_BUG_SPECTRE_V2);
		for (unsigned f : c.features) {
			if (f == F_END)
				break;
			g.cpu.has(f);
		}
		cpu_select_mitigations();
		KEXPECT_EQ(spectre_v2_enabled, c.v2);
		KEXPECT_EQ(spectre_v2_user_ibpb, c.ibpb);
		KEXPECT_EQ(spectre_v2_user_stibp, c.stibp);
		KEXPECT_EQ(boot_cpu_has(X86_FEATURE_RETPOLINE), c.retpoline);
		KEXPECT_EQ(boot_cpu_has(X86_FEATURE_RETPOLINE_AMD), c.retpoline_amd);
		KEXPECT_EQ(boot_cpu_has(X86_FEATURE_USE_IBRS_FW), c.ibrs_fw);
		KEXPECT_EQ(boot_cpu_has(X86_FEATURE_RSB_CTXSW), c.v2 != SPECTRE_V2_NONE);
		if (c.v2 == SPECTRE_V2_IBRS_ENHANCED)
			KEXPECT_EQ(g.cpu.file.get(MSR_IA32_SPEC_CTRL) & SPEC_CTRL_IBRS, SPEC_CTRL_IBRS);
		if (c.ibpb == SPECTRE_V2_USER_STRICT)
			KEXPECT_TRUE(static_key_enabled(&switch_mm_always_ibpb));
	}
}

KTEST(mitigations, store_bypass_table)
{
	static const struct {
		bool bug;
		unsigned ssbd_via;
		const char *cmdline;
		enum ssb_mitigation mode;
		bool msr_ssbd, forced;
	} cases[] = {
		{true, X86_FEATURE_SPEC_CTRL_SSBD, "", SPEC_STORE_BYPASS_SECCOMP, false, false},
		{true, X86_FEATURE_SPEC_CTRL_SSBD, "spec_store_bypass_disable=prctl", SPEC_STORE_BYPASS_PRCTL, false,
		 false},
		{true, X86_FEATURE_SPEC_CTRL_SSBD, "spec_store_bypass_disable=on", SPEC_STORE_BYPASS_DISABLE, true, true},
		{true, X86_FEATURE_SPEC_CTRL_SSBD, "nospec_store_bypass_disable", SPEC_STORE_BYPASS_NONE, false, false},
		{true, X86_FEATURE_SPEC_CTRL_SSBD, "spec_store_bypass_disable=maybe", SPEC_STORE_BYPASS_SECCOMP, false,
		 false},
		// Not affected, but asked for: disabled all the same.
		{false, X86_FEATURE_SPEC_CTRL_SSBD, "spec_store_bypass_disable=on", SPEC_STORE_BYPASS_DISABLE, true, true},
		{false, X86_FEATURE_SPEC_CTRL_SSBD, "", SPEC_STORE_BYPASS_NONE, false, false},
		// AMD's register of its own.
		{true, X86_FEATURE_VIRT_SSBD, "spec_store_bypass_disable=on", SPEC_STORE_BYPASS_DISABLE, false, true},
	};
	for (const auto &c : cases) {
		selection_guard g(X86_VENDOR_VAZAR, c.cmdline);
		if (c.bug)
			g.cpu.has(X86_BUG_SPEC_STORE_BYPASS);
		g.cpu.has(X86_FEATURE_SSBD);
		g.cpu.has(c.ssbd_via);
		cpu_select_mitigations();
		KEXPECT_EQ(ssb_mode, c.mode);
		KEXPECT_EQ((g.cpu.file.get(MSR_IA32_SPEC_CTRL) & SPEC_CTRL_SSBD) != 0, c.msr_ssbd);
		KEXPECT_EQ(boot_cpu_has(X86_FEATURE_SPEC_STORE_BYPASS_DISABLE), c.forced);
		if (c.ssbd_via == X86_FEATURE_VIRT_SSBD)
			KEXPECT_EQ(g.cpu.file.get(MSR_AMD64_VIRT_SPEC_CTRL), c.forced ? SPEC_CTRL_SSBD : 0);
	}
}

KTEST(mitigations, mds_taa_and_smt)
{
	static const struct {
		const char *cmdline;
		bool md_clear;
		enum mds_mitigations mds;
		enum taa_mitigations taa;
		enum cpuhp_smt_control smt;
	} cases[] = {
		{"", true, MDS_MITIGATION_FULL, TAA_MITIGATION_VERW, CPU_SMT_ENABLED},
		{"", false, MDS_MITIGATION_VMWERV, TAA_MITIGATION_UCODE_NEEDED, CPU_SMT_ENABLED},
		// Both off: TAA stays off.
		{"mds=off tsx_async_abort=off", true, MDS_MITIGATION_OFF, TAA_MITIGATION_OFF, CPU_SMT_ENABLED},
		// MDS off alone: the TAA choice turns buffer clearing back on.
		{"mds=off", true, MDS_MITIGATION_FULL, TAA_MITIGATION_VERW, CPU_SMT_ENABLED},
		{"mds=full,nosmt", true, MDS_MITIGATION_FULL, TAA_MITIGATION_VERW, CPU_SMT_DISABLED},
		{"mitigations=auto,nosmt", true, MDS_MITIGATION_FULL, TAA_MITIGATION_VERW, CPU_SMT_DISABLED},
		{"mitigations=off", true, MDS_MITIGATION_OFF, TAA_MITIGATION_OFF, CPU_SMT_ENABLED},
	};
	for (const auto &c : cases) {
		selection_guard g(X86_VENDOR_VAZAR, c.cmdline);
		g.cpu.has(X86_BUG_MDS);
		g.cpu.has(X86_BUG_TAA);
		g.cpu.has(X86_FEATURE_RTM);
		if (c.md_clear)
			g.cpu.has(X86_FEATURE_MD_CLEAR);
		// The early options run before the selection, as at boot.
		char buf[64];
		strlcpy(buf, c.cmdline, sizeof(buf));
		for (char *p = buf; p && *p;) {
			char *next = strchr(p, ' ');
			if (next)
				*next++ = '\0';
			char *val = strchr(p, '=');
			if (val)
				*val++ = '\0';
			if (!strcmp(p, "mitigations"))
				mitigations_parse_cmdline(val);
			else if (!strcmp(p, "mds") && !strcmp(val, "off"))
				mds_mitigation = MDS_MITIGATION_OFF;
			else if (!strcmp(p, "mds") && !strcmp(val, "full,nosmt"))
				mds_nosmt = true;
			else if (!strcmp(p, "tsx_async_abort"))
				taa_mitigation = TAA_MITIGATION_OFF;
			p = next;
		}
		cpu_select_mitigations();
		KEXPECT_EQ(mds_mitigation, c.mds);
		KEXPECT_EQ(taa_mitigation, c.taa);
		KEXPECT_EQ(cpu_smt_control, c.smt);
		KEXPECT_EQ(static_key_enabled(&mds_user_clear), c.mds != MDS_MITIGATION_OFF);
		char out[128];
		cpu_show_common(out, X86_BUG_MDS);
		KEXPECT_STREQ(out, c.mds == MDS_MITIGATION_OFF ? "Vulnerable; SMT disabled\n"
				   : c.md_clear		      ? "Mitigation: Clear CPU buffers; SMT disabled\n"
							      : "Vulnerable: Clear CPU buffers attempted, no microcode; SMT disabled\n");
	}
}

KTEST(mitigations, l1tf_and_srbds)
{
	{
		selection_guard g(X86_VENDOR_VAZAR);
		g.cpu.has(X86_BUG_L1TF);
		l1tf_mitigation = L1TF_MITIGATION_OFF;
		cpu_select_mitigations();
		KEXPECT_TRUE(boot_cpu_has(X86_FEATURE_L1TF_PTEINV));
	}
	{
		selection_guard g(X86_VENDOR_VAZAR);
		g.cpu.has(X86_BUG_L1TF);
		l1tf_mitigation = L1TF_MITIGATION_FULL_FORCE;
		boot_cpu_data.x86_model = 0x8e;
		boot_cpu_data.x86_cache_bits = 39;
		cpu_select_mitigations();
		KEXPECT_EQ(cpu_smt_control, CPU_SMT_FORCE_DISABLED);
		KEXPECT_EQ(boot_cpu_data.x86_cache_bits, 44);
	}
	static const struct {
		unsigned extra;
		const char *cmdline;
		enum srbds_mitigations mode;
		u64 mcu;
	} srbds[] = {
		{X86_FEATURE_SRBDS_CTRL, "", SRBDS_MITIGATION_FULL, 0},
		{X86_FEATURE_SRBDS_CTRL, "mitigations=off", SRBDS_MITIGATION_OFF, RNGDS_MITG_DIS},
		{F_END, "", SRBDS_MITIGATION_UCODE_NEEDED, 0},
		{X86_FEATURE_HYPERVISOR, "", SRBDS_MITIGATION_HYPERVISOR, 0},
	};
	for (const auto &c : srbds) {
		selection_guard g(X86_VENDOR_VAZAR);
		g.cpu.has(X86_BUG_SRBDS);
		g.cpu.has(X86_FEATURE_RTM);
		if (c.extra != F_END)
			g.cpu.has(c.extra);
		if (!strcmp(c.cmdline, "mitigations=off"))
			cpu_mitigations = CPU_MITIGATIONS_OFF;
		cpu_select_mitigations();
		KEXPECT_EQ(srbds_mitigation, c.mode);
		KEXPECT_EQ(g.cpu.file.get(MSR_IA32_MCU_OPT_CTRL), c.mcu);
	}
}

KTEST(mitigations, tsx_option)
{
	static const struct {
		const char *cmdline;
		bool taa;
		enum tsx_ctrl_states state;
	} cases[] = {
		{"", true, TSX_CTRL_DISABLE},
		{"", false, TSX_CTRL_ENABLE},
		{"tsx=on", true, TSX_CTRL_ENABLE},
		{"tsx=off", false, TSX_CTRL_DISABLE},
		{"tsx=auto", false, TSX_CTRL_ENABLE},
		// Unknown value: off, with the error line.
		{"tsx=bogus", false, TSX_CTRL_DISABLE},
	};
	for (const auto &c : cases) {
		selection_guard g(X86_VENDOR_VAZAR, c.cmdline);
		g.cpu.has(X86_FEATURE_ARCH_CAPABILITIES);
		g.cpu.has(X86_FEATURE_RTM);
		g.cpu.has(X86_FEATURE_HLE);
		if (c.taa)
			g.cpu.has(X86_BUG_TAA);
		arch_cap_value = ARCH_CAP_TSX_CTRL_MSR;
		x86_arch_cap_hook = arch_cap;
		tsx_init();
		KEXPECT_EQ(tsx_ctrl_state, c.state);
		bool off = c.state == TSX_CTRL_DISABLE;
		KEXPECT_EQ(g.cpu.file.get(MSR_IA32_TSX_CTRL), off ? TSX_CTRL_RTM_DISABLE | TSX_CTRL_CPUID_CLEAR : 0);
		KEXPECT_EQ(boot_cpu_has(X86_FEATURE_RTM), !off);
		// Cleared for every processor identified later as well.
		KEXPECT_EQ(test_bit(X86_FEATURE_HLE, reinterpret_cast<unsigned long *>(cpu_caps_cleared)), off);
	}
	// Without the control register nothing is chosen.
	selection_guard g(X86_VENDOR_VAZAR, "tsx=off");
	g.cpu.has(X86_FEATURE_ARCH_CAPABILITIES);
	arch_cap_value = 0;
	x86_arch_cap_hook = arch_cap;
	tsx_init();
	KEXPECT_EQ(tsx_ctrl_state, TSX_CTRL_NOT_SUPPORTED);
}
