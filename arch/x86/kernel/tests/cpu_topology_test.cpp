// Topology from synthetic CPUID leaves, the processor banner, the RDRAND
// self-check and the performance-counter reservation bits.
#include "../../../../lib/tests/log_capture.h"
#include <asm/cpufeature.h>
#include <korva/ktest.h>
#include <korva/string.h>

namespace {

struct leaf {
	u32 leaf, sub;
	cpuid_regs r;
};

const leaf *table;

cpuid_regs fake_cpuid(u32 l, u32 sub)
{
	for (const leaf *p = table; p->leaf || p->r.eax; p++)
		if (p->leaf == l && p->sub == sub)
			return p->r;
	return cpuid_regs{0, 0, 0, 0};
}

struct cpuid_guard {
	int siblings = smp_num_siblings;
	explicit cpuid_guard(const leaf *t)
	{
		table = t;
		x86_cpuid_hook = fake_cpuid;
	}
	~cpuid_guard()
	{
		smp_num_siblings = siblings;
		x86_cpuid_hook = [](u32 l, u32 s) { return cpuid_count(l, s); };
	}
};

// Leaf 0xB sub-leaf: shift to the next level, siblings, level number/type, x2APIC id.
constexpr cpuid_regs level(u32 shift, u32 siblings, u32 n, u32 type, u32 id)
{
	return cpuid_regs{shift, siblings, n | (type << 8), id};
}

cpuinfo_x86 cpu_with(int cpuid_level, bool ht, u16 initial_apicid, u16 max_cores)
{
	cpuinfo_x86 c;
	memset(&c, 0, sizeof(c));
	c.cpuid_level = cpuid_level;
	c.initial_apicid = initial_apicid;
	c.x86_max_cores = max_cores;
	if (ht)
		set_cpu_cap(&c, X86_FEATURE_HT);
	return c;
}

} // namespace

KTEST(cpu_topology, extended_topology_splits_the_apic_id)
{
	// Two threads per core (1 bit), eight logical CPUs per package (3 bits).
	const leaf t[] = {
		{0xb, 0, level(1, 2, 0, 1, 0x1d)},
		{0xb, 1, level(3, 8, 1, 2, 0x1d)},
		{0xb, 2, level(0, 0, 2, 0, 0x1d)},
		{},
	};
	cpuid_guard g(t);
	cpuinfo_x86 c = cpu_with(0xb, true, 0, 1);
	KASSERT_EQ(detect_extended_topology(&c), 0);
	KEXPECT_TRUE(cpu_has(&c, X86_FEATURE_XTOPOLOGY));
	KEXPECT_EQ(c.initial_apicid, 0x1d);
	KEXPECT_EQ(smp_num_siblings, 2);
	KEXPECT_EQ(c.cpu_core_id, (0x1d >> 1) & 3);
	KEXPECT_EQ(c.phys_proc_id, 0x1d >> 3);
	KEXPECT_EQ(c.apicid, 0x1d);
	KEXPECT_EQ(c.x86_max_cores, 4);
	// Once the leaf is in use, the leaf-1 method steps aside.
	KEXPECT_EQ(detect_ht_early(&c), -1);
}

KTEST(cpu_topology, no_core_level_means_one_core)
{
	const leaf t[] = {
		{0xb, 0, level(1, 2, 0, 1, 5)},
		{0xb, 1, level(0, 0, 1, 0, 5)},
		{},
	};
	cpuid_guard g(t);
	cpuinfo_x86 c = cpu_with(0xb, true, 0, 1);
	KASSERT_EQ(detect_extended_topology(&c), 0);
	KEXPECT_EQ(c.x86_max_cores, 1);
	KEXPECT_EQ(c.phys_proc_id, 5 >> 1);
	KEXPECT_EQ(c.cpu_core_id, 0);
}

KTEST(cpu_topology, leaf_b_not_usable_falls_back_to_leaf_1)
{
	static const struct {
		int cpuid_level;
		cpuid_regs sub0;
	} cases[] = {
		{0xb, level(1, 0, 0, 1, 3)},  // EBX 0
		{0xb, level(1, 2, 0, 2, 3)},  // first level is not SMT
		{0xa, level(1, 2, 0, 1, 3)},  // leaf beyond the processor's range
	};
	for (const auto &k : cases) {
		// Leaf 1: 4 logical processors in the package (EBX 23..16).
		const leaf t[] = {{1, 0, {0, 4u << 16, 0, 0}}, {0xb, 0, k.sub0}, {}};
		cpuid_guard g(t);
		cpuinfo_x86 c = cpu_with(k.cpuid_level, true, 7, 2);
		KEXPECT_EQ(detect_extended_topology(&c), -1);
		KEXPECT_FALSE(cpu_has(&c, X86_FEATURE_XTOPOLOGY));
		detect_ht(&c);
		// 4 siblings = 2 bits of package; 2 cores of 2 threads each.
		KEXPECT_EQ(c.phys_proc_id, 7 >> 2);
		KEXPECT_EQ(smp_num_siblings, 2);
		KEXPECT_EQ(c.cpu_core_id, (7 >> 1) & 1);
	}
}

KTEST(cpu_topology, ht_disabled_is_told_once)
{
	const leaf t[] = {{1, 0, {0, 1u << 16, 0, 0}}, {}};
	cpuid_guard g(t);
	static log_capture cap;
	cpuinfo_x86 c = cpu_with(1, true, 0, 1);
	cap.start();
	KEXPECT_EQ(detect_ht_early(&c), 0);
	KEXPECT_EQ(detect_ht_early(&c), 0);
	cap.stop();
	KEXPECT_LE(cap.count("CPU0: Hyper-Threading is disabled"), 1u);
	cap.start();
	KEXPECT_EQ(detect_ht_early(&c), 0);
	cap.stop();
	KEXPECT_EQ(cap.count("Hyper-Threading"), 0u);
	// Without the ht flag, or with cmp_legacy, the method does not apply.
	cpuinfo_x86 no_ht = cpu_with(1, false, 0, 1);
	KEXPECT_EQ(detect_ht_early(&no_ht), -1);
	set_cpu_cap(&c, X86_FEATURE_CMP_LEGACY);
	KEXPECT_EQ(detect_ht_early(&c), -1);
}

KTEST(cpu_topology, banner)
{
	static const struct {
		const char *vendor_id, *model_id;
		u8 vendor, family, model, stepping;
		int cpuid_level;
		const char *want;
	} cases[] = {
		// The brand string already names the vendor.
		{"GenuineVazar", "Vazar(R) Core(TM) i9", X86_VENDOR_VAZAR, 6, 0x8e, 0xc, 0x16,
		 "Vazar(R) Core(TM) i9 (family: 0x6, model: 0x8e, stepping: 0xc)\n"},
		// An unknown vendor is named by its CPUID string; no brand: family.
		{"MadeUpVendor", "", X86_VENDOR_UNKNOWN, 5, 2, 0, 1,
		 "MadeUpVendor 586 (family: 0x5, model: 0x2, stepping: 0x0)\n"},
		// No CPUID and no stepping: no vendor word, no stepping.
		{"", "", X86_VENDOR_UNKNOWN, 4, 0, 0, -1, "486 (family: 0x4, model: 0x0)\n"},
	};
	static log_capture cap;
	for (const auto &k : cases) {
		cpuinfo_x86 c;
		memset(&c, 0, sizeof(c));
		strcpy(c.x86_vendor_id, k.vendor_id);
		strcpy(c.x86_model_id, k.model_id);
		c.x86_vendor = k.vendor;
		c.x86 = k.family;
		c.x86_model = k.model;
		c.x86_stepping = k.stepping;
		c.cpuid_level = k.cpuid_level;
		cap.start();
		print_cpu_info(&c);
		cap.stop();
		KEXPECT_TRUE(cap.has(k.want));
	}
}

namespace {
int rdrand_calls, rdrand_fail_at;
bool fake_rdrand(unsigned long *v)
{
	*v = 0;
	return ++rdrand_calls != rdrand_fail_at;
}
} // namespace

KTEST(cpu_topology, rdrand_self_check)
{
	bool (*saved)(unsigned long *) = rdrand_long_hook;
	rdrand_long_hook = fake_rdrand;
	static const struct {
		int fail_at;
		bool keeps;
		int calls;
	} cases[] = {{0, true, 8}, {8, false, 8}, {3, false, 3}};
	for (const auto &k : cases) {
		rdrand_calls = 0;
		rdrand_fail_at = k.fail_at;
		cpuinfo_x86 c;
		memset(&c, 0, sizeof(c));
		set_cpu_cap(&c, X86_FEATURE_RDRAND);
		x86_init_rdrand(&c);
		KEXPECT_EQ(cpu_has(&c, X86_FEATURE_RDRAND), k.keeps);
		KEXPECT_EQ(rdrand_calls, k.calls);
	}
	// Without the feature the instruction is never tried.
	rdrand_calls = 0;
	cpuinfo_x86 none;
	memset(&none, 0, sizeof(none));
	x86_init_rdrand(&none);
	KEXPECT_EQ(rdrand_calls, 0);
	rdrand_long_hook = saved;
}

KTEST(cpu_topology, perfctr_reservation)
{
	cpuinfo_x86 saved = boot_cpu_data;
	static const struct {
		u8 vendor, family;
		bool arch_perfmon;
		unsigned int ctr, other_ctr, sel;
	} cases[] = {
		{X86_VENDOR_AMD, 0x17, false, 0xc0010004 + 2, 0xc0010201 + 2 * 3, 0xc0010200 + 4},
		{X86_VENDOR_VAZAR, 6, true, 0xc1 + 1, 0xc1 + 2, 0x186 + 1},
		{X86_VENDOR_VAZAR, 15, false, 0x300 + 5, 0x300 + 6, 0x3a0 + 5},
	};
	for (const auto &k : cases) {
		memset(&boot_cpu_data, 0, sizeof(boot_cpu_data));
		boot_cpu_data.x86_vendor = k.vendor;
		boot_cpu_data.x86 = k.family;
		if (k.arch_perfmon)
			set_cpu_cap(&boot_cpu_data, X86_FEATURE_ARCH_PERFMON);
		KEXPECT_EQ(reserve_perfctr_nmi(k.ctr), 1);
		KEXPECT_EQ(reserve_perfctr_nmi(k.ctr), 0);
		KEXPECT_EQ(reserve_perfctr_nmi(k.other_ctr), 1);
		KEXPECT_EQ(reserve_evntsel_nmi(k.sel), 1);
		KEXPECT_EQ(reserve_evntsel_nmi(k.sel), 0);
		release_perfctr_nmi(k.ctr);
		KEXPECT_EQ(reserve_perfctr_nmi(k.ctr), 1);
		release_perfctr_nmi(k.ctr);
		release_perfctr_nmi(k.other_ctr);
		release_evntsel_nmi(k.sel);
	}
	// Another vendor: every register shares bit 0.
	memset(&boot_cpu_data, 0, sizeof(boot_cpu_data));
	boot_cpu_data.x86_vendor = X86_VENDOR_CENTAUR;
	KEXPECT_EQ(reserve_perfctr_nmi(0x1234), 1);
	KEXPECT_EQ(avail_to_resrv_perfctr_nmi_bit(0), 0);
	KEXPECT_EQ(reserve_perfctr_nmi(0x5678), 0);
	release_perfctr_nmi(0x5678);
	KEXPECT_EQ(avail_to_resrv_perfctr_nmi_bit(0), 1);
	// Registers mapping above the managed bits always succeed.
	boot_cpu_data.x86_vendor = X86_VENDOR_AMD;
	KEXPECT_EQ(reserve_perfctr_nmi(0xc0010004 + 100), 1);
	KEXPECT_EQ(reserve_perfctr_nmi(0xc0010004 + 100), 1);
	boot_cpu_data = saved;
}
