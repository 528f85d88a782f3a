// Vendor set-up and errata on synthetic processors: identification runs the
// vendor hooks against a CPUID table and a table of MSRs.
#include "../cpu/cpu.h"
#include "fake_cpu.h"
#include <asm/bugs_runtime.h>
#include <korva/ktest.h>
#include <korva/string.h>

namespace {

struct leaf {
	u32 leaf, sub;
	cpuid_regs r;
};

const leaf *cpuid_table;

cpuid_regs table_cpuid(u32 l, u32 sub)
{
	for (const leaf *p = cpuid_table; p->leaf || p->r.eax; p++)
		if (p->leaf == l && p->sub == sub)
			return p->r;
	return cpuid_regs{0, 0, 0, 0};
}

constexpr u32 w(const char *s) { return u32(u8(s[0])) | u32(u8(s[1])) << 8 | u32(u8(s[2])) << 16 | u32(u8(s[3])) << 24; }

constexpr u32 sig(u32 fam, u32 model, u32 stepping)
{
	u32 base = fam > 15 ? 15 : fam;
	return ((fam > 15 ? fam - 15 : 0) << 20) | ((model >> 4) << 16) | (base << 8) | ((model & 0xf) << 4) | stepping;
}

#define VENDOR(s) {0, 0, {0xd, w(s), w(s + 8), w(s + 4)}}

// Identification through the tables, with the vendor's globals restored.
struct vendor_guard {
	fake_cpu_guard cpu{X86_VENDOR_VAZAR};
	u16 tlb[7] = {tlb_lli_4k[ENTRIES], tlb_lli_2m[ENTRIES], tlb_lli_4m[ENTRIES], tlb_lld_4k[ENTRIES],
		      tlb_lld_2m[ENTRIES], tlb_lld_4m[ENTRIES], tlb_lld_1g[ENTRIES]};
	u64 ls_base = x86_amd_ls_cfg_base, ls_mask = x86_amd_ls_cfg_ssbd_mask, hwcap2 = elf_hwcap2;
	bool r3 = ring3mwait_disabled;
	unsigned nps = nodes_per_socket;
	int siblings = smp_num_siblings;

	explicit vendor_guard(const leaf *table)
	{
		cpuid_table = table;
		x86_cpuid_hook = table_cpuid;
		tlb_lli_4k[ENTRIES] = tlb_lli_2m[ENTRIES] = tlb_lli_4m[ENTRIES] = 0;
		tlb_lld_4k[ENTRIES] = tlb_lld_2m[ENTRIES] = tlb_lld_4m[ENTRIES] = tlb_lld_1g[ENTRIES] = 0;
	}
	~vendor_guard()
	{
		x86_cpuid_hook = [](u32 l, u32 s) { return cpuid_count(l, s); };
		tlb_lli_4k[ENTRIES] = tlb[0], tlb_lli_2m[ENTRIES] = tlb[1], tlb_lli_4m[ENTRIES] = tlb[2];
		tlb_lld_4k[ENTRIES] = tlb[3], tlb_lld_2m[ENTRIES] = tlb[4], tlb_lld_4m[ENTRIES] = tlb[5];
		tlb_lld_1g[ENTRIES] = tlb[6];
		x86_amd_ls_cfg_base = ls_base;
		x86_amd_ls_cfg_ssbd_mask = ls_mask;
		elf_hwcap2 = hwcap2;
		ring3mwait_disabled = r3;
		nodes_per_socket = nps;
		smp_num_siblings = siblings;
	}
	void identify()
	{
		early_cpu_init();
		identify_boot_cpu();
	}
};

constexpr u32 CPUID7_EDX_SPEC_CTRL = 1u << 26;

} // namespace

KTEST(cpu_vendor, vazar_broken_speculation_microcode)
{
	static const struct {
		u32 rev;
		bool hypervisor;
		bool keeps;
	} cases[] = {
		{0x80, false, false},
		{0x84, false, true},
		{0x80, true, true}, // a hypervisor's revision is not consulted
	};
	for (const auto &c : cases) {
		const leaf table[] = {
			VENDOR("GenuineVazar"),
			{1, 0, {sig(6, 0x9e, 0xa), 0, c.hypervisor ? 1u << 31 : 0, 0}},
			{7, 0, {0, 0, 0, CPUID7_EDX_SPEC_CTRL}},
			{},
		};
		vendor_guard g(table);
		g.cpu.file.set(0x8b, static_cast<u64>(c.rev) << 32);
		g.cpu.file.readonly_msr = 0x8b;
		g.identify();
		KEXPECT_EQ(boot_cpu_data.microcode, c.rev);
		static const unsigned spec[] = {X86_FEATURE_IBRS, X86_FEATURE_IBPB, X86_FEATURE_MSR_SPEC_CTRL,
						X86_FEATURE_SPEC_CTRL};
		for (unsigned f : spec)
			KEXPECT_EQ(boot_cpu_has(f), c.keeps);
	}
}

KTEST(cpu_vendor, vazar_tlb_epb_and_ring3mwait)
{
	static const bool both[] = {false, true};
	for (bool disabled : both) {
		const leaf table[] = {
			VENDOR("GenuineVazar"),
			{1, 0, {sig(6, 0x57, 1), 0, 0, 0}},
			// One round; descriptor 0xc1 (shared 4K/2M, 1024 entries),
			// a register with bit 31 set holds nothing.
			{2, 0, {0x0000c101, 0x80000063, 0, 0}},
			{6, 0, {0, 0, 1u << 3, 0}},
			{},
		};
		vendor_guard g(table);
		g.cpu.file.set(0x1b0, 0x10); // performance bias
		g.cpu.file.set(0x140, 0);
		g.cpu.file.set(0xce, 1ull << 31);
		ring3mwait_disabled = disabled;
		elf_hwcap2 = 0;
		g.identify();
		const u16 sizes[] = {tlb_lli_4k[ENTRIES], tlb_lld_4k[ENTRIES], tlb_lli_2m[ENTRIES],
				     tlb_lld_2m[ENTRIES], tlb_lli_4m[ENTRIES], tlb_lld_4m[ENTRIES]};
		for (u16 v : sizes)
			KEXPECT_EQ(v, 1024);
		KEXPECT_EQ(tlb_lld_1g[ENTRIES], 0);
		KEXPECT_EQ(g.cpu.file.get(0x1b0), 0x16u);
		KEXPECT_TRUE(boot_cpu_has(X86_FEATURE_CPUID_FAULT));
		KEXPECT_EQ(boot_cpu_has(X86_FEATURE_RING3MWAIT), !disabled);
		KEXPECT_EQ(g.cpu.file.get(0x140), disabled ? 0u : 2u);
		KEXPECT_EQ(elf_hwcap2 & 1, disabled ? 0u : 1u);
	}
	// A bias other than performance is left alone.
	const leaf table[] = {VENDOR("GenuineVazar"), {1, 0, {sig(6, 0x55, 4), 0, 0, 0}}, {6, 0, {0, 0, 1u << 3, 0}}, {}};
	vendor_guard g(table);
	g.cpu.file.set(0x1b0, 4);
	g.identify();
	KEXPECT_EQ(g.cpu.file.get(0x1b0), 4u);
}

KTEST(cpu_vendor, amd_errata_ranges_and_osvw)
{
	cpuinfo_x86 c = {};
	c.x86 = 0x10;
	c.x86_model = 2;
	c.x86_stepping = 1;
	fake_cpu_guard g(X86_VENDOR_AMD);
	KEXPECT_TRUE(cpu_has_amd_erratum(&c, amd_erratum_400));
	c.x86_stepping = 0;
	KEXPECT_FALSE(cpu_has_amd_erratum(&c, amd_erratum_400));
	c.x86_stepping = 1;
	// With OSVW and the id within the length only the status bit decides.
	set_cpu_cap(&c, X86_FEATURE_OSVW);
	g.file.set(0xc0010140, 4);
	g.file.set(0xc0010141, 0);
	KEXPECT_FALSE(cpu_has_amd_erratum(&c, amd_erratum_400));
	g.file.set(0xc0010141, 1u << 1);
	KEXPECT_TRUE(cpu_has_amd_erratum(&c, amd_erratum_400));
	c.x86 = 0x17;
	c.x86_model = 0x30;
	KEXPECT_FALSE(cpu_has_amd_erratum(&c, amd_erratum_1054));
	c.x86_model = 0x2f;
	KEXPECT_TRUE(cpu_has_amd_erratum(&c, amd_erratum_1054));
}

KTEST(cpu_vendor, amd_families)
{
	{
		// Family 0x16 model 0x30 without the SSBD bits: SSBD via LS_CFG bit 33.
		const leaf table[] = {VENDOR("AuthenticAMD"), {1, 0, {sig(0x16, 0x30, 1), 0, 0, 0}}, {}};
		vendor_guard g(table);
		g.cpu.file.set(MSR_AMD64_LS_CFG, 0x5);
		g.identify();
		KEXPECT_TRUE(boot_cpu_has(X86_FEATURE_LS_CFG_SSBD));
		KEXPECT_TRUE(boot_cpu_has(X86_FEATURE_SSBD));
		KEXPECT_EQ(x86_amd_ls_cfg_ssbd_mask, 1ull << 33);
		KEXPECT_EQ(x86_amd_ls_cfg_base, 0x5u);
	}
	{
		// Without the register nothing is claimed.
		const leaf table[] = {VENDOR("AuthenticAMD"), {1, 0, {sig(0x16, 0x30, 1), 0, 0, 0}}, {}};
		vendor_guard g(table);
		g.identify();
		KEXPECT_FALSE(boot_cpu_has(X86_FEATURE_LS_CFG_SSBD));
	}
	{
		// Family 0xf with no brand string.
		const leaf table[] = {VENDOR("AuthenticAMD"), {1, 0, {sig(0xf, 0x41, 2), 0, 0, 0}}, {}};
		vendor_guard g(table);
		g.identify();
		KEXPECT_STREQ(boot_cpu_data.x86_model_id, "Hammer");
		KEXPECT_TRUE(boot_cpu_has(X86_FEATURE_K8));
		KEXPECT_TRUE(boot_cpu_has(X86_BUG_SWAPGS_FENCE));
	}
	{
		// Family 0x17 under a hypervisor: null selector bug without probing.
		const leaf table[] = {VENDOR("AuthenticAMD"), {1, 0, {sig(0x17, 0x31, 0), 0, 1u << 31, 0}}, {}};
		vendor_guard g(table);
		g.identify();
		KEXPECT_TRUE(boot_cpu_has(X86_BUG_NULL_SEG));
		KEXPECT_TRUE(boot_cpu_has(X86_FEATURE_ZEN));
		KEXPECT_FALSE(boot_cpu_has(X86_FEATURE_CPB)); // not added under a hypervisor
		KEXPECT_TRUE(boot_cpu_has(X86_BUG_SYSRET_SS_ATTRS));
	}
}

KTEST(cpu_vendor, centaur_units)
{
	static const struct {
		u32 edx;
		bool fcr_written;
	} cases[] = {
		{1u << 6, true},		// ACE present, off: switched on
		{(1u << 6) | (1u << 7), false}, // already on: left alone
	};
	for (const auto &c : cases) {
		const leaf table[] = {
			VENDOR("CentaurHauls"),
			{1, 0, {sig(6, 0xf, 1), 0, 0, 0}},
			{0xc0000000, 0, {0xc0000001, 0, 0, 0}},
			{0xc0000001, 0, {0, 0, 0, c.edx}},
			{},
		};
		vendor_guard g(table);
		g.cpu.file.set(0x1107, 0);
		g.cpu.file.set(0x110b, 0);
		g.identify();
		KEXPECT_EQ(g.cpu.file.get(0x1107) == (1u << 28), c.fcr_written);
		KEXPECT_EQ(boot_cpu_data.x86_capability[CPUID_C000_0001_EDX], c.edx);
		KEXPECT_TRUE(boot_cpu_has(X86_FEATURE_LFENCE_RDTSC));
	}
}

KTEST(cpu_vendor, amd_cache_leaves)
{
	// No topology extensions: three legacy leaves without an L3, four with.
	static const u32 l3s[] = {0u, 0x00402140u};
	for (u32 l3 : l3s) {
		const leaf table[] = {
			VENDOR("AuthenticAMD"),
			{1, 0, {sig(0x10, 4, 2), 0, 0, 0}},
			{0x80000000, 0, {0x80000008, 0, 0, 0}},
			{0x80000005, 0, {0, 0, 0x40020140, 0x40020140}},
			{0x80000006, 0, {0, 0, 0x02006140, l3}},
			{},
		};
		vendor_guard g(table);
		g.identify();
		KEXPECT_EQ(num_cache_leaves, l3 ? 4 : 3);
		KEXPECT_EQ(boot_cpu_data.x86_cache_size, 512u);
	}
}
