// Processor identification from synthetic CPUID tables: vendors, the
// dependency walk of cleared features, merging of secondary CPUs and the
// vulnerability classification.
#include "../../../../init/calibrate.h"
#include "../../../../lib/tests/log_capture.h"
#include <asm/cpu_regs.h>
#include "../cpu/mtrr/mtrr.h"
#include <asm/cpufeature.h>
#include <asm/smp.h>
#include <korva/errno.h>
#include <korva/ktest.h>
#include <korva/smp.h>
#include <korva/string.h>

namespace {

struct leaf {
	u32 leaf, sub;
	cpuid_regs r;
};

const leaf *cpuid_table;
u64 arch_cap;

cpuid_regs fake_cpuid(u32 l, u32 sub)
{
	for (const leaf *p = cpuid_table; p->leaf || p->r.eax; p++)
		if (p->leaf == l && p->sub == sub)
			return p->r;
	return cpuid_regs{0, 0, 0, 0};
}
u64 fake_arch_cap(void) { return arch_cap; }
// The synthetic processors report rdrand; the self-check must not run the
// real instruction on a machine that may lack it.
bool fake_rdrand(unsigned long *v)
{
	*v = 0;
	return true;
}

// The vendor hooks run on the synthetic processor: no real MSR is touched.
int no_msr_read(u32, u64 *val)
{
	*val = 0;
	return -EIO;
}
int no_msr_write(u32, u64) { return -EIO; }
u64 no_msr_rd(u32) { return 0; }
void no_msr_wr(u32, u64) {}

// Vendor string words in CPUID 0 order (EBX, EDX, ECX).
constexpr u32 w(const char *s) { return u32(u8(s[0])) | u32(u8(s[1])) << 8 | u32(u8(s[2])) << 16 | u32(u8(s[3])) << 24; }

// Keeps the real boot record and masks out of the test's way.
struct ident_guard {
	cpuinfo_x86 saved;
	u32 set[NCAPINTS + NBUGINTS], cleared[NCAPINTS + NBUGINTS];
	bool (*saved_rdrand)(unsigned long *);
	ident_guard(const leaf *table, u64 cap = 0)
	{
		saved = boot_cpu_data;
		memcpy(set, cpu_caps_set, sizeof(set));
		memcpy(cleared, cpu_caps_cleared, sizeof(cleared));
		memset(cpu_caps_set, 0, sizeof(set));
		memset(cpu_caps_cleared, 0, sizeof(cleared));
		memset(&boot_cpu_data, 0, sizeof(boot_cpu_data));
		cpuid_table = table;
		arch_cap = cap;
		x86_cpuid_hook = fake_cpuid;
		x86_arch_cap_hook = fake_arch_cap;
		saved_msr = cpu_regs;
		cpu_regs.rdmsr = no_msr_rd;
		cpu_regs.wrmsr = no_msr_wr;
		cpu_regs.rdmsr_safe = no_msr_read;
		cpu_regs.wrmsr_safe = no_msr_write;
		saved_rdrand = rdrand_long_hook;
		rdrand_long_hook = fake_rdrand;
	}
	cpu_regs_ops saved_msr;
	~ident_guard()
	{
		cpu_regs = saved_msr;
		boot_cpu_data = saved;
		memcpy(cpu_caps_set, set, sizeof(set));
		memcpy(cpu_caps_cleared, cleared, sizeof(cleared));
		x86_cpuid_hook = [](u32 l, u32 s) { return cpuid_count(l, s); };
		rdrand_long_hook = saved_rdrand;
	}
};

// Family 6 model 0x8e (extended model 8, model 0xe) with the given stepping.
constexpr u32 sig(u32 fam, u32 model, u32 stepping)
{
	u32 base = fam > 15 ? 15 : fam;
	return ((fam > 15 ? fam - 15 : 0) << 20) | ((model >> 4) << 16) | (base << 8) | ((model & 0xf) << 4) | stepping;
}

constexpr u32 EDX_FXSR_SSE_SSE2 = (1u << 24) | (1u << 25) | (1u << 26);
constexpr u32 ECX_XSAVE_AVX_FMA_RDRAND = (1u << 26) | (1u << 28) | (1u << 12) | (1u << 30);
constexpr u32 EBX7_AVX2_512 = (1u << 5) | (1u << 16) | (1u << 17) | (1u << 31) | (1u << 30);

} // namespace

KTEST(cpu_ident, vendors)
{
	static const struct {
		const char *id;
		u8 vendor;
	} cases[] = {
		{"GenuineVazar", X86_VENDOR_VAZAR},
		{"AuthenticAMD", X86_VENDOR_AMD},
		{"CentaurHauls", X86_VENDOR_CENTAUR},
		{"MadeUpVendor", X86_VENDOR_UNKNOWN},
	};
	for (const auto &c : cases) {
		const leaf table[] = {
			{0, 0, {1, w(c.id), w(c.id + 8), w(c.id + 4)}},
			{1, 0, {sig(6, 0x3a, 9), 0, 0, 0}},
			{},
		};
		ident_guard g(table);
		early_cpu_init();
		KEXPECT_STREQ(boot_cpu_data.x86_vendor_id, c.id);
		KEXPECT_EQ(boot_cpu_data.x86_vendor, c.vendor);
		KEXPECT_EQ(boot_cpu_data.x86, 6);
		KEXPECT_EQ(boot_cpu_data.x86_model, 0x3a);
		KEXPECT_TRUE(boot_cpu_has(X86_FEATURE_CPUID) && boot_cpu_has(X86_FEATURE_ALWAYS));
		KEXPECT_TRUE(boot_cpu_has(X86_FEATURE_NOPL));
		identify_boot_cpu();
		// No brand leaves: family/model in hex.
		KEXPECT_STREQ(boot_cpu_data.x86_model_id, "06/3a");
	}
}

KTEST(cpu_ident, signature_decoding)
{
	static const struct {
		u32 sig, family, model, stepping;
	} cases[] = {
		{0x000806ec, 6, 0x8e, 0xc},  // extended model counts from family 6
		{0x00010563, 5, 6, 3},       // but not below it
		{0x00800f12, 0x17, 1, 2},    // family 15 + extended 8
		{0x00050f01, 0xf, 0x50, 1},  // family 15 takes the extended model too
	};
	for (const auto &c : cases) {
		KEXPECT_EQ(x86_family(c.sig), c.family);
		KEXPECT_EQ(x86_model(c.sig), c.model);
		KEXPECT_EQ(x86_stepping(c.sig), c.stepping);
	}
}

KTEST(cpu_ident, clearing_follows_dependencies)
{
	const leaf table[] = {
		{0, 0, {0xd, w("Genu"), w("azar"), w("ineV")}},
		{1, 0, {sig(6, 0x55, 4), 0, ECX_XSAVE_AVX_FMA_RDRAND, EDX_FXSR_SSE_SSE2}},
		{7, 0, {0, EBX7_AVX2_512, (1u << 6) | (1u << 8), 0}},
		{},
	};
	ident_guard g(table);
	early_cpu_init();
	KASSERT_TRUE(boot_cpu_has(X86_FEATURE_AVX512VL) && boot_cpu_has(X86_FEATURE_AVX512_VBMI2));
	setup_clear_cpu_cap(X86_FEATURE_AVX);
	static const unsigned int gone[] = {X86_FEATURE_AVX, X86_FEATURE_FMA, X86_FEATURE_AVX2,
					    X86_FEATURE_AVX512F, X86_FEATURE_AVX512DQ, X86_FEATURE_AVX512BW,
					    X86_FEATURE_AVX512VL, X86_FEATURE_AVX512_VBMI2, X86_FEATURE_GFNI};
	for (unsigned int f : gone) {
		KEXPECT_FALSE(boot_cpu_has(f));
		KEXPECT_TRUE(test_bit(f, reinterpret_cast<unsigned long *>(cpu_caps_cleared)));
	}
	KEXPECT_TRUE(boot_cpu_has(X86_FEATURE_XSAVE));
	KEXPECT_TRUE(boot_cpu_has(X86_FEATURE_SSE2));
	// A re-identification keeps them cleared through the forced masks.
	identify_boot_cpu();
	KEXPECT_FALSE(boot_cpu_has(X86_FEATURE_AVX512F));
	KEXPECT_TRUE(boot_cpu_has(X86_FEATURE_RDRAND));
	// Out of range: warns, changes nothing.
	setup_clear_cpu_cap(NR_CAP_BITS);
}

KTEST(cpu_ident, secondary_only_removes)
{
	const leaf table[] = {
		{0, 0, {7, w("Auth"), w("cAMD"), w("enti")}},
		{1, 0, {sig(0x17, 1, 2), 0, ECX_XSAVE_AVX_FMA_RDRAND, EDX_FXSR_SSE_SSE2}},
		{},
	};
	ident_guard g(table);
	// Every record starts from the calibrated delay-loop value.
	unsigned long saved_lpj = loops_per_jiffy;
	loops_per_jiffy = 1234567;
	static log_capture cap;
	cap.start();
	early_cpu_init();
	identify_boot_cpu();
	cap.stop();
	KEXPECT_EQ(boot_cpu_data.loops_per_jiffy, 1234567ul);
	KEXPECT_TRUE(cap.has("Last level iTLB entries: 4KB "));
	KEXPECT_TRUE(cap.has("Last level dTLB entries: 4KB "));
	KASSERT_EQ(boot_cpu_data.x86_vendor, X86_VENDOR_AMD);
	KASSERT_TRUE(boot_cpu_has(X86_FEATURE_RDRAND));
	// AMD family 0x17: speculation bugs but none of the Vazar-only ones.
	KEXPECT_TRUE(boot_cpu_has_bug(X86_BUG_SPECTRE_V1) && boot_cpu_has_bug(X86_BUG_SPECTRE_V2));
	KEXPECT_TRUE(boot_cpu_has_bug(X86_BUG_SPEC_STORE_BYPASS));
	static const unsigned int never[] = {X86_BUG_CPU_MELTDOWN, X86_BUG_L1TF, X86_BUG_MDS, X86_BUG_SWAPGS,
					     X86_BUG_ITLB_MULTIHIT};
	for (unsigned int b : never)
		KEXPECT_FALSE(boot_cpu_has_bug(b));

	// A secondary without rdrand and with an extra bug of its own.
	const leaf secondary[] = {
		{0, 0, {7, w("Auth"), w("cAMD"), w("enti")}},
		{1, 0, {sig(0x17, 1, 2), 0, ECX_XSAVE_AVX_FMA_RDRAND & ~(1u << 30), EDX_FXSR_SSE_SSE2}},
		{},
	};
	cpuid_table = secondary;
	static cpuinfo_x86 c2;
	c2 = boot_cpu_data;
	set_cpu_bug(&c2, X86_BUG_F00F);
	// This processor is already running, not coming up: its MTRRs are
	// left to the bulk copy, as during start-up.
	bool saved_delayed = mtrr_aps_delayed_init;
	mtrr_aps_delayed_init = true;
	unsigned int me = static_cast<unsigned int>(smp_processor_id());
	u16 saved_pkg = per_cpu(cpu_info, me).logical_proc_id;
	u32 saved_apicid = per_cpu(x86_cpu_to_apicid, me);
#ifdef KORVA_HOST
	// Firmware that gave this CPU another APIC id is reported.
	per_cpu(x86_cpu_to_apicid, me) = 5;
#endif
	cap.start();
	identify_secondary_cpu(&c2);
	cap.stop();
	per_cpu(x86_cpu_to_apicid, me) = saved_apicid;
	per_cpu(cpu_info, me).logical_proc_id = saved_pkg;
	mtrr_aps_delayed_init = saved_delayed;
#ifdef KORVA_HOST
	KEXPECT_TRUE(cap.has("[Firmware Bug]: CPU0: APIC id mismatch. Firmware: 5 APIC: 0\n"));
#endif
	KEXPECT_FALSE(boot_cpu_has(X86_FEATURE_RDRAND));
	KEXPECT_TRUE(cpu_has(&c2, X86_BUG_SPECTRE_V1)); // inherited from the boot CPU
	KEXPECT_FALSE(boot_cpu_has_bug(X86_BUG_F00F));
	KEXPECT_EQ(c2.loops_per_jiffy, 1234567ul);
	loops_per_jiffy = saved_lpj;
}

KTEST(cpu_ident, microcode_check_only_reports)
{
	// A plain processor of no known vendor: no vendor code changes its
	// feature words after they are read.
	const leaf before[] = {
		{0, 0, {1, w("Korv"), w("aCPU"), w("Test")}},
		{1, 0, {sig(6, 1, 2), 0, 1u << 30, EDX_FXSR_SSE_SSE2}},
		{},
	};
	const leaf after[] = {
		{0, 0, {1, w("Korv"), w("aCPU"), w("Test")}},
		{1, 0, {sig(6, 1, 2), 0, 0, EDX_FXSR_SSE_SSE2}},
		{},
	};
	ident_guard g(before);
	early_cpu_init();
	identify_boot_cpu();
	static log_capture cap;
	cap.start();
	microcode_check();
	cap.stop();
	KEXPECT_FALSE(cap.has("x86/CPU: "));
	// The new microcode withdrew rdrand: told, but the boot record keeps it.
	static cpuinfo_x86 kept;
	kept = boot_cpu_data;
	cpuid_table = after;
	cap.start();
	microcode_check();
	cap.stop();
	KEXPECT_TRUE(cap.has("x86/CPU: CPU features have changed after loading microcode, but might not take effect.\n"));
	KEXPECT_TRUE(cap.has("x86/CPU: Please consider either early loading through initrd/built-in or a potential "
			     "BIOS update.\n"));
	KEXPECT_EQ(memcmp(&kept, &boot_cpu_data, sizeof(kept)), 0);
}

KTEST(cpu_ident, srbds_steppings_and_brand)
{
	static const struct {
		u32 stepping;
		bool srbds;
	} cases[] = {{0xc, true}, {0xd, false}};
	for (const auto &c : cases) {
		const leaf table[] = {
			{0, 0, {7, w("Genu"), w("azar"), w("ineV")}},
			{1, 0, {sig(6, 0x8e, c.stepping), 0, 1u << 30, 0}},
			{0x80000000, 0, {0x80000004, 0, 0, 0}},
			{0x80000002, 0, {w("  Fa"), w("ke V"), w("azar"), w(" CPU")}},
			{0x80000003, 0, {w(" 4.2"), w("GHz "), w("    "), w("    ")}},
			{0x80000004, 0, {0, 0, 0, 0}},
			{},
		};
		ident_guard g(table);
		early_cpu_init();
		identify_boot_cpu();
		KEXPECT_EQ(boot_cpu_has_bug(X86_BUG_SRBDS), c.srbds);
		KEXPECT_STREQ(boot_cpu_data.x86_model_id, "Fake Vazar CPU 4.2GHz");
	}
}

KTEST(cpu_ident, match_tables)
{
	const leaf table[] = {
		{0, 0, {1, w("Genu"), w("azar"), w("ineV")}},
		{1, 0, {sig(6, 0x3a, 3), 0, 0, 0}},
		{},
	};
	ident_guard g(table);
	early_cpu_init();
	static const x86_cpu_id empty[] = {{}};
	KEXPECT_TRUE(x86_match_cpu(empty) == nullptr);
	static const x86_cpu_id rows[] = {
		{X86_VENDOR_AMD, 6, 0x3a, 0, 1, 0},
		{X86_VENDOR_ANY, 6, 0x3a, 0, 2, 1u << 4}, // wrong stepping
		{X86_VENDOR_ANY, 6, 0, X86_FEATURE_AVX, 3, 0},
		{X86_VENDOR_VAZAR, 6, 0x3a, 0, 4, 1u << 3},
		{},
	};
	const x86_cpu_id *m = x86_match_cpu(rows);
	KASSERT_TRUE(m != nullptr);
	KEXPECT_EQ(m->driver_data, 4ul);
}
