// Vazar processors: feature corrections for errata and firmware settings,
// microcode revision, virtualisation and memory-encryption probes, and the
// last-level TLB sizes.
#include "cpu.h"
#include <asm/cpu_regs.h>
#include <asm/numa.h>
#include <asm/bugs_runtime.h>
#include <korva/bug.h>
#include <korva/init.h>
#include <korva/kernel.h>
#include <korva/mmzone.h>
#include <korva/nodemask.h>
#include <korva/printk.h>
#include <korva/string.h>

constexpr u32 MSR_IA32_MISC_ENABLE = 0x1a0;
constexpr unsigned MISC_ENABLE_FAST_STRING_BIT = 0;
constexpr unsigned MISC_ENABLE_BTS_UNAVAIL_BIT = 11;
constexpr unsigned MISC_ENABLE_PEBS_UNAVAIL_BIT = 12;
constexpr unsigned MISC_ENABLE_LIMIT_CPUID_BIT = 22;
constexpr u32 MSR_IA32_UCODE_REV = 0x8b;
constexpr u32 MSR_IA32_VMX_PROCBASED_CTLS = 0x482;
constexpr u32 MSR_IA32_VMX_PROCBASED_CTLS2 = 0x48b;
constexpr u32 MSR_IA32_VMX_EPT_VPID_CAP = 0x48c;
constexpr u32 MSR_IA32_TME_ACTIVATE = 0x982;
constexpr u32 MSR_IA32_ENERGY_PERF_BIAS = 0x1b0;
constexpr u32 MSR_PLATFORM_INFO = 0xce;
constexpr u32 MSR_MISC_FEATURES_ENABLES = 0x140;

int forcempx;
bool ring3mwait_disabled;
int mktme_status = 2;
u64 tme_activate_cpu0;
u64 targets_supported;
u64 elf_hwcap2;
DEFINE_PER_CPU(u64, msr_misc_features_shadow);
u16 tlb_lli_4k[NR_INFO], tlb_lli_2m[NR_INFO], tlb_lli_4m[NR_INFO];
u16 tlb_lld_4k[NR_INFO], tlb_lld_2m[NR_INFO], tlb_lld_4m[NR_INFO], tlb_lld_1g[NR_INFO];

static cpuid_regs vcpuid(u32 leaf, u32 sub = 0) { return x86_cpuid_hook(leaf, sub); }

static const struct sku_microcode {
	u8 model;
	u8 stepping;
	u32 microcode;
} spectre_bad_microcodes[] = {
	{0x9e, 0x0b, 0x80}, {0x9e, 0x0a, 0x80}, {0x9e, 0x09, 0x80}, {0x8e, 0x0a, 0x80},
	{0x8e, 0x09, 0x80}, {0x55, 0x03, 0x0100013e}, {0x55, 0x04, 0x0200003c}, {0x3d, 0x04, 0x28},
	{0x47, 0x01, 0x1b}, {0x56, 0x02, 0x14}, {0x56, 0x03, 0x07000011}, {0x4f, 0x01, 0x0b000025},
	{0x45, 0x01, 0x21}, {0x46, 0x01, 0x18}, {0x3c, 0x03, 0x23}, {0x3f, 0x02, 0x3b},
	{0x3f, 0x04, 0x10}, {0x3e, 0x04, 0x42a}, {0x2d, 0x06, 0x61b}, {0x2d, 0x07, 0x712},
};
static_assert(ARRAY_SIZE(spectre_bad_microcodes) == 20);

static bool bad_spectre_microcode(const cpuinfo_x86 *c)
{
	// A hypervisor reports a revision of its own choosing.
	if (cpu_has(c, X86_FEATURE_HYPERVISOR))
		return false;
	if (c->x86 != 6)
		return false;
	for (const auto &m : spectre_bad_microcodes)
		if (c->x86_model == m.model && c->x86_stepping == m.stepping)
			return c->microcode <= m.microcode;
	return false;
}

void check_mpx_erratum(cpuinfo_x86 *c)
{
	if (forcempx)
		return;
	// Without SMEP the kernel could be made to use user-controlled bounds
	// tables.
	if (cpu_has(c, X86_FEATURE_MPX) && !cpu_has(c, X86_FEATURE_SMEP)) {
		setup_clear_cpu_cap(X86_FEATURE_MPX);
		pr_warn("x86/mpx: Disabling MPX since SMEP not present\n");
	}
}

static int __init forcempx_setup(char *)
{
	forcempx = 1;
	return 1;
}
__setup("vazar-skd-046-workaround=disable", forcempx_setup);

static int __init ring3mwait_disable(char *)
{
	ring3mwait_disabled = true;
	return 1;
}
__setup("ring3mwait=disable", ring3mwait_disable);

static void early_init_vazar(cpuinfo_x86 *c)
{
	if (c->x86 > 6 || (c->x86 == 6 && c->x86_model >= 0xd)) {
		if (cr_msr_clear_bit(MSR_IA32_MISC_ENABLE, MISC_ENABLE_LIMIT_CPUID_BIT) > 0) {
			c->cpuid_level = static_cast<int>(vcpuid(0).eax);
			get_cpu_cap(c);
		}
	}
	if ((c->x86 == 0xf && c->x86_model >= 0x03) || (c->x86 == 0x6 && c->x86_model >= 0x0e))
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);

	if (c->x86 >= 6 && !cpu_has(c, X86_FEATURE_IA64)) {
		cr_wrmsr(MSR_IA32_UCODE_REV, 0);
		vcpuid(1); // serialising: the revision is latched
		c->microcode = static_cast<u32>(cr_rdmsr(MSR_IA32_UCODE_REV) >> 32);
	}

	if ((cpu_has(c, X86_FEATURE_SPEC_CTRL) || cpu_has(c, X86_FEATURE_VAZAR_STIBP) || cpu_has(c, X86_FEATURE_IBRS) ||
	     cpu_has(c, X86_FEATURE_IBPB) || cpu_has(c, X86_FEATURE_STIBP)) &&
	    bad_spectre_microcode(c)) {
		pr_warn("Vazar Spectre v2 broken microcode detected; disabling Speculation Control\n");
		setup_clear_cpu_cap(X86_FEATURE_IBRS);
		setup_clear_cpu_cap(X86_FEATURE_IBPB);
		setup_clear_cpu_cap(X86_FEATURE_STIBP);
		setup_clear_cpu_cap(X86_FEATURE_SPEC_CTRL);
		setup_clear_cpu_cap(X86_FEATURE_MSR_SPEC_CTRL);
		setup_clear_cpu_cap(X86_FEATURE_VAZAR_STIBP);
		setup_clear_cpu_cap(X86_FEATURE_SSBD);
		setup_clear_cpu_cap(X86_FEATURE_SPEC_CTRL_SSBD);
	}

	if (c->x86 == 6 && c->x86_model == 0x1c && c->x86_stepping <= 2 && c->microcode < 0x20e) {
		pr_warn("Atom PSE erratum detected, BIOS microcode update recommended\n");
		clear_cpu_cap(c, X86_FEATURE_PSE);
	}

	set_cpu_cap(c, X86_FEATURE_SYSENTER32);

	if (c->x86 == 15 && c->x86_model == 3 && (c->x86_stepping == 3 || c->x86_stepping == 4))
		c->x86_phys_bits = 36;

	if (c->x86_power & (1 << 8)) {
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
		set_cpu_cap(c, X86_FEATURE_NONSTOP_TSC);
	}
	if (c->x86 == 6 && (c->x86_model == 0x27 || c->x86_model == 0x35 || c->x86_model == 0x4a))
		set_cpu_cap(c, X86_FEATURE_NONSTOP_TSC_S3);

	// Early family 6 parts have a PAT that cannot be trusted.
	if (c->x86 == 6 && c->x86_model < 15)
		clear_cpu_cap(c, X86_FEATURE_PAT);

	if (c->x86 > 6 || (c->x86 == 6 && c->x86_model >= 0xd)) {
		u64 misc = cr_rdmsr(MSR_IA32_MISC_ENABLE);
		if (!(misc & (1ull << MISC_ENABLE_FAST_STRING_BIT))) {
			pr_info("Disabled fast string operations\n");
			setup_clear_cpu_cap(X86_FEATURE_REP_GOOD);
			setup_clear_cpu_cap(X86_FEATURE_ERMS);
		}
	}

	if (c->x86 == 5 && c->x86_model == 9) {
		pr_info("Disabling PGE capability bit\n");
		setup_clear_cpu_cap(X86_FEATURE_PGE);
	}

	if (c->cpuid_level >= 0x00000001) {
		cpuid_regs r = vcpuid(1);
		if (r.edx & (1u << 28))
			c->x86_coreid_bits = static_cast<u8>(get_count_order((r.ebx >> 16) & 0xff));
	}

	check_mpx_erratum(c);

	if (detect_extended_topology_early(c) < 0)
		detect_ht_early(c);
}

static void detect_vmx_virtcap(cpuinfo_x86 *c, bool with_ept_ad)
{
	constexpr u32 PROCBASED_TPR_SHADOW = 1u << 21, PROCBASED_NMI_WINDOW = 1u << 22,
		      PROCBASED_SECONDARY = 1u << 31;
	constexpr u32 SEC_VIRT_APIC = 1u << 0, SEC_EPT = 1u << 1, SEC_VPID = 1u << 5;
	constexpr u32 EPT_AD_BIT = 1u << 21;

	u64 v = cr_rdmsr(MSR_IA32_VMX_PROCBASED_CTLS);
	u32 ctl = static_cast<u32>(v) | static_cast<u32>(v >> 32);
	if (ctl & PROCBASED_TPR_SHADOW)
		set_cpu_cap(c, X86_FEATURE_TPR_SHADOW);
	if (ctl & PROCBASED_NMI_WINDOW)
		set_cpu_cap(c, X86_FEATURE_VNMI);
	if (ctl & PROCBASED_SECONDARY) {
		u64 v2 = cr_rdmsr(MSR_IA32_VMX_PROCBASED_CTLS2);
		u32 ctl2 = static_cast<u32>(v2) | static_cast<u32>(v2 >> 32);
		if ((ctl2 & SEC_VIRT_APIC) && (ctl & PROCBASED_TPR_SHADOW))
			set_cpu_cap(c, X86_FEATURE_FLEXPRIORITY);
		if (ctl2 & SEC_EPT) {
			set_cpu_cap(c, X86_FEATURE_EPT);
			if (with_ept_ad && (static_cast<u32>(cr_rdmsr(MSR_IA32_VMX_EPT_VPID_CAP)) & EPT_AD_BIT))
				set_cpu_cap(c, X86_FEATURE_EPT_AD);
		}
		if (ctl2 & SEC_VPID)
			set_cpu_cap(c, X86_FEATURE_VPID);
	}
}

static void vazar_vmx_probe(cpuinfo_x86 *c)
{
	clear_cpu_cap(c, X86_FEATURE_TPR_SHADOW);
	clear_cpu_cap(c, X86_FEATURE_VNMI);
	clear_cpu_cap(c, X86_FEATURE_FLEXPRIORITY);
	clear_cpu_cap(c, X86_FEATURE_EPT);
	clear_cpu_cap(c, X86_FEATURE_VPID);
	clear_cpu_cap(c, X86_FEATURE_EPT_AD);
	detect_vmx_virtcap(c, true);
}

void centaur_vmx_probe(cpuinfo_x86 *c) { detect_vmx_virtcap(c, false); }

static void detect_tme(cpuinfo_x86 *c)
{
	u64 tme_activate = cr_rdmsr(MSR_IA32_TME_ACTIVATE);
	static bool inconsistent_reported, not_enabled_reported, mktme_reported;

	if (mktme_status != 2) {
		if (tme_activate != tme_activate_cpu0 && !inconsistent_reported) {
			inconsistent_reported = true;
			pr_err("x86/tme: configuration is inconsistent between CPUs\n");
			pr_err("x86/tme: MKTME is not usable\n");
			mktme_status = 1;
		} else if (tme_activate != tme_activate_cpu0) {
			mktme_status = 1;
		}
	} else {
		tme_activate_cpu0 = tme_activate;
	}

	if (!(tme_activate & 1) || !(tme_activate & 2)) {
		if (!not_enabled_reported) {
			not_enabled_reported = true;
			pr_info("x86/tme: not enabled by BIOS\n");
		}
		mktme_status = 1;
		return;
	}

	if (mktme_status == 2) {
		pr_info("x86/tme: enabled by BIOS\n");
		u64 policy = (tme_activate >> 4) & 0xf;
		if (policy)
			pr_warn("x86/tme: Unknown policy is active: %#llx\n", static_cast<unsigned long long>(policy));
		u64 algs = tme_activate >> 48;
		if (!(algs & 1)) {
			pr_err("x86/mktme: No known encryption algorithm is supported: %#llx\n",
			       static_cast<unsigned long long>(algs));
			mktme_status = 1;
		}
	}

	unsigned int keyid_bits = (tme_activate >> 32) & 0xf;
	unsigned int nr_keyids = (1u << keyid_bits) - 1;
	if (!mktme_reported) {
		mktme_reported = true;
		if (nr_keyids) {
			pr_info("x86/mktme: enabled by BIOS\n");
			pr_info("x86/mktme: %d KeyIDs available\n", nr_keyids);
		} else {
			pr_info("x86/mktme: disabled by BIOS\n");
		}
	}
	if (mktme_status == 2)
		mktme_status = 0;
	// The key id bits are taken from the top of the physical address.
	c->x86_phys_bits -= static_cast<u8>(keyid_bits);
}

static void init_vazar_energy_perf(cpuinfo_x86 *)
{
	u64 epb = cr_rdmsr(MSR_IA32_ENERGY_PERF_BIAS);
	if ((epb & 0xf) != 0)
		return;
	static bool warned;
	if (!warned) {
		warned = true;
		pr_warn("ENERGY_PERF_BIAS: Set to 'normal', was 'performance'\n");
		pr_warn("ENERGY_PERF_BIAS: View and update with x86_energy_perf_policy(8)\n");
	}
	epb = (epb & ~0xfull) | 6;
	cr_wrmsr(MSR_IA32_ENERGY_PERF_BIAS, epb);
}

static void vazar_bsp_resume(cpuinfo_x86 *c)
{
	if (cpu_has(c, X86_FEATURE_EPB))
		init_vazar_energy_perf(c);
}

static void init_vazar_misc_features(cpuinfo_x86 *c)
{
	u64 msr;
	if (cr_rdmsr_safe(MSR_MISC_FEATURES_ENABLES, &msr))
		return;
	u64 shadow = 0;
	u64 info;
	if (!cr_rdmsr_safe(MSR_PLATFORM_INFO, &info) && (info & (1ull << 31)))
		set_cpu_cap(c, X86_FEATURE_CPUID_FAULT);
	if (c->x86 == 6 && (c->x86_model == 0x57 || c->x86_model == 0x85) && !ring3mwait_disabled) {
		set_cpu_cap(c, X86_FEATURE_RING3MWAIT);
		shadow |= 1ull << 1;
		if (c == &boot_cpu_data)
			elf_hwcap2 |= 1;
	}
	this_cpu_write(msr_misc_features_shadow, shadow);
	cr_wrmsr(MSR_MISC_FEATURES_ENABLES, shadow);
}

static void init_vazar(cpuinfo_x86 *c)
{
	early_init_vazar(c);

	detect_extended_topology(c);
	if (!cpu_has(c, X86_FEATURE_XTOPOLOGY))
		detect_num_cpu_cores(c);

	init_vazar_cacheinfo(c);

	if (c->cpuid_level > 9) {
		u32 eax = vcpuid(10).eax;
		if ((eax & 0xff) && (((eax >> 8) & 0xff) > 1))
			set_cpu_cap(c, X86_FEATURE_ARCH_PERFMON);
	}

	set_cpu_cap(c, X86_FEATURE_LFENCE_RDTSC);

	if (boot_cpu_has(X86_FEATURE_DTS)) {
		u64 misc = cr_rdmsr(MSR_IA32_MISC_ENABLE);
		if (!(misc & (1ull << MISC_ENABLE_BTS_UNAVAIL_BIT)))
			set_cpu_cap(c, X86_FEATURE_BTS);
		if (!(misc & (1ull << MISC_ENABLE_PEBS_UNAVAIL_BIT)))
			set_cpu_cap(c, X86_FEATURE_PEBS);
	}

	if (c->x86 == 6 && boot_cpu_has(X86_FEATURE_CLFLUSH) &&
	    (c->x86_model == 29 || c->x86_model == 46 || c->x86_model == 47))
		set_cpu_bug(c, X86_BUG_CLFLUSH_MONITOR);
	if (c->x86 == 6 && boot_cpu_has(X86_FEATURE_MONITOR) && c->x86_model == 0x5c)
		set_cpu_bug(c, X86_BUG_MONITOR);

	if (c->x86 == 15)
		c->x86_cache_alignment = c->x86_clflush_size * 2;
	if (c->x86 == 6)
		set_cpu_cap(c, X86_FEATURE_REP_GOOD);

	int cpu = c->cpu_index;
	int node = numa_cpu_node(cpu);
	if (node == NUMA_NO_NODE || !node_online(node))
		node = early_cpu_to_node(cpu);
	numa_set_node(cpu, node);

	if (cpu_has(c, X86_FEATURE_VMX))
		vazar_vmx_probe(c);
	if (cpu_has(c, X86_FEATURE_TME))
		detect_tme(c);
	if (cpu_has(c, X86_FEATURE_EPB))
		init_vazar_energy_perf(c);

	init_vazar_misc_features(c);

	if (tsx_ctrl_state == TSX_CTRL_ENABLE)
		tsx_enable();
	else if (tsx_ctrl_state == TSX_CTRL_DISABLE)
		tsx_disable();
}

enum tlb_type {
	TLB_INST_4K = 0x01,
	TLB_INST_4M = 0x02,
	TLB_INST_2M_4M = 0x03,
	TLB_INST_ALL = 0x05,
	TLB_DATA_4K = 0x11,
	TLB_DATA_4M = 0x12,
	TLB_DATA_2M_4M = 0x13,
	TLB_DATA_4K_4M = 0x14,
	TLB_DATA_1G = 0x16,
	TLB_DATA0_4K = 0x21,
	TLB_DATA0_4M = 0x22,
	TLB_DATA0_2M_4M = 0x23,
	STLB_4K = 0x41,
	STLB_4K_2M = 0x42,
};

static const struct _tlb_table {
	u8 descriptor;
	s8 tlb_type;
	unsigned int entries;
} vazar_tlb_table[] = {
	{0x01, TLB_INST_4K, 32},     {0x02, TLB_INST_4M, 2},	  {0x03, TLB_DATA_4K, 64},
	{0x04, TLB_DATA_4M, 8},	     {0x05, TLB_DATA_4M, 32},	  {0x0b, TLB_INST_4M, 4},
	{0x4f, TLB_INST_4K, 32},     {0x50, TLB_INST_ALL, 64},	  {0x51, TLB_INST_ALL, 128},
	{0x52, TLB_INST_ALL, 256},   {0x55, TLB_INST_2M_4M, 7},	  {0x56, TLB_DATA0_4M, 16},
	{0x57, TLB_DATA0_4K, 16},    {0x59, TLB_DATA0_4K, 16},	  {0x5a, TLB_DATA0_2M_4M, 32},
	{0x5b, TLB_DATA_4K_4M, 64},  {0x5c, TLB_DATA_4K_4M, 128}, {0x5d, TLB_DATA_4K_4M, 256},
	{0x61, TLB_INST_4K, 48},     {0x63, TLB_DATA_1G, 4},	  {0x6b, TLB_DATA_4K, 256},
	{0x6c, TLB_DATA_2M_4M, 128}, {0x6d, TLB_DATA_1G, 16},	  {0x76, TLB_INST_2M_4M, 8},
	{0xb0, TLB_INST_4K, 128},    {0xb1, TLB_INST_2M_4M, 4},	  {0xb2, TLB_INST_4K, 64},
	{0xb3, TLB_DATA_4K, 128},    {0xb4, TLB_DATA_4K, 256},	  {0xb5, TLB_INST_4K, 64},
	{0xb6, TLB_INST_4K, 128},    {0xba, TLB_DATA_4K, 64},	  {0xc0, TLB_DATA_4K_4M, 8},
	{0xc1, STLB_4K_2M, 1024},    {0xc2, TLB_DATA_2M_4M, 16},  {0xca, STLB_4K, 512},
	{0x00, 0, 0},
};
static_assert(ARRAY_SIZE(vazar_tlb_table) == 37);

static void grow(u16 *v, unsigned int entries)
{
	if (*v < entries)
		*v = static_cast<u16>(entries);
}

static void vazar_tlb_lookup(u8 desc)
{
	if (desc == 0)
		return;
	unsigned int k;
	for (k = 0; vazar_tlb_table[k].descriptor != desc && vazar_tlb_table[k].descriptor != 0; k++)
		;
	if (vazar_tlb_table[k].tlb_type == 0)
		return;
	unsigned int n = vazar_tlb_table[k].entries;
	switch (vazar_tlb_table[k].tlb_type) {
	case STLB_4K:
		grow(&tlb_lli_4k[ENTRIES], n);
		grow(&tlb_lld_4k[ENTRIES], n);
		break;
	case STLB_4K_2M:
		grow(&tlb_lli_4k[ENTRIES], n);
		grow(&tlb_lld_4k[ENTRIES], n);
		grow(&tlb_lli_2m[ENTRIES], n);
		grow(&tlb_lld_2m[ENTRIES], n);
		grow(&tlb_lli_4m[ENTRIES], n);
		grow(&tlb_lld_4m[ENTRIES], n);
		break;
	case TLB_INST_ALL:
		grow(&tlb_lli_4k[ENTRIES], n);
		grow(&tlb_lli_2m[ENTRIES], n);
		grow(&tlb_lli_4m[ENTRIES], n);
		break;
	case TLB_INST_4K:
		grow(&tlb_lli_4k[ENTRIES], n);
		break;
	case TLB_INST_4M:
		grow(&tlb_lli_4m[ENTRIES], n);
		break;
	case TLB_INST_2M_4M:
		grow(&tlb_lli_2m[ENTRIES], n);
		grow(&tlb_lli_4m[ENTRIES], n);
		break;
	case TLB_DATA_4K:
	case TLB_DATA0_4K:
		grow(&tlb_lld_4k[ENTRIES], n);
		break;
	case TLB_DATA_4M:
	case TLB_DATA0_4M:
		grow(&tlb_lld_4m[ENTRIES], n);
		break;
	case TLB_DATA_2M_4M:
	case TLB_DATA0_2M_4M:
		grow(&tlb_lld_2m[ENTRIES], n);
		grow(&tlb_lld_4m[ENTRIES], n);
		break;
	case TLB_DATA_4K_4M:
		grow(&tlb_lld_4k[ENTRIES], n);
		grow(&tlb_lld_4m[ENTRIES], n);
		break;
	case TLB_DATA_1G:
		grow(&tlb_lld_1g[ENTRIES], n);
		break;
	}
}

static void vazar_detect_tlb(cpuinfo_x86 *c)
{
	if (c->cpuid_level < 2)
		return;
	unsigned int n = vcpuid(2).eax & 0xff;
	for (unsigned int i = 0; i < n; i++) {
		cpuid_regs r = vcpuid(2);
		u32 regs[4] = {r.eax, r.ebx, r.ecx, r.edx};
		for (u32 &v : regs)
			if (v & (1u << 31))
				v = 0;
		for (unsigned int j = 1; j < 16; j++)
			vazar_tlb_lookup(static_cast<u8>(regs[j / 4] >> (8 * (j % 4))));
	}
}

const cpu_dev vazar_cpu_dev = {
	"Vazar",  {"GenuineVazar", nullptr}, early_init_vazar, nullptr, init_vazar, nullptr, vazar_detect_tlb,
	vazar_bsp_resume, X86_VENDOR_VAZAR,
};

// PCONFIG targets enumerated by CPUID leaf 0x1b.
int pconfig_target_supported(int target)
{
	if (target >= 64) {
		static bool warned;
		if (!warned) {
			warned = true;
			WARN_ON(1);
		}
		return 0;
	}
	return static_cast<int>((targets_supported >> target) & 1);
}

static int __init vazar_pconfig_init(void)
{
	if (!boot_cpu_has(X86_FEATURE_PCONFIG))
		return 0;
	for (u32 i = 0; i < 0x7fffffff; i++) {
		cpuid_regs r = vcpuid(0x1b, i);
		u32 type = r.eax & 0xfff;
		if (type == 0)
			break;
		if (type != 1)
			continue;
		const u32 ids[] = {r.ebx, r.ecx, r.edx};
		for (u32 id : ids)
			if (id < 64)
				targets_supported |= 1ull << id;
	}
	return 0;
}
arch_initcall(vazar_pconfig_init);
