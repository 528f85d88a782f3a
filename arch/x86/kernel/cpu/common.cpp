// Identification of a processor: vendor, family, model, feature and bug
// words, the forced masks and the dependency walk when clearing features.
#include <asm/idle.h>
#include <asm/fpu/internal.h>
#include <asm/cpufeature.h>
#include <asm/mtrr.h>
#include <asm/bugs_runtime.h>
#include <asm/cpu_regs.h>
#include <asm/irqflags.h>
#include "cpu.h"
#include "../../../../init/calibrate.h"
#include <asm/mce.h>
#include <asm/numa.h>
#include <korva/smp.h>
#include <korva/bug.h>
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/kernel.h>
#include <korva/printk.h>
#include <korva/sprintf.h>
#include <korva/string.h>

cpuinfo_x86 boot_cpu_data;
DEFINE_PER_CPU(cpuinfo_x86, cpu_info);
u32 cpu_caps_cleared[NCAPINTS + NBUGINTS];
u32 cpu_caps_set[NCAPINTS + NBUGINTS];
bool pku_disabled;
int smp_num_siblings = 1;

static cpuid_regs native_cpuid_hook(u32 leaf, u32 sub) { return cpuid_count(leaf, sub); }
static u64 native_arch_cap(void) { return rdmsr(0x10a); }
cpuid_regs (*x86_cpuid_hook)(u32 leaf, u32 sub) = native_cpuid_hook;
u64 (*x86_arch_cap_hook)(void) = native_arch_cap;

static cpuid_regs cpuid_of(u32 leaf, u32 sub = 0) { return x86_cpuid_hook(leaf, sub); }

// The vendor drivers live in their own files.
static void default_init(cpuinfo_x86 *c) { cpu_detect_cache_sizes(c); }

static const cpu_dev default_cpu = {"Unknown", {nullptr, nullptr}, nullptr, nullptr, default_init, nullptr, nullptr, nullptr, X86_VENDOR_UNKNOWN};

static const cpu_dev *const linked_cpu_devs[] = {&vazar_cpu_dev, &amd_cpu_dev, &centaur_cpu_dev};
static const cpu_dev *cpu_devs[X86_VENDOR_NUM];
const cpu_dev *this_cpu = &default_cpu;

unsigned int x86_family(unsigned int sig)
{
	unsigned int x86 = (sig >> 8) & 0xf;
	if (x86 == 0xf)
		x86 += (sig >> 20) & 0xff;
	return x86;
}

unsigned int x86_model(unsigned int sig)
{
	unsigned int fam = x86_family(sig);
	unsigned int model = (sig >> 4) & 0xf;
	if (fam >= 0x6)
		model += ((sig >> 16) & 0xf) << 4;
	return model;
}

unsigned int x86_stepping(unsigned int sig) { return sig & 0xf; }

void apply_forced_caps(cpuinfo_x86 *c)
{
	for (unsigned int i = 0; i < NCAPINTS + NBUGINTS; i++) {
		c->x86_capability[i] &= ~cpu_caps_cleared[i];
		c->x86_capability[i] |= cpu_caps_set[i];
	}
}

void setup_force_cpu_cap(unsigned int n)
{
	set_cpu_cap(&boot_cpu_data, n);
	set_bit(n, reinterpret_cast<unsigned long *>(cpu_caps_set));
}

// Clearing one feature clears everything built on it.
struct cpuid_dep {
	unsigned int feature;
	unsigned int depends;
};

static const cpuid_dep cpuid_deps[] = {
	{X86_FEATURE_XSAVEOPT, X86_FEATURE_XSAVE},
	{X86_FEATURE_XSAVEC, X86_FEATURE_XSAVE},
	{X86_FEATURE_XSAVES, X86_FEATURE_XSAVE},
	{X86_FEATURE_AVX, X86_FEATURE_XSAVE},
	{X86_FEATURE_PKU, X86_FEATURE_XSAVE},
	{X86_FEATURE_MPX, X86_FEATURE_XSAVE},
	{X86_FEATURE_XGETBV1, X86_FEATURE_XSAVE},
	{X86_FEATURE_FXSR_OPT, X86_FEATURE_FXSR},
	{X86_FEATURE_SSE, X86_FEATURE_FXSR},
	{X86_FEATURE_SSE2, X86_FEATURE_SSE},
	{X86_FEATURE_PNI, X86_FEATURE_SSE2},
	{X86_FEATURE_SSE4_1, X86_FEATURE_SSE2},
	{X86_FEATURE_SSE4_2, X86_FEATURE_SSE2},
	{X86_FEATURE_PCLMULQDQ, X86_FEATURE_SSE2},
	{X86_FEATURE_SSSE3, X86_FEATURE_SSE2},
	{X86_FEATURE_F16C, X86_FEATURE_SSE2},
	{X86_FEATURE_AES, X86_FEATURE_SSE2},
	{X86_FEATURE_SHA_NI, X86_FEATURE_SSE2},
	{X86_FEATURE_FMA, X86_FEATURE_AVX},
	{X86_FEATURE_AVX2, X86_FEATURE_AVX},
	{X86_FEATURE_AVX512F, X86_FEATURE_AVX},
	{X86_FEATURE_AVX512IFMA, X86_FEATURE_AVX512F},
	{X86_FEATURE_AVX512PF, X86_FEATURE_AVX512F},
	{X86_FEATURE_AVX512ER, X86_FEATURE_AVX512F},
	{X86_FEATURE_AVX512CD, X86_FEATURE_AVX512F},
	{X86_FEATURE_AVX512DQ, X86_FEATURE_AVX512F},
	{X86_FEATURE_AVX512BW, X86_FEATURE_AVX512F},
	{X86_FEATURE_AVX512VL, X86_FEATURE_AVX512F},
	{X86_FEATURE_AVX512VBMI, X86_FEATURE_AVX512F},
	{X86_FEATURE_AVX512_VBMI2, X86_FEATURE_AVX512VL},
	{X86_FEATURE_GFNI, X86_FEATURE_AVX512VL},
	{X86_FEATURE_VAES, X86_FEATURE_AVX512VL},
	{X86_FEATURE_VPCLMULQDQ, X86_FEATURE_AVX512VL},
	{X86_FEATURE_AVX512_VNNI, X86_FEATURE_AVX512VL},
	{X86_FEATURE_AVX512_BITALG, X86_FEATURE_AVX512VL},
	{X86_FEATURE_AVX512_4VNNIW, X86_FEATURE_AVX512F},
	{X86_FEATURE_AVX512_4FMAPS, X86_FEATURE_AVX512F},
	{X86_FEATURE_AVX512_VPOPCNTDQ, X86_FEATURE_AVX512F},
	{X86_FEATURE_CQM_OCCUP_LLC, X86_FEATURE_CQM_LLC},
	{X86_FEATURE_CQM_MBM_TOTAL, X86_FEATURE_CQM_LLC},
	{X86_FEATURE_CQM_MBM_LOCAL, X86_FEATURE_CQM_LLC},
};

static void clear_feature(cpuinfo_x86 *c, unsigned int feature)
{
	if (!c) {
		clear_cpu_cap(&boot_cpu_data, feature);
		set_bit(feature, reinterpret_cast<unsigned long *>(cpu_caps_cleared));
	} else {
		clear_bit(feature, cpu_cap_bits(c));
	}
}

static void do_clear_cpu_cap(cpuinfo_x86 *c, unsigned int feature)
{
	if (WARN_ON(feature >= NR_CAP_BITS))
		return;
	clear_feature(c, feature);
	unsigned long disable[NR_CAP_BITS / BITS_PER_LONG] = {};
	set_bit(feature, disable);
	bool changed;
	do {
		changed = false;
		for (const cpuid_dep &d : cpuid_deps) {
			if (!test_bit(d.depends, disable) || test_bit(d.feature, disable))
				continue;
			changed = true;
			set_bit(d.feature, disable);
			clear_feature(c, d.feature);
		}
	} while (changed);
}

void clear_cpu_cap(cpuinfo_x86 *c, unsigned int n) { do_clear_cpu_cap(c, n); }
void setup_clear_cpu_cap(unsigned int n) { do_clear_cpu_cap(nullptr, n); }

void cpu_detect(cpuinfo_x86 *c)
{
	cpuid_regs r = cpuid_of(0);
	c->cpuid_level = static_cast<int>(r.eax);
	memcpy(c->x86_vendor_id + 0, &r.ebx, 4);
	memcpy(c->x86_vendor_id + 4, &r.edx, 4);
	memcpy(c->x86_vendor_id + 8, &r.ecx, 4);
	c->x86_vendor_id[12] = '\0';
	c->x86 = 4;
	if (c->cpuid_level >= 0x00000001) {
		r = cpuid_of(1);
		c->x86 = static_cast<u8>(x86_family(r.eax));
		c->x86_model = static_cast<u8>(x86_model(r.eax));
		c->x86_stepping = static_cast<u8>(x86_stepping(r.eax));
		if (r.edx & (1u << 19)) {
			c->x86_clflush_size = static_cast<u16>(((r.ebx >> 8) & 0xff) * 8);
			c->x86_cache_alignment = c->x86_clflush_size;
		}
	}
}

void get_cpu_vendor(cpuinfo_x86 *c)
{
	for (unsigned int i = 0; i < X86_VENDOR_NUM && cpu_devs[i]; i++) {
		const cpu_dev *d = cpu_devs[i];
		if (!strcmp(c->x86_vendor_id, d->c_ident[0]) || (d->c_ident[1] && !strcmp(c->x86_vendor_id, d->c_ident[1]))) {
			this_cpu = d;
			c->x86_vendor = static_cast<u8>(d->c_x86_vendor);
			return;
		}
	}
	static bool reported;
	if (!reported) {
		reported = true;
		pr_err("CPU: vendor_id '%s' unknown, using generic init.\nCPU: Your system may be unstable.\n",
		       c->x86_vendor_id);
	}
	c->x86_vendor = X86_VENDOR_UNKNOWN;
	this_cpu = &default_cpu;
}

enum cpuid_regs_idx { CPUID_EAX, CPUID_EBX, CPUID_ECX, CPUID_EDX };

struct cpuid_bit {
	u16 feature;
	u8 reg;
	u8 bit;
	u32 level;
	u32 sub_leaf;
};

static const cpuid_bit cpuid_bits[] = {
	{X86_FEATURE_APERFMPERF, CPUID_ECX, 0, 0x00000006, 0},
	{X86_FEATURE_EPB, CPUID_ECX, 3, 0x00000006, 0},
	{X86_FEATURE_CQM_LLC, CPUID_EDX, 1, 0x0000000f, 0},
	{X86_FEATURE_CQM_OCCUP_LLC, CPUID_EDX, 0, 0x0000000f, 1},
	{X86_FEATURE_CQM_MBM_TOTAL, CPUID_EDX, 1, 0x0000000f, 1},
	{X86_FEATURE_CQM_MBM_LOCAL, CPUID_EDX, 2, 0x0000000f, 1},
	{X86_FEATURE_CAT_L3, CPUID_EBX, 1, 0x00000010, 0},
	{X86_FEATURE_CAT_L2, CPUID_EBX, 2, 0x00000010, 0},
	{X86_FEATURE_CDP_L3, CPUID_ECX, 2, 0x00000010, 1},
	{X86_FEATURE_CDP_L2, CPUID_ECX, 2, 0x00000010, 2},
	{X86_FEATURE_MBA, CPUID_EBX, 3, 0x00000010, 0},
	{X86_FEATURE_HW_PSTATE, CPUID_EDX, 7, 0x80000007, 0},
	{X86_FEATURE_CPB, CPUID_EDX, 9, 0x80000007, 0},
	{X86_FEATURE_PROC_FEEDBACK, CPUID_EDX, 11, 0x80000007, 0},
	{X86_FEATURE_SME, CPUID_EAX, 0, 0x8000001f, 0},
	{X86_FEATURE_SEV, CPUID_EAX, 1, 0x8000001f, 0},
	{0, 0, 0, 0, 0},
};

static u32 reg_of(const cpuid_regs &r, unsigned int reg)
{
	switch (reg) {
	case CPUID_EAX:
		return r.eax;
	case CPUID_EBX:
		return r.ebx;
	case CPUID_ECX:
		return r.ecx;
	default:
		return r.edx;
	}
}

static void init_scattered_cpuid_features(cpuinfo_x86 *c)
{
	for (const cpuid_bit *cb = cpuid_bits; cb->feature; cb++) {
		u32 max_level = cpuid_of(cb->level & 0xffff0000).eax;
		if (max_level < cb->level || max_level > (cb->level | 0xffff))
			continue;
		cpuid_regs r = cpuid_of(cb->level, cb->sub_leaf);
		if (reg_of(r, cb->reg) & (1u << cb->bit))
			set_cpu_cap(c, cb->feature);
	}
}

u32 get_scattered_cpuid_leaf(unsigned int level, unsigned int sub_leaf, unsigned int reg)
{
	u32 cpuid_val = 0;
	for (const cpuid_bit *cb = cpuid_bits; cb->feature; cb++) {
		if (level > cb->level)
			continue;
		if (level < cb->level)
			break;
		if (reg == cb->reg && sub_leaf == cb->sub_leaf && boot_cpu_has(cb->feature))
			cpuid_val |= 1u << cb->bit;
	}
	return cpuid_val;
}

static void init_speculation_control(cpuinfo_x86 *c)
{
	if (cpu_has(c, X86_FEATURE_SPEC_CTRL)) {
		set_cpu_cap(c, X86_FEATURE_IBRS);
		set_cpu_cap(c, X86_FEATURE_IBPB);
		set_cpu_cap(c, X86_FEATURE_MSR_SPEC_CTRL);
	}
	if (cpu_has(c, X86_FEATURE_VAZAR_STIBP))
		set_cpu_cap(c, X86_FEATURE_STIBP);
	if (cpu_has(c, X86_FEATURE_SPEC_CTRL_SSBD) || cpu_has(c, X86_FEATURE_VIRT_SSBD))
		set_cpu_cap(c, X86_FEATURE_SSBD);
	if (cpu_has(c, X86_FEATURE_AMD_IBRS)) {
		set_cpu_cap(c, X86_FEATURE_IBRS);
		set_cpu_cap(c, X86_FEATURE_MSR_SPEC_CTRL);
	}
	if (cpu_has(c, X86_FEATURE_AMD_IBPB))
		set_cpu_cap(c, X86_FEATURE_IBPB);
	if (cpu_has(c, X86_FEATURE_AMD_STIBP)) {
		set_cpu_cap(c, X86_FEATURE_STIBP);
		set_cpu_cap(c, X86_FEATURE_MSR_SPEC_CTRL);
	}
	if (cpu_has(c, X86_FEATURE_AMD_SSBD)) {
		set_cpu_cap(c, X86_FEATURE_SSBD);
		set_cpu_cap(c, X86_FEATURE_MSR_SPEC_CTRL);
		clear_cpu_cap(c, X86_FEATURE_VIRT_SSBD);
	}
}

static void init_cqm(cpuinfo_x86 *c)
{
	if (!cpu_has(c, X86_FEATURE_CQM_LLC)) {
		c->x86_cache_max_rmid = -1;
		c->x86_cache_occ_scale = -1;
		return;
	}
	c->x86_cache_max_rmid = static_cast<int>(cpuid_of(0xf, 0).ebx);
	if (cpu_has(c, X86_FEATURE_CQM_OCCUP_LLC) || cpu_has(c, X86_FEATURE_CQM_MBM_TOTAL) ||
	    cpu_has(c, X86_FEATURE_CQM_MBM_LOCAL)) {
		cpuid_regs r = cpuid_of(0xf, 1);
		c->x86_cache_max_rmid = static_cast<int>(r.ecx);
		c->x86_cache_occ_scale = static_cast<int>(r.ebx);
	}
}

void get_cpu_cap(cpuinfo_x86 *c)
{
	if (c->cpuid_level >= 0x00000001) {
		cpuid_regs r = cpuid_of(1);
		c->x86_capability[CPUID_1_ECX] = r.ecx;
		c->x86_capability[CPUID_1_EDX] = r.edx;
	}
	if (c->cpuid_level >= 0x00000006)
		c->x86_capability[CPUID_6_EAX] = cpuid_of(6).eax;
	if (c->cpuid_level >= 0x00000007) {
		cpuid_regs r = cpuid_of(7, 0);
		c->x86_capability[CPUID_7_0_EBX] = r.ebx;
		c->x86_capability[CPUID_7_ECX] = r.ecx;
		c->x86_capability[CPUID_7_EDX] = r.edx;
	}
	if (c->cpuid_level >= 0x0000000d)
		c->x86_capability[CPUID_D_1_EAX] = cpuid_of(0xd, 1).eax;

	u32 eax = cpuid_of(0x80000000).eax;
	c->extended_cpuid_level = eax;
	if ((eax & 0xffff0000) == 0x80000000 && eax >= 0x80000001) {
		cpuid_regs r = cpuid_of(0x80000001);
		c->x86_capability[CPUID_8000_0001_ECX] = r.ecx;
		c->x86_capability[CPUID_8000_0001_EDX] = r.edx;
	}
	if (c->extended_cpuid_level >= 0x80000007) {
		cpuid_regs r = cpuid_of(0x80000007);
		c->x86_capability[CPUID_8000_0007_EBX] = r.ebx;
		c->x86_power = static_cast<int>(r.edx);
	}
	if (c->extended_cpuid_level >= 0x80000008)
		c->x86_capability[CPUID_8000_0008_EBX] = cpuid_of(0x80000008).ebx;
	if (c->extended_cpuid_level >= 0x8000000a)
		c->x86_capability[CPUID_8000_000A_EDX] = cpuid_of(0x8000000a).edx;

	init_scattered_cpuid_features(c);
	init_speculation_control(c);
	init_cqm(c);
	apply_forced_caps(c);
}

void get_cpu_address_sizes(cpuinfo_x86 *c)
{
	if (c->extended_cpuid_level >= 0x80000008) {
		u32 eax = cpuid_of(0x80000008).eax;
		c->x86_virt_bits = static_cast<u8>((eax >> 8) & 0xff);
		c->x86_phys_bits = static_cast<u8>(eax & 0xff);
	}
	c->x86_cache_bits = c->x86_phys_bits;
}

struct cpuid_dependent_feature {
	u32 feature;
	u32 level;
};

static const cpuid_dependent_feature cpuid_dependent_features[] = {
	{X86_FEATURE_MONITOR, 0x00000005},
	{X86_FEATURE_DCA, 0x00000009},
	{X86_FEATURE_XSAVE, 0x0000000d},
	{0, 0},
};

void filter_cpuid_features(cpuinfo_x86 *c, bool warn)
{
	for (const cpuid_dependent_feature *df = cpuid_dependent_features; df->feature; df++) {
		if (!cpu_has(c, df->feature))
			continue;
		if (!static_cast<s32>(df->level))
			continue;
		if (static_cast<s32>(df->level) < 0 ? df->level <= c->extended_cpuid_level
						     : static_cast<s32>(df->level) <= c->cpuid_level)
			continue;
		clear_cpu_cap(c, df->feature);
		if (warn)
			pr_warn("CPU: CPU feature %s disabled, no CPUID level 0x%x\n", x86_cap_flags[df->feature],
				df->level);
	}
}

void cpu_detect_cache_sizes(cpuinfo_x86 *c)
{
	unsigned int n = c->extended_cpuid_level;
	if (n >= 0x80000005) {
		cpuid_regs r = cpuid_of(0x80000005);
		c->x86_cache_size = (r.ecx >> 24) + (r.edx >> 24);
		c->x86_tlbsize = 0;
	}
	if (n < 0x80000006)
		return;
	cpuid_regs r = cpuid_of(0x80000006);
	c->x86_tlbsize += static_cast<int>(((r.ebx >> 16) & 0xfff) + (r.ebx & 0xfff));
	c->x86_cache_size = r.ecx >> 16;
}

void detect_num_cpu_cores(cpuinfo_x86 *c)
{
	c->x86_max_cores = 1;
	if (c->cpuid_level < 4)
		return;
	u32 eax = cpuid_of(4, 0).eax;
	if (eax & 0x1f)
		c->x86_max_cores = static_cast<u16>((eax >> 26) + 1);
}

const x86_cpu_id *x86_match_cpu(const x86_cpu_id *match)
{
	const cpuinfo_x86 *c = &boot_cpu_data;
	for (const x86_cpu_id *m = match; m->vendor | m->family | m->model | m->feature | m->steppings; m++) {
		if (m->vendor != X86_VENDOR_ANY && c->x86_vendor != m->vendor)
			continue;
		if (m->family && c->x86 != m->family)
			continue;
		if (m->model && c->x86_model != m->model)
			continue;
		if (m->steppings && (c->x86_stepping >= 16 || !(m->steppings & (1u << c->x86_stepping))))
			continue;
		if (m->feature && !boot_cpu_has(m->feature))
			continue;
		return m;
	}
	return nullptr;
}

u64 x86_read_arch_cap_msr(void)
{
	return boot_cpu_has(X86_FEATURE_ARCH_CAPABILITIES) ? x86_arch_cap_hook() : 0;
}

// Vulnerability classification of the boot CPU.
constexpr unsigned long NO_SPECULATION = 0x01, NO_MELTDOWN = 0x02, NO_SSB = 0x04, NO_L1TF = 0x08,
			NO_MDS = 0x10, MSBDS_ONLY = 0x20, NO_SWAPGS = 0x40, NO_ITLB_MULTIHIT = 0x80;
constexpr unsigned long SRBDS = 0x01;

#define VULNWL(vendor, family, model, flags) {vendor, family, model, 0, flags, 0}
constexpr u16 ANY = X86_VENDOR_ANY;
static const x86_cpu_id cpu_vuln_whitelist[] = {
	VULNWL(ANY, 4, 0, NO_SPECULATION),
	VULNWL(X86_VENDOR_CENTAUR, 5, 0, NO_SPECULATION),
	VULNWL(X86_VENDOR_VAZAR, 5, 0, NO_SPECULATION),
	VULNWL(8, 5, 0, NO_SPECULATION),
	VULNWL(X86_VENDOR_VAZAR, 6, 0x36, NO_SPECULATION | NO_ITLB_MULTIHIT),
	VULNWL(X86_VENDOR_VAZAR, 6, 0x35, NO_SPECULATION | NO_ITLB_MULTIHIT),
	VULNWL(X86_VENDOR_VAZAR, 6, 0x27, NO_SPECULATION | NO_ITLB_MULTIHIT),
	VULNWL(X86_VENDOR_VAZAR, 6, 0x1c, NO_SPECULATION | NO_ITLB_MULTIHIT),
	VULNWL(X86_VENDOR_VAZAR, 6, 0x26, NO_SPECULATION | NO_ITLB_MULTIHIT),
	VULNWL(X86_VENDOR_VAZAR, 6, 0x37, NO_SSB | NO_L1TF | MSBDS_ONLY | NO_SWAPGS | NO_ITLB_MULTIHIT),
	VULNWL(X86_VENDOR_VAZAR, 6, 0x4d, NO_SSB | NO_L1TF | MSBDS_ONLY | NO_SWAPGS | NO_ITLB_MULTIHIT),
	VULNWL(X86_VENDOR_VAZAR, 6, 0x4a, NO_SSB | NO_L1TF | MSBDS_ONLY | NO_SWAPGS | NO_ITLB_MULTIHIT),
	VULNWL(X86_VENDOR_VAZAR, 6, 0x4c, NO_SSB | NO_L1TF | MSBDS_ONLY | NO_SWAPGS | NO_ITLB_MULTIHIT),
	VULNWL(X86_VENDOR_VAZAR, 6, 0x57, NO_SSB | NO_L1TF | MSBDS_ONLY | NO_SWAPGS | NO_ITLB_MULTIHIT),
	VULNWL(X86_VENDOR_VAZAR, 6, 0x85, NO_SSB | NO_L1TF | MSBDS_ONLY | NO_SWAPGS | NO_ITLB_MULTIHIT),
	VULNWL(X86_VENDOR_VAZAR, 6, 0x0e, NO_SSB),
	VULNWL(X86_VENDOR_VAZAR, 6, 0x5a, NO_L1TF | MSBDS_ONLY | NO_SWAPGS | NO_ITLB_MULTIHIT),
	VULNWL(X86_VENDOR_VAZAR, 6, 0x5c, NO_L1TF | NO_MDS | NO_SWAPGS | NO_ITLB_MULTIHIT),
	VULNWL(X86_VENDOR_VAZAR, 6, 0x5f, NO_L1TF | NO_MDS | NO_SWAPGS | NO_ITLB_MULTIHIT),
	VULNWL(X86_VENDOR_VAZAR, 6, 0x7a, NO_L1TF | NO_MDS | NO_SWAPGS | NO_ITLB_MULTIHIT),
	VULNWL(X86_VENDOR_VAZAR, 6, 0x86, NO_ITLB_MULTIHIT),
	VULNWL(X86_VENDOR_AMD, 0x0f, 0, NO_MELTDOWN | NO_SSB | NO_L1TF | NO_MDS | NO_SWAPGS | NO_ITLB_MULTIHIT),
	VULNWL(X86_VENDOR_AMD, 0x10, 0, NO_MELTDOWN | NO_SSB | NO_L1TF | NO_MDS | NO_SWAPGS | NO_ITLB_MULTIHIT),
	VULNWL(X86_VENDOR_AMD, 0x11, 0, NO_MELTDOWN | NO_SSB | NO_L1TF | NO_MDS | NO_SWAPGS | NO_ITLB_MULTIHIT),
	VULNWL(X86_VENDOR_AMD, 0x12, 0, NO_MELTDOWN | NO_SSB | NO_L1TF | NO_MDS | NO_SWAPGS | NO_ITLB_MULTIHIT),
	VULNWL(X86_VENDOR_AMD, 0, 0, NO_MELTDOWN | NO_L1TF | NO_MDS | NO_SWAPGS | NO_ITLB_MULTIHIT),
	{},
};

#define VULNBL(model, steppings) {X86_VENDOR_VAZAR, 6, model, 0, SRBDS, steppings}
static const x86_cpu_id cpu_vuln_blacklist[] = {
	VULNBL(0x3a, 0), VULNBL(0x3c, 0), VULNBL(0x45, 0), VULNBL(0x46, 0), VULNBL(0x47, 0),
	VULNBL(0x3d, 0), VULNBL(0x4e, 0), VULNBL(0x5e, 0), VULNBL(0x8e, 0x1fff), VULNBL(0x9e, 0x3fff),
	{},
};

static bool cpu_matches(const x86_cpu_id *table, unsigned long which)
{
	const x86_cpu_id *m = x86_match_cpu(table);
	return m && (m->driver_data & which);
}

void cpu_set_bug_bits(cpuinfo_x86 *c)
{
	u64 ia32_cap = x86_read_arch_cap_msr();
	if (!cpu_matches(cpu_vuln_whitelist, NO_ITLB_MULTIHIT) && !(ia32_cap & (1u << 6)))
		setup_force_cpu_bug(X86_BUG_ITLB_MULTIHIT);
	if (cpu_matches(cpu_vuln_whitelist, NO_SPECULATION))
		return;
	setup_force_cpu_bug(X86_BUG_SPECTRE_V1);
	setup_force_cpu_bug(X86_BUG_SPECTRE_V2);
	if (!cpu_matches(cpu_vuln_whitelist, NO_SSB) && !(ia32_cap & (1u << 4)) && !cpu_has(c, X86_FEATURE_AMD_SSB_NO))
		setup_force_cpu_bug(X86_BUG_SPEC_STORE_BYPASS);
	if (ia32_cap & (1u << 1))
		setup_force_cpu_cap(X86_FEATURE_IBRS_ENHANCED);
	if (!cpu_matches(cpu_vuln_whitelist, NO_MDS) && !(ia32_cap & (1u << 5))) {
		setup_force_cpu_bug(X86_BUG_MDS);
		if (cpu_matches(cpu_vuln_whitelist, MSBDS_ONLY))
			setup_force_cpu_bug(X86_BUG_MSBDS_ONLY);
	}
	if (!cpu_matches(cpu_vuln_whitelist, NO_SWAPGS))
		setup_force_cpu_bug(X86_BUG_SWAPGS);
	if (!(ia32_cap & (1u << 8)) && (cpu_has(c, X86_FEATURE_RTM) || (ia32_cap & (1u << 7))))
		setup_force_cpu_bug(X86_BUG_TAA);
	if ((cpu_has(c, X86_FEATURE_RDRAND) || cpu_has(c, X86_FEATURE_RDSEED)) && cpu_matches(cpu_vuln_blacklist, SRBDS))
		setup_force_cpu_bug(X86_BUG_SRBDS);
	if (cpu_matches(cpu_vuln_whitelist, NO_MELTDOWN) || (ia32_cap & 1))
		return;
	setup_force_cpu_bug(X86_BUG_CPU_MELTDOWN);
	if (cpu_matches(cpu_vuln_whitelist, NO_L1TF))
		return;
	setup_force_cpu_bug(X86_BUG_L1TF);
}

void early_cpu_init(void)
{
	unsigned int count = 0;
	for (const cpu_dev *d : linked_cpu_devs) {
		if (count >= X86_VENDOR_NUM)
			break;
		cpu_devs[count++] = d;
	}
	cpuinfo_x86 *c = &boot_cpu_data;
	c->x86_clflush_size = 64;
	c->x86_phys_bits = 36;
	c->x86_virt_bits = 48;
	memset(c->x86_capability, 0, sizeof(c->x86_capability));
	c->x86_cache_alignment = c->x86_clflush_size;
	c->extended_cpuid_level = 0;

	cpu_detect(c);
	get_cpu_vendor(c);
	get_cpu_cap(c);
	get_cpu_address_sizes(c);
	setup_force_cpu_cap(X86_FEATURE_CPUID);
	if (this_cpu->c_early_init)
		this_cpu->c_early_init(c);
	c->cpu_index = 0;
	filter_cpuid_features(c, false);
	if (this_cpu->c_bsp_init)
		this_cpu->c_bsp_init(c);
	setup_force_cpu_cap(X86_FEATURE_ALWAYS);
	cpu_set_bug_bits(c);
	setup_clear_cpu_cap(X86_FEATURE_LA57);
	fpu__init_system();
	setup_force_cpu_cap(X86_FEATURE_NOPL);
}

static void get_model_name(cpuinfo_x86 *c)
{
	if (c->extended_cpuid_level < 0x80000004)
		return;
	u32 *v = reinterpret_cast<u32 *>(c->x86_model_id);
	for (u32 i = 0; i < 3; i++) {
		cpuid_regs r = cpuid_of(0x80000002 + i);
		v[i * 4 + 0] = r.eax;
		v[i * 4 + 1] = r.ebx;
		v[i * 4 + 2] = r.ecx;
		v[i * 4 + 3] = r.edx;
	}
	c->x86_model_id[48] = 0;
	const char *p = c->x86_model_id;
	while (*p == ' ')
		p++;
	char *q = c->x86_model_id;
	char *s = nullptr;
	while (*p) {
		if (*p != ' ' && *p != '\t' && *p != '\n')
			s = q;
		*q++ = *p++;
	}
	*q = '\0';
	if (s)
		s[1] = '\0';
	else
		c->x86_model_id[0] = '\0';
}

__weak int apic_phys_pkg_id(int initial_apicid, int index_msb) { return initial_apicid >> index_msb; }

// Neither SMEP nor SMAP is switched off again on a processor that lacks
// it: the bit is only ever set.
static void setup_smep(cpuinfo_x86 *c)
{
	if (cpu_has(c, X86_FEATURE_SMEP))
		cpu_regs.cr4_set_bits(X86_CR4_SMEP);
}

static void setup_smap(cpuinfo_x86 *c)
{
#ifndef KORVA_HOST
	// An open user-access window here would be a fault of the entry code.
	BUG_ON(native_save_fl() & (1ul << 18)); // EFLAGS.AC
#endif
	if (cpu_has(c, X86_FEATURE_SMAP))
		cpu_regs.cr4_set_bits(X86_CR4_SMAP);
}

static void setup_umip(cpuinfo_x86 *c)
{
	if (boot_cpu_has(X86_FEATURE_UMIP) && cpu_has(c, X86_FEATURE_UMIP)) {
		cpu_regs.cr4_set_bits(X86_CR4_UMIP);
		pr_info("x86/cpu: Activated the Vazar User Mode Instruction Prevention (UMIP) CPU feature\n");
		return;
	}
	cpu_regs.cr4_clear_bits(X86_CR4_UMIP);
}

static void setup_pku(cpuinfo_x86 *c)
{
	if (pku_disabled || !boot_cpu_has(X86_FEATURE_PKU) || !cpu_has(c, X86_FEATURE_PKU))
		return;
	cpu_regs.cr4_set_bits(X86_CR4_PKE);
	set_cpu_cap(c, X86_FEATURE_OSPKE);
}

void identify_cpu(cpuinfo_x86 *c)
{
	c->loops_per_jiffy = loops_per_jiffy;
	c->x86_cache_size = 0;
	c->x86_vendor = X86_VENDOR_UNKNOWN;
	c->x86_model = c->x86_stepping = 0;
	c->x86_vendor_id[0] = '\0';
	c->x86_model_id[0] = '\0';
	c->x86_max_cores = 1;
	c->x86_coreid_bits = 0;
	c->cu_id = 0xff;
	c->x86_clflush_size = 64;
	c->x86_phys_bits = 36;
	c->x86_virt_bits = 48;
	c->x86_cache_alignment = c->x86_clflush_size;
	memset(c->x86_capability, 0, sizeof(c->x86_capability));

	c->extended_cpuid_level = 0;
	cpu_detect(c);
	get_cpu_vendor(c);
	get_cpu_cap(c);
	get_cpu_address_sizes(c);
	if (c->cpuid_level >= 0x00000001) {
		c->initial_apicid = static_cast<u16>((cpuid_of(1).ebx >> 24) & 0xff);
		c->phys_proc_id = c->initial_apicid;
	}
	get_model_name(c);
	if (this_cpu->c_identify)
		this_cpu->c_identify(c);
	apply_forced_caps(c);
	c->apicid = static_cast<u16>(apic_phys_pkg_id(c->initial_apicid, 0));
	if (this_cpu->c_init)
		this_cpu->c_init(c);
	setup_smep(c);
	setup_smap(c);
	setup_umip(c);
	filter_cpuid_features(c, true);
	if (!c->x86_model_id[0])
		snprintf(c->x86_model_id, sizeof(c->x86_model_id), "%02x/%02x", c->x86, c->x86_model);
	detect_ht(c);
	x86_init_rdrand(c);
	if (c != &boot_cpu_data && boot_cpu_data.x86_cache_max_rmid > c->x86_cache_max_rmid)
		boot_cpu_data.x86_cache_max_rmid = c->x86_cache_max_rmid;
	setup_pku(c);
	apply_forced_caps(c);
	mcheck_cpu_init(c);
#ifndef KORVA_HOST
	select_idle_routine(c);
#endif
	if (c != &boot_cpu_data) {
		for (unsigned int i = 0; i < NCAPINTS; i++)
			boot_cpu_data.x86_capability[i] &= c->x86_capability[i];
		for (unsigned int i = NCAPINTS; i < NCAPINTS + NBUGINTS; i++)
			c->x86_capability[i] |= boot_cpu_data.x86_capability[i];
	}
#ifndef KORVA_HOST
	// The CPU joins its node's mask, which the scheduler's package level
	// spans.
	numa_add_cpu(smp_processor_id());
#endif
}

static void cpu_detect_tlb(cpuinfo_x86 *c)
{
	if (this_cpu->c_detect_tlb)
		this_cpu->c_detect_tlb(c);
	pr_info("Last level iTLB entries: 4KB %d, 2MB %d, 4MB %d\n", tlb_lli_4k[ENTRIES], tlb_lli_2m[ENTRIES],
		tlb_lli_4m[ENTRIES]);
	pr_info("Last level dTLB entries: 4KB %d, 2MB %d, 4MB %d, 1GB %d\n", tlb_lld_4k[ENTRIES],
		tlb_lld_2m[ENTRIES], tlb_lld_4m[ENTRIES], tlb_lld_1g[ENTRIES]);
}

void identify_boot_cpu(void)
{
	identify_cpu(&boot_cpu_data);
	cpu_detect_tlb(&boot_cpu_data);
	tsx_init();
}

__weak void perf_check_microcode(void) {}

// After a late microcode load the features are only compared: the boot
// record, and what was patched from it, stay as they are.
void microcode_check(void)
{
	perf_check_microcode();
	static cpuinfo_x86 info; // too large for the caller's stack
	memset(&info, 0, sizeof(info));
	info.cpuid_level = static_cast<int>(cpuid_of(0).eax);
	memcpy(info.x86_capability, boot_cpu_data.x86_capability, sizeof(info.x86_capability));
	get_cpu_cap(&info);
	if (!memcmp(info.x86_capability, boot_cpu_data.x86_capability, sizeof(info.x86_capability)))
		return;
	pr_warn("x86/CPU: CPU features have changed after loading microcode, but might not take effect.\n");
	pr_warn("x86/CPU: Please consider either early loading through initrd/built-in or a potential BIOS update.\n");
}

void identify_secondary_cpu(cpuinfo_x86 *c)
{
	BUG_ON(c == &boot_cpu_data);
	identify_cpu(c);
	mtrr_ap_init();
	validate_apic_and_package_id(c);
	x86_spec_ctrl_setup_ap();
	update_srbds_msr();
}

static int __init setup_noclflush(char *)
{
	setup_clear_cpu_cap(X86_FEATURE_CLFLUSH);
	setup_clear_cpu_cap(X86_FEATURE_CLFLUSHOPT);
	return 1;
}
__setup("noclflush", setup_noclflush);

static int __init setup_disable_smep(char *)
{
	setup_clear_cpu_cap(X86_FEATURE_SMEP);
	// MPX without SMEP hands the kernel user-controlled bounds tables.
	check_mpx_erratum(&boot_cpu_data);
	return 1;
}
__setup("nosmep", setup_disable_smep);

static int __init setup_disable_smap(char *)
{
	setup_clear_cpu_cap(X86_FEATURE_SMAP);
	return 1;
}
__setup("nosmap", setup_disable_smap);

static int __init setup_disable_pku(char *)
{
	pr_info("x86: 'nopku' specified, disabling Memory Protection Keys\n");
	pku_disabled = true;
	return 1;
}
__setup("nopku", setup_disable_pku);

static int __init x86_nopcid_setup(char *s)
{
	if (s)
		return -EINVAL;
	if (!boot_cpu_has(X86_FEATURE_PCID))
		return 0;
	setup_clear_cpu_cap(X86_FEATURE_PCID);
	pr_info("nopcid: PCID feature disabled\n");
	return 0;
}
early_param("nopcid", x86_nopcid_setup);

static int __init x86_noinvpcid_setup(char *s)
{
	if (s)
		return -EINVAL;
	if (!boot_cpu_has(X86_FEATURE_INVPCID))
		return 0;
	setup_clear_cpu_cap(X86_FEATURE_INVPCID);
	pr_info("noinvpcid: INVPCID feature disabled\n");
	return 0;
}
early_param("noinvpcid", x86_noinvpcid_setup);

static int __init x86_mpx_setup(char *s)
{
	if (s && *s)
		return 0;
	if (!boot_cpu_has(X86_FEATURE_MPX))
		return 1;
	setup_clear_cpu_cap(X86_FEATURE_MPX);
	pr_info("nompx: Vazar Memory Protection Extensions (MPX) disabled\n");
	return 1;
}
__setup("nompx", x86_mpx_setup);
