// Boot-time choice of the speculation and hardware-vulnerability
// mitigations from the boot processor's bug words and the command line.
#include <asm/cmdline.h>
#include <asm/cpufeature.h>
#include <asm/e820.h>
#include <asm/bugs_runtime.h>
#include <korva/cpu_smt.h>
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/kernel.h>
#include <korva/printk.h>
#include <korva/string.h>
#include <asm/cpu_regs.h>

u64 x86_spec_ctrl_base;
u64 x86_spec_ctrl_mask = SPEC_CTRL_IBRS;
u64 x86_amd_ls_cfg_base;
u64 x86_amd_ls_cfg_ssbd_mask;
enum spectre_v1_mitigation spectre_v1_mitigation = SPECTRE_V1_MITIGATION_AUTO;
enum spectre_v2_mitigation spectre_v2_enabled = SPECTRE_V2_NONE;
enum spectre_v2_user_mitigation spectre_v2_user_ibpb = SPECTRE_V2_USER_NONE;
enum spectre_v2_user_mitigation spectre_v2_user_stibp = SPECTRE_V2_USER_NONE;
enum ssb_mitigation ssb_mode = SPEC_STORE_BYPASS_NONE;
enum l1tf_mitigations l1tf_mitigation = L1TF_MITIGATION_FLUSH;
enum vmx_l1d_flush_state l1tf_vmx_mitigation = VMENTER_L1D_FLUSH_AUTO;
bool itlb_multihit_kvm_mitigation;
enum mds_mitigations mds_mitigation = MDS_MITIGATION_FULL;
bool mds_nosmt;
enum taa_mitigations taa_mitigation = TAA_MITIGATION_VERW;
bool taa_nosmt;
enum srbds_mitigations srbds_mitigation = SRBDS_MITIGATION_FULL;
bool srbds_off;
const char *spec_cmdline;

DEFINE_STATIC_KEY_FALSE(switch_mm_cond_ibpb);
DEFINE_STATIC_KEY_FALSE(switch_mm_always_ibpb);
DEFINE_STATIC_KEY_FALSE(switch_to_cond_stibp);
DEFINE_STATIC_KEY_FALSE(mds_user_clear);
DEFINE_STATIC_KEY_FALSE(mds_idle_clear);

const char *const spectre_v1_strings[] = {
	"Vulnerable: __user pointer sanitization and usercopy barriers only; no swapgs barriers",
	"Mitigation: usercopy/swapgs barriers and __user pointer sanitization",
};
const char *const spectre_v2_strings[] = {
	"Vulnerable",
	"Mitigation: Full generic retpoline",
	"Mitigation: Full AMD retpoline",
	"Mitigation: Enhanced IBRS",
};
const char *const spectre_v2_user_strings[] = {
	"User space: Vulnerable",
	"User space: Mitigation: STIBP protection",
	"User space: Mitigation: STIBP always-on protection",
	"User space: Mitigation: STIBP via prctl",
	"User space: Mitigation: STIBP via seccomp and prctl",
};
const char *const ssb_strings[] = {
	"Vulnerable",
	"Mitigation: Speculative Store Bypass disabled",
	"Mitigation: Speculative Store Bypass disabled via prctl",
	"Mitigation: Speculative Store Bypass disabled via prctl and seccomp",
};
const char *const mds_strings[] = {
	"Vulnerable",
	"Mitigation: Clear CPU buffers",
	"Vulnerable: Clear CPU buffers attempted, no microcode",
};
const char *const taa_strings[] = {
	"Vulnerable",
	"Vulnerable: Clear CPU buffers attempted, no microcode",
	"Mitigation: Clear CPU buffers",
	"Mitigation: TSX disabled",
};
const char *const srbds_strings[] = {
	"Vulnerable",
	"Vulnerable: No microcode",
	"Mitigation: Microcode",
	"Mitigation: TSX disabled",
	"Unknown: Dependent on hypervisor status",
};

// Keys flip through the patching code in the image; host builds keep them
// as plain counts.
static void key_enable(static_key_false *k)
{
#ifdef KORVA_HOST
	atomic_set(&k->key.enabled, 1);
#else
	static_branch_enable(k);
#endif
}

static bool cmdline_has(const char *opt)
{
	return spec_cmdline && cmdline_find_option_bool(spec_cmdline, opt) > 0;
}

// The value of "opt=value" (at most size - 1 characters), or -1.
static int cmdline_value(const char *opt, char *buf, int size)
{
	if (!spec_cmdline)
		return -1;
	return cmdline_find_option(spec_cmdline, opt, buf, size);
}

bool match_option(const char *arg, int arglen, const char *opt)
{
	int len = static_cast<int>(strlen(opt));
	return len == arglen && !strncmp(arg, opt, len);
}

void x86_amd_ssb_disable(void)
{
	if (boot_cpu_has(X86_FEATURE_VIRT_SSBD))
		cr_wrmsr(MSR_AMD64_VIRT_SPEC_CTRL, SPEC_CTRL_SSBD);
	else if (boot_cpu_has(X86_FEATURE_LS_CFG_SSBD))
		cr_wrmsr(MSR_AMD64_LS_CFG, x86_amd_ls_cfg_base | x86_amd_ls_cfg_ssbd_mask);
}

void x86_spec_ctrl_setup_ap(void)
{
	if (boot_cpu_has(X86_FEATURE_MSR_SPEC_CTRL))
		cr_wrmsr(MSR_IA32_SPEC_CTRL, x86_spec_ctrl_base);
	if (ssb_mode == SPEC_STORE_BYPASS_DISABLE)
		x86_amd_ssb_disable();
}

// ---- Spectre v1 ----

#undef pr_fmt
#define pr_fmt(fmt) "Spectre V1 : " fmt

static void spectre_v1_select_mitigation(void)
{
	if (!boot_cpu_has_bug(X86_BUG_SPECTRE_V1) || cpu_mitigations_off()) {
		spectre_v1_mitigation = SPECTRE_V1_MITIGATION_NONE;
		return;
	}
	if (spectre_v1_mitigation == SPECTRE_V1_MITIGATION_AUTO) {
		// SMAP stops user-controlled pointers being followed
		// speculatively only where Meltdown does not let the load pass.
		if (!boot_cpu_has(X86_FEATURE_SMAP) || boot_cpu_has_bug(X86_BUG_CPU_MELTDOWN)) {
			if (boot_cpu_has_bug(X86_BUG_SWAPGS) && !boot_cpu_has(X86_FEATURE_PTI))
				setup_force_cpu_cap(X86_FEATURE_FENCE_SWAPGS_USER);
			setup_force_cpu_cap(X86_FEATURE_FENCE_SWAPGS_KERNEL);
		}
	}
	pr_info("%s\n", spectre_v1_strings[spectre_v1_mitigation]);
}

static int __init nospectre_v1_cmdline(char *)
{
	spectre_v1_mitigation = SPECTRE_V1_MITIGATION_NONE;
	return 0;
}
early_param("nospectre_v1", nospectre_v1_cmdline);

// ---- Spectre v2 ----

#undef pr_fmt
#define pr_fmt(fmt) "Spectre V2 : " fmt

enum spectre_v2_mitigation_cmd {
	SPECTRE_V2_CMD_NONE,
	SPECTRE_V2_CMD_AUTO,
	SPECTRE_V2_CMD_FORCE,
	SPECTRE_V2_CMD_RETPOLINE,
	SPECTRE_V2_CMD_RETPOLINE_GENERIC,
	SPECTRE_V2_CMD_RETPOLINE_AMD,
};

enum spectre_v2_user_cmd {
	SPECTRE_V2_USER_CMD_NONE,
	SPECTRE_V2_USER_CMD_AUTO,
	SPECTRE_V2_USER_CMD_FORCE,
	SPECTRE_V2_USER_CMD_PRCTL,
	SPECTRE_V2_USER_CMD_PRCTL_IBPB,
	SPECTRE_V2_USER_CMD_SECCOMP,
	SPECTRE_V2_USER_CMD_SECCOMP_IBPB,
};

static const struct {
	const char *option;
	enum spectre_v2_mitigation_cmd cmd;
	bool secure;
} mitigation_options[] = {
	{"off", SPECTRE_V2_CMD_NONE, false},
	{"on", SPECTRE_V2_CMD_FORCE, true},
	{"retpoline", SPECTRE_V2_CMD_RETPOLINE, false},
	{"retpoline,amd", SPECTRE_V2_CMD_RETPOLINE_AMD, false},
	{"retpoline,generic", SPECTRE_V2_CMD_RETPOLINE_GENERIC, false},
	{"auto", SPECTRE_V2_CMD_AUTO, false},
};

static const struct {
	const char *option;
	enum spectre_v2_user_cmd cmd;
	bool secure;
} v2_user_options[] = {
	{"auto", SPECTRE_V2_USER_CMD_AUTO, false},
	{"off", SPECTRE_V2_USER_CMD_NONE, false},
	{"on", SPECTRE_V2_USER_CMD_FORCE, true},
	{"prctl", SPECTRE_V2_USER_CMD_PRCTL, false},
	{"prctl,ibpb", SPECTRE_V2_USER_CMD_PRCTL_IBPB, false},
	{"seccomp", SPECTRE_V2_USER_CMD_SECCOMP, false},
	{"seccomp,ibpb", SPECTRE_V2_USER_CMD_SECCOMP_IBPB, false},
};

static enum spectre_v2_mitigation_cmd spectre_v2_parse_cmdline(void)
{
	char arg[20];
	if (cmdline_has("nospectre_v2") || cpu_mitigations_off())
		return SPECTRE_V2_CMD_NONE;
	int ret = cmdline_value("spectre_v2", arg, sizeof(arg));
	if (ret < 0)
		return SPECTRE_V2_CMD_AUTO;
	unsigned int i;
	for (i = 0; i < ARRAY_SIZE(mitigation_options); i++)
		if (match_option(arg, ret, mitigation_options[i].option))
			break;
	if (i >= ARRAY_SIZE(mitigation_options)) {
		pr_err("unknown option (%s). Switching to AUTO select\n", arg);
		return SPECTRE_V2_CMD_AUTO;
	}
	enum spectre_v2_mitigation_cmd cmd = mitigation_options[i].cmd;
	if (cmd == SPECTRE_V2_CMD_RETPOLINE_AMD && boot_cpu_data.x86_vendor != X86_VENDOR_AMD) {
		pr_err("retpoline,amd selected but CPU is not AMD. Switching to AUTO select\n");
		return SPECTRE_V2_CMD_AUTO;
	}
	// Switching the protection off prints nothing at all under this
	// prefix.
	if (cmd != SPECTRE_V2_CMD_NONE && mitigation_options[i].secure != boot_cpu_has_bug(X86_BUG_SPECTRE_V2))
		pr_info("%s selected on command line.\n", mitigation_options[i].option);
	return cmd;
}

static enum spectre_v2_user_cmd spectre_v2_parse_user_cmdline(enum spectre_v2_mitigation_cmd v2_cmd)
{
	char arg[20];
	if (v2_cmd == SPECTRE_V2_CMD_FORCE)
		return SPECTRE_V2_USER_CMD_FORCE;
	int ret = cmdline_value("spectre_v2_user", arg, sizeof(arg));
	if (ret < 0)
		return SPECTRE_V2_USER_CMD_AUTO;
	for (const auto &o : v2_user_options) {
		if (match_option(arg, ret, o.option)) {
			if (o.secure != boot_cpu_has_bug(X86_BUG_SPECTRE_V2))
				pr_info("spectre_v2_user=%s forced on command line.\n", o.option);
			return o.cmd;
		}
	}
	pr_err("Unknown user space protection option (%s). Switching to AUTO select\n", arg);
	return SPECTRE_V2_USER_CMD_AUTO;
}

static void spectre_v2_user_select_mitigation(enum spectre_v2_mitigation_cmd v2_cmd)
{
	enum spectre_v2_user_mitigation mode = SPECTRE_V2_USER_NONE;
	if (!boot_cpu_has(X86_FEATURE_IBPB) && !boot_cpu_has(X86_FEATURE_STIBP))
		return;
	bool smt_possible = !(cpu_smt_control == CPU_SMT_FORCE_DISABLED || cpu_smt_control == CPU_SMT_NOT_SUPPORTED);

	enum spectre_v2_user_cmd cmd = spectre_v2_parse_user_cmdline(v2_cmd);
	switch (cmd) {
	case SPECTRE_V2_USER_CMD_NONE:
		goto set_mode;
	case SPECTRE_V2_USER_CMD_FORCE:
		mode = SPECTRE_V2_USER_STRICT;
		break;
	case SPECTRE_V2_USER_CMD_PRCTL:
	case SPECTRE_V2_USER_CMD_PRCTL_IBPB:
		mode = SPECTRE_V2_USER_PRCTL;
		break;
	case SPECTRE_V2_USER_CMD_AUTO:
	case SPECTRE_V2_USER_CMD_SECCOMP:
	case SPECTRE_V2_USER_CMD_SECCOMP_IBPB:
		mode = SPECTRE_V2_USER_SECCOMP;
		break;
	}

	if (boot_cpu_has(X86_FEATURE_IBPB)) {
		setup_force_cpu_cap(X86_FEATURE_USE_IBPB);
		spectre_v2_user_ibpb = mode;
		switch (cmd) {
		case SPECTRE_V2_USER_CMD_FORCE:
		case SPECTRE_V2_USER_CMD_PRCTL_IBPB:
		case SPECTRE_V2_USER_CMD_SECCOMP_IBPB:
			key_enable(&switch_mm_always_ibpb);
			spectre_v2_user_ibpb = SPECTRE_V2_USER_STRICT;
			break;
		default:
			key_enable(&switch_mm_cond_ibpb);
			break;
		}
		pr_info("mitigation: Enabling %s Indirect Branch Prediction Barrier\n",
			static_key_enabled(&switch_mm_always_ibpb) ? "always-on" : "conditional");
	}

	if (!smt_possible || spectre_v2_enabled == SPECTRE_V2_IBRS_ENHANCED)
		return;
	if (mode != SPECTRE_V2_USER_STRICT && boot_cpu_has(X86_FEATURE_AMD_STIBP_ALWAYS_ON))
		mode = SPECTRE_V2_USER_STRICT_PREFERRED;
	if (!boot_cpu_has(X86_FEATURE_STIBP))
		mode = SPECTRE_V2_USER_NONE;
	spectre_v2_user_stibp = mode;

set_mode:
	pr_info("%s\n", spectre_v2_user_strings[mode]);
}

static void spectre_v2_select_mitigation(void)
{
	enum spectre_v2_mitigation_cmd cmd = spectre_v2_parse_cmdline();
	enum spectre_v2_mitigation mode = SPECTRE_V2_NONE;

	if (cmd == SPECTRE_V2_CMD_NONE || (!boot_cpu_has_bug(X86_BUG_SPECTRE_V2) && cmd == SPECTRE_V2_CMD_AUTO))
		return;

	switch (cmd) {
	case SPECTRE_V2_CMD_NONE:
		return;
	case SPECTRE_V2_CMD_FORCE:
	case SPECTRE_V2_CMD_AUTO:
		if (boot_cpu_has(X86_FEATURE_IBRS_ENHANCED)) {
			mode = SPECTRE_V2_IBRS_ENHANCED;
			x86_spec_ctrl_base |= SPEC_CTRL_IBRS;
			cr_wrmsr(MSR_IA32_SPEC_CTRL, x86_spec_ctrl_base);
			goto specv2_set_mode;
		}
		goto retpoline_auto;
	case SPECTRE_V2_CMD_RETPOLINE_AMD:
		goto retpoline_amd;
	case SPECTRE_V2_CMD_RETPOLINE_GENERIC:
		goto retpoline_generic;
	case SPECTRE_V2_CMD_RETPOLINE:
		goto retpoline_auto;
	}

retpoline_auto:
	if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD) {
	retpoline_amd:
		if (!boot_cpu_has(X86_FEATURE_LFENCE_RDTSC)) {
			pr_err("Spectre mitigation: LFENCE not serializing, switching to generic retpoline\n");
			goto retpoline_generic;
		}
		mode = SPECTRE_V2_RETPOLINE_AMD;
		setup_force_cpu_cap(X86_FEATURE_RETPOLINE_AMD);
		setup_force_cpu_cap(X86_FEATURE_RETPOLINE);
	} else {
	retpoline_generic:
		mode = SPECTRE_V2_RETPOLINE_GENERIC;
		setup_force_cpu_cap(X86_FEATURE_RETPOLINE);
	}

specv2_set_mode:
	spectre_v2_enabled = mode;
	pr_info("%s\n", spectre_v2_strings[mode]);

	// Return-stack underflow falls back to the indirect predictor, so
	// the stack is refilled on every context switch.
	setup_force_cpu_cap(X86_FEATURE_RSB_CTXSW);
	pr_info("Spectre v2 / SpectreRSB mitigation: Filling RSB on context switch\n");

	if (boot_cpu_has(X86_FEATURE_IBRS) && mode != SPECTRE_V2_IBRS_ENHANCED) {
		setup_force_cpu_cap(X86_FEATURE_USE_IBRS_FW);
		pr_info("Enabling Restricted Speculation for firmware calls\n");
	}

	spectre_v2_user_select_mitigation(cmd);
}

// ---- Speculative store bypass ----

#undef pr_fmt
#define pr_fmt(fmt) "Speculative Store Bypass: " fmt

enum ssb_mitigation_cmd {
	SPEC_STORE_BYPASS_CMD_NONE,
	SPEC_STORE_BYPASS_CMD_AUTO,
	SPEC_STORE_BYPASS_CMD_ON,
	SPEC_STORE_BYPASS_CMD_PRCTL,
	SPEC_STORE_BYPASS_CMD_SECCOMP,
};

static const struct {
	const char *option;
	enum ssb_mitigation_cmd cmd;
} ssb_mitigation_options[] = {
	{"auto", SPEC_STORE_BYPASS_CMD_AUTO},
	{"on", SPEC_STORE_BYPASS_CMD_ON},
	{"off", SPEC_STORE_BYPASS_CMD_NONE},
	{"prctl", SPEC_STORE_BYPASS_CMD_PRCTL},
	{"seccomp", SPEC_STORE_BYPASS_CMD_SECCOMP},
};

static enum ssb_mitigation_cmd ssb_parse_cmdline(void)
{
	char arg[20];
	if (cmdline_has("nospec_store_bypass_disable") || cpu_mitigations_off())
		return SPEC_STORE_BYPASS_CMD_NONE;
	int ret = cmdline_value("spec_store_bypass_disable", arg, sizeof(arg));
	if (ret < 0)
		return SPEC_STORE_BYPASS_CMD_AUTO;
	for (const auto &o : ssb_mitigation_options)
		if (match_option(arg, ret, o.option))
			return o.cmd;
	pr_err("unknown option (%s). Switching to AUTO select\n", arg);
	return SPEC_STORE_BYPASS_CMD_AUTO;
}

static enum ssb_mitigation ssb_select_mitigation(void)
{
	enum ssb_mitigation mode = SPEC_STORE_BYPASS_NONE;
	if (!boot_cpu_has(X86_FEATURE_SSBD))
		return mode;
	enum ssb_mitigation_cmd cmd = ssb_parse_cmdline();
	if (!boot_cpu_has_bug(X86_BUG_SPEC_STORE_BYPASS) &&
	    (cmd == SPEC_STORE_BYPASS_CMD_NONE || cmd == SPEC_STORE_BYPASS_CMD_AUTO))
		return mode;

	switch (cmd) {
	case SPEC_STORE_BYPASS_CMD_AUTO:
	case SPEC_STORE_BYPASS_CMD_SECCOMP:
		mode = SPEC_STORE_BYPASS_SECCOMP;
		break;
	case SPEC_STORE_BYPASS_CMD_ON:
		mode = SPEC_STORE_BYPASS_DISABLE;
		break;
	case SPEC_STORE_BYPASS_CMD_PRCTL:
		mode = SPEC_STORE_BYPASS_PRCTL;
		break;
	case SPEC_STORE_BYPASS_CMD_NONE:
		break;
	}

	bool msr_ssbd = boot_cpu_has(X86_FEATURE_SPEC_CTRL_SSBD) || boot_cpu_has(X86_FEATURE_AMD_SSBD);
	if (msr_ssbd)
		x86_spec_ctrl_mask |= SPEC_CTRL_SSBD;
	if (mode == SPEC_STORE_BYPASS_DISABLE) {
		setup_force_cpu_cap(X86_FEATURE_SPEC_STORE_BYPASS_DISABLE);
		if (msr_ssbd) {
			x86_spec_ctrl_base |= SPEC_CTRL_SSBD;
			cr_wrmsr(MSR_IA32_SPEC_CTRL, x86_spec_ctrl_base);
		} else {
			x86_amd_ssb_disable();
		}
	}
	return mode;
}

static void ssb_select(void)
{
	ssb_mode = ssb_select_mitigation();
	if (boot_cpu_has_bug(X86_BUG_SPEC_STORE_BYPASS))
		pr_info("%s\n", ssb_strings[ssb_mode]);
}

// ---- L1TF ----

#undef pr_fmt
#define pr_fmt(fmt) "L1TF: " fmt

#define L1TF_DOC "https://korva.dev/doc/hw-vuln/l1tf.html"

// Processors whose cache-line address bits exceed what CPUID reports.
static void override_cache_bits(cpuinfo_x86 *c)
{
	if (c->x86 != 6)
		return;
	switch (c->x86_model) {
	case 0x1e: case 0x25: case 0x2a: case 0x3a: case 0x3c: case 0x3d: case 0x45:
	case 0x46: case 0x47: case 0x4e: case 0x5e: case 0x8e: case 0x9e:
		if (c->x86_cache_bits < 44)
			c->x86_cache_bits = 44;
		break;
	default:
		break;
	}
}

static void l1tf_select_mitigation(void)
{
	if (!boot_cpu_has_bug(X86_BUG_L1TF))
		return;
	if (cpu_mitigations_off())
		l1tf_mitigation = L1TF_MITIGATION_OFF;
	else if (cpu_mitigations_auto_nosmt())
		l1tf_mitigation = L1TF_MITIGATION_FLUSH_NOSMT;

	override_cache_bits(&boot_cpu_data);

	switch (l1tf_mitigation) {
	case L1TF_MITIGATION_OFF:
	case L1TF_MITIGATION_FLUSH_NOWARN:
	case L1TF_MITIGATION_FLUSH:
		break;
	case L1TF_MITIGATION_FLUSH_NOSMT:
	case L1TF_MITIGATION_FULL:
		cpu_smt_disable(false);
		break;
	case L1TF_MITIGATION_FULL_FORCE:
		cpu_smt_disable(true);
		break;
	}

	u64 half_pa = 1ull << (boot_cpu_data.x86_cache_bits - 1);
	if (l1tf_mitigation != L1TF_MITIGATION_OFF && e820__mapped_any(half_pa, ~0ull - half_pa, E820_TYPE_RAM)) {
		pr_warn("System has more than MAX_PA/2 memory. L1TF mitigation not effective.\n");
		pr_info("You may make it effective by booting the kernel with mem=%llu parameter.\n",
			static_cast<unsigned long long>(half_pa));
		pr_info("However, doing so will make a part of your RAM unusable.\n");
		pr_info("Reading " L1TF_DOC " might help you decide.\n");
		return;
	}
	setup_force_cpu_cap(X86_FEATURE_L1TF_PTEINV);
}

static int __init l1tf_cmdline(char *str)
{
	if (!boot_cpu_has_bug(X86_BUG_L1TF))
		return 0;
	if (!str)
		return -EINVAL;
	if (!strcmp(str, "off"))
		l1tf_mitigation = L1TF_MITIGATION_OFF;
	else if (!strcmp(str, "flush,nowarn"))
		l1tf_mitigation = L1TF_MITIGATION_FLUSH_NOWARN;
	else if (!strcmp(str, "flush"))
		l1tf_mitigation = L1TF_MITIGATION_FLUSH;
	else if (!strcmp(str, "flush,nosmt"))
		l1tf_mitigation = L1TF_MITIGATION_FLUSH_NOSMT;
	else if (!strcmp(str, "full"))
		l1tf_mitigation = L1TF_MITIGATION_FULL;
	else if (!strcmp(str, "full,force"))
		l1tf_mitigation = L1TF_MITIGATION_FULL_FORCE;
	return 0;
}
early_param("l1tf", l1tf_cmdline);

// ---- MDS ----

#undef pr_fmt
#define pr_fmt(fmt) "MDS: " fmt

static void mds_select_mitigation(void)
{
	if (!boot_cpu_has_bug(X86_BUG_MDS) || cpu_mitigations_off()) {
		mds_mitigation = MDS_MITIGATION_OFF;
		return;
	}
	if (mds_mitigation == MDS_MITIGATION_FULL) {
		if (!boot_cpu_has(X86_FEATURE_MD_CLEAR))
			mds_mitigation = MDS_MITIGATION_VMWERV;
		key_enable(&mds_user_clear);
		if (!boot_cpu_has(X86_BUG_MSBDS_ONLY) && (mds_nosmt || cpu_mitigations_auto_nosmt()))
			cpu_smt_disable(false);
	}
}

static void mds_print_mitigation(void)
{
	if (!boot_cpu_has_bug(X86_BUG_MDS) || cpu_mitigations_off())
		return;
	pr_info("%s\n", mds_strings[mds_mitigation]);
}

static int __init mds_cmdline(char *str)
{
	if (!boot_cpu_has_bug(X86_BUG_MDS))
		return 0;
	if (!str)
		return -EINVAL;
	if (!strcmp(str, "off")) {
		mds_mitigation = MDS_MITIGATION_OFF;
	} else if (!strcmp(str, "full")) {
		mds_mitigation = MDS_MITIGATION_FULL;
	} else if (!strcmp(str, "full,nosmt")) {
		mds_mitigation = MDS_MITIGATION_FULL;
		mds_nosmt = true;
	}
	return 0;
}
early_param("mds", mds_cmdline);

// ---- TSX asynchronous abort ----

#undef pr_fmt
#define pr_fmt(fmt) "TAA: " fmt

static void taa_select_mitigation(void)
{
	if (!boot_cpu_has_bug(X86_BUG_TAA)) {
		taa_mitigation = TAA_MITIGATION_OFF;
		return;
	}
	if (!boot_cpu_has(X86_FEATURE_RTM)) {
		taa_mitigation = TAA_MITIGATION_TSX_DISABLED;
		goto out;
	}
	if (cpu_mitigations_off()) {
		taa_mitigation = TAA_MITIGATION_OFF;
		return;
	}
	// Buffer clearing serves both: with both switched off nothing is left.
	if (taa_mitigation == TAA_MITIGATION_OFF && mds_mitigation == MDS_MITIGATION_OFF)
		goto out;
	if (boot_cpu_has(X86_FEATURE_MD_CLEAR))
		taa_mitigation = TAA_MITIGATION_VERW;
	else
		taa_mitigation = TAA_MITIGATION_UCODE_NEEDED;
	{
		u64 ia32_cap = x86_read_arch_cap_msr();
		if ((ia32_cap & ARCH_CAP_MDS_NO) && !(ia32_cap & ARCH_CAP_TSX_CTRL_MSR))
			taa_mitigation = TAA_MITIGATION_UCODE_NEEDED;
	}
	key_enable(&mds_user_clear);
	if (taa_nosmt || cpu_mitigations_auto_nosmt())
		cpu_smt_disable(false);
	if (mds_mitigation == MDS_MITIGATION_OFF && boot_cpu_has_bug(X86_BUG_MDS)) {
		mds_mitigation = MDS_MITIGATION_FULL;
		mds_select_mitigation();
	}
out:
	pr_info("%s\n", taa_strings[taa_mitigation]);
}

static int __init tsx_async_abort_cmdline(char *str)
{
	if (!boot_cpu_has_bug(X86_BUG_TAA))
		return 0;
	if (!str)
		return -EINVAL;
	if (!strcmp(str, "off")) {
		taa_mitigation = TAA_MITIGATION_OFF;
	} else if (!strcmp(str, "full")) {
		taa_mitigation = TAA_MITIGATION_VERW;
	} else if (!strcmp(str, "full,nosmt")) {
		taa_mitigation = TAA_MITIGATION_VERW;
		taa_nosmt = true;
	}
	return 0;
}
early_param("tsx_async_abort", tsx_async_abort_cmdline);

// ---- SRBDS ----

#undef pr_fmt
#define pr_fmt(fmt) "SRBDS: " fmt

void update_srbds_msr(void)
{
	if (!boot_cpu_has_bug(X86_BUG_SRBDS))
		return;
	if (boot_cpu_has(X86_FEATURE_HYPERVISOR))
		return;
	if (srbds_mitigation == SRBDS_MITIGATION_UCODE_NEEDED)
		return;
	u64 mcu_ctrl = cr_rdmsr(MSR_IA32_MCU_OPT_CTRL);
	switch (srbds_mitigation) {
	case SRBDS_MITIGATION_OFF:
	case SRBDS_MITIGATION_TSX_OFF:
		mcu_ctrl |= RNGDS_MITG_DIS;
		break;
	case SRBDS_MITIGATION_FULL:
		mcu_ctrl &= ~RNGDS_MITG_DIS;
		break;
	default:
		break;
	}
	cr_wrmsr(MSR_IA32_MCU_OPT_CTRL, mcu_ctrl);
}

static void srbds_select_mitigation(void)
{
	if (!boot_cpu_has_bug(X86_BUG_SRBDS))
		return;
	u64 ia32_cap = x86_read_arch_cap_msr();
	if ((ia32_cap & ARCH_CAP_MDS_NO) && !boot_cpu_has(X86_FEATURE_RTM))
		srbds_mitigation = SRBDS_MITIGATION_TSX_OFF;
	else if (boot_cpu_has(X86_FEATURE_HYPERVISOR))
		srbds_mitigation = SRBDS_MITIGATION_HYPERVISOR;
	else if (!boot_cpu_has(X86_FEATURE_SRBDS_CTRL))
		srbds_mitigation = SRBDS_MITIGATION_UCODE_NEEDED;
	else if (cpu_mitigations_off() || srbds_off)
		srbds_mitigation = SRBDS_MITIGATION_OFF;
	update_srbds_msr();
	pr_info("%s\n", srbds_strings[srbds_mitigation]);
}

static int __init srbds_parse_cmdline(char *str)
{
	if (!str)
		return -EINVAL;
	if (!boot_cpu_has_bug(X86_BUG_SRBDS))
		return 0;
	srbds_off = !strcmp(str, "off");
	return 0;
}
early_param("srbds", srbds_parse_cmdline);

void cpu_select_mitigations(void)
{
	if (boot_cpu_has(X86_FEATURE_MSR_SPEC_CTRL))
		x86_spec_ctrl_base = cr_rdmsr(MSR_IA32_SPEC_CTRL);
	if (boot_cpu_has(X86_FEATURE_STIBP))
		x86_spec_ctrl_mask |= SPEC_CTRL_STIBP;

	spectre_v1_select_mitigation();
	spectre_v2_select_mitigation();
	ssb_select();
	l1tf_select_mitigation();
	mds_select_mitigation();
	taa_select_mitigation();
	srbds_select_mitigation();
	// TAA may have switched buffer clearing back on.
	mds_print_mitigation();
	arch_smt_update();
}
