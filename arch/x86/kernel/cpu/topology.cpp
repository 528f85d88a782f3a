// Where a processor sits in the package/core/thread tree, worked out from
// CPUID leaf 0xB when the processor has it and from leaf 1 otherwise, and
// the one-line banner that names the processor.
#include <asm/apic.h>
#include "cpu.h"
#include <asm/cpufeature.h>
#include <asm/smp.h>
#include <korva/printk.h>
#include <korva/smp.h>
#include <korva/string.h>

namespace {

constexpr u32 LEAF_TOPOLOGY = 0xb;
constexpr u32 LEVEL_TYPE_INVALID = 0, LEVEL_TYPE_SMT = 1, LEVEL_TYPE_CORE = 2;

u32 level_type(const cpuid_regs &r) { return (r.ecx >> 8) & 0xff; }
u32 level_siblings(const cpuid_regs &r) { return r.ebx & 0xffff; }
u32 shift_to_next_level(const cpuid_regs &r) { return r.eax & 0x1f; }

int pkg_id(int initial_apicid, int index_msb) { return apic->phys_pkg_id(initial_apicid, index_msb); }

} // namespace

int detect_ht_early(cpuinfo_x86 *c)
{
	if (!cpu_has(c, X86_FEATURE_HT) || cpu_has(c, X86_FEATURE_CMP_LEGACY) || cpu_has(c, X86_FEATURE_XTOPOLOGY))
		return -1;
	smp_num_siblings = static_cast<int>((x86_cpuid_hook(1, 0).ebx >> 16) & 0xff);
	// Every CPU of the machine would say the same: once per boot is enough.
	static bool told;
	if (smp_num_siblings == 1 && !told) {
		told = true;
		pr_info("CPU0: Hyper-Threading is disabled\n");
	}
	return 0;
}

void detect_ht(cpuinfo_x86 *c)
{
	if (detect_ht_early(c) < 0)
		return;
	int index_msb = get_count_order(static_cast<unsigned int>(smp_num_siblings));
	c->phys_proc_id = static_cast<u16>(pkg_id(c->initial_apicid, index_msb));
	smp_num_siblings = smp_num_siblings / (c->x86_max_cores ? c->x86_max_cores : 1);
	index_msb = get_count_order(static_cast<unsigned int>(smp_num_siblings));
	int core_bits = get_count_order(c->x86_max_cores);
	c->cpu_core_id = static_cast<u16>(pkg_id(c->initial_apicid, index_msb) & ((1 << core_bits) - 1));
}

int detect_extended_topology_early(cpuinfo_x86 *c)
{
	if (c->cpuid_level < static_cast<int>(LEAF_TOPOLOGY))
		return -1;
	cpuid_regs r = x86_cpuid_hook(LEAF_TOPOLOGY, 0);
	if (r.ebx == 0 || level_type(r) != LEVEL_TYPE_SMT)
		return -1;
	set_cpu_cap(c, X86_FEATURE_XTOPOLOGY);
	c->initial_apicid = static_cast<u16>(r.edx);
	smp_num_siblings = static_cast<int>(level_siblings(r));
	return 0;
}

int detect_extended_topology(cpuinfo_x86 *c)
{
	if (detect_extended_topology_early(c) < 0)
		return -1;
	cpuid_regs r = x86_cpuid_hook(LEAF_TOPOLOGY, 0);
	unsigned int ht_mask_width = shift_to_next_level(r);
	unsigned int core_plus_mask_width = ht_mask_width;
	unsigned int core_level_siblings = level_siblings(r);
	smp_num_siblings = static_cast<int>(core_level_siblings);
	for (u32 sub = 1;; sub++) {
		r = x86_cpuid_hook(LEAF_TOPOLOGY, sub);
		if (level_type(r) == LEVEL_TYPE_CORE) {
			core_level_siblings = level_siblings(r);
			core_plus_mask_width = shift_to_next_level(r);
			break;
		}
		if (level_type(r) == LEVEL_TYPE_INVALID)
			break;
	}
	u32 core_select_mask = ~(~0u << core_plus_mask_width) >> ht_mask_width;
	c->cpu_core_id = static_cast<u16>(pkg_id(c->initial_apicid, static_cast<int>(ht_mask_width)) & core_select_mask);
	c->phys_proc_id = static_cast<u16>(pkg_id(c->initial_apicid, static_cast<int>(core_plus_mask_width)));
	c->apicid = static_cast<u16>(pkg_id(c->initial_apicid, 0));
	c->x86_max_cores = static_cast<u16>(core_level_siblings / static_cast<unsigned int>(smp_num_siblings));
	return 0;
}

void print_cpu_info(cpuinfo_x86 *c)
{
	const char *vendor = nullptr;
	if (c->x86_vendor < X86_VENDOR_NUM)
		vendor = this_cpu->c_vendor;
	else if (c->cpuid_level >= 0)
		vendor = c->x86_vendor_id;
	if (vendor && !strstr(c->x86_model_id, vendor))
		pr_cont("%s ", vendor);
	if (c->x86_model_id[0])
		pr_cont("%s", c->x86_model_id);
	else
		pr_cont("%d86", c->x86);
	pr_cont(" (family: 0x%x, model: 0x%x", c->x86, c->x86_model);
	if (c->x86_stepping || c->cpuid_level >= 0)
		pr_cont(", stepping: 0x%x)\n", c->x86_stepping);
	else
		pr_cont(")\n");
}

// Firmware that disagrees with the processor is reported; the CPU still
// comes up with the id the processor gave.
void validate_apic_and_package_id(cpuinfo_x86 *c)
{
	unsigned int cpu = static_cast<unsigned int>(smp_processor_id());
	unsigned int apicid = static_cast<unsigned int>(cpu_present_to_apicid(cpu));
	if (apicid != c->apicid)
		pr_err("[Firmware Bug]: CPU%u: APIC id mismatch. Firmware: %x APIC: %x\n", cpu, apicid,
		       c->initial_apicid);
	topology_update_package_map(c->phys_proc_id, cpu);
}
