// Each online processor's cache leaves, as the generic description holds
// them, against what the processor's own CPUID reports on that processor.
#include "../cpu/cpu.h"
#include <asm/cpufeature.h>
#include <asm/smp.h>
#include <korva/cacheinfo.h>
#include <korva/kernel.h>
#include <korva/ktest.h>
#include <korva/smp.h>
#include <korva/smp_call.h>

namespace {

struct raw_leaf {
	unsigned int type, level, line, size, sharing;
};

struct raw_leaves {
	raw_leaf leaf[8];
	unsigned int n;
	unsigned int apicid;
};

// Generic cache types by the CPUID type code (1 data, 2 instruction, 3 unified).
constexpr unsigned int generic_type[] = {CACHE_TYPE_NOCACHE, CACHE_TYPE_DATA, CACHE_TYPE_INST, CACHE_TYPE_UNIFIED};

void read_leaves(void *arg)
{
	auto *r = static_cast<raw_leaves *>(arg);
	r->n = 0;
	if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD && !boot_cpu_has(X86_FEATURE_TOPOEXT)) {
		// The legacy leaves: L1 data and instruction, L2, L3 if present.
		cpuid_regs l1 = cpuid(0x80000005), l2 = cpuid(0x80000006);
		auto add = [r](unsigned int type, unsigned int level, u32 reg, unsigned int kb) {
			r->leaf[r->n++] = {generic_type[type], level, reg & 0xff, kb * 1024, 1};
		};
		if (l1.ecx)
			add(1, 1, l1.ecx, l1.ecx >> 24);
		if (l1.edx)
			add(2, 1, l1.edx, l1.edx >> 24);
		if (l2.ecx)
			add(3, 2, l2.ecx, l2.ecx >> 16);
		if (l2.edx & 0xf000)
			add(3, 3, l2.edx, (l2.edx >> 18) * 512 / (boot_cpu_has(X86_FEATURE_AMD_DCM) ? 2 : 1));
	} else {
		u32 op = boot_cpu_data.x86_vendor == X86_VENDOR_AMD ? 0x8000001d : 4;
		for (u32 i = 0; i < ARRAY_SIZE(r->leaf); i++) {
			cpuid_regs c = cpuid_count(op, i);
			if (!(c.eax & 0x1f))
				break;
			unsigned int line = (c.ebx & 0xfff) + 1, parts = ((c.ebx >> 12) & 0x3ff) + 1;
			unsigned int ways = ((c.ebx >> 22) & 0x3ff) + 1, sets = c.ecx + 1;
			r->leaf[r->n++] = {generic_type[c.eax & 3], (c.eax >> 5) & 7, line, line * parts * ways * sets,
					   ((c.eax >> 14) & 0xfff) + 1};
		}
	}
	r->apicid = this_cpu_ptr(&cpu_info)->apicid;
}

} // namespace

KTEST(cacheinfo, leaves_match_each_cpus_cpuid)
{
	static raw_leaves raw[NR_CPUS];
	unsigned int cpu;
	for_each_online_cpu(cpu)
		KASSERT_EQ(smp_call_function_single(static_cast<int>(cpu), read_leaves, &raw[cpu], 1), 0);
	for_each_online_cpu(cpu) {
		const cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);
		const raw_leaves &r = raw[cpu];
		KASSERT_EQ(ci->num_leaves, r.n);
		if (!r.n)
			continue;
		KASSERT_TRUE(ci->info_list != nullptr);
		KEXPECT_TRUE(ci->cpu_map_populated);
		for (unsigned int i = 0; i < r.n; i++) {
			const cacheinfo &l = ci->info_list[i];
			KEXPECT_EQ(static_cast<unsigned int>(l.type), r.leaf[i].type);
			KEXPECT_EQ(l.level, r.leaf[i].level);
			KEXPECT_EQ(l.coherency_line_size, r.leaf[i].line);
			KEXPECT_EQ(l.size, r.leaf[i].size);
			KEXPECT_EQ(l.attributes, CACHE_ID);
			KEXPECT_TRUE(cpumask_test_cpu(cpu, &l.shared_cpu_map));
			// The sharing CPUs are the online ones whose APIC ids differ
			// only in the bits of the threads sharing the cache (AMD's L3:
			// the last-level-cache siblings).
			bool amd_l3 = boot_cpu_data.x86_vendor == X86_VENDOR_AMD && i == 3;
			int bits = get_count_order(r.leaf[i].sharing);
			KEXPECT_EQ(l.id, r.apicid >> bits);
			unsigned int other;
			for_each_online_cpu(other) {
				bool expect = amd_l3 ? cpumask_test_cpu(other, cpu_llc_shared_mask(static_cast<int>(cpu)))
						     : (raw[other].apicid >> bits) == (r.apicid >> bits);
				KEXPECT_EQ(cpumask_test_cpu(other, &l.shared_cpu_map), expect);
			}
		}
	}
}
