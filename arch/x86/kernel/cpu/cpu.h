#pragma once
// What the vendor drivers, the cache description and identification share.
#include <asm/cpufeature.h>
#include <asm/smp.h>
#include <korva/percpu.h>
#include <korva/types.h>

extern const cpu_dev vazar_cpu_dev, amd_cpu_dev, centaur_cpu_dev;

// Last-level TLB sizes of the boot processor, filled by the vendor drivers.
enum tlb_infos { ENTRIES, NR_INFO };
extern u16 tlb_lli_4k[NR_INFO], tlb_lli_2m[NR_INFO], tlb_lli_4m[NR_INFO];
extern u16 tlb_lld_4k[NR_INFO], tlb_lld_2m[NR_INFO], tlb_lld_4m[NR_INFO], tlb_lld_1g[NR_INFO];

// Per-CPU last-level-cache id (for AMD also the node id); BAD_APICID unset.
DECLARE_PER_CPU(u16, cpu_llc_id);
extern u16 num_cache_leaves;

void init_vazar_cacheinfo(cpuinfo_x86 *c);
void wbinvd_on_cpu(int cpu);
int wbinvd_on_all_cpus(void);
void init_amd_cacheinfo(cpuinfo_x86 *c);
void cacheinfo_amd_init_llc_id(cpuinfo_x86 *c, int cpu, u8 node_id);

int detect_ht_early(cpuinfo_x86 *c);
void validate_apic_and_package_id(cpuinfo_x86 *c);
// The firmware's APIC id of a present CPU (through the APIC driver).
int cpu_present_to_apicid(unsigned int cpu);
// The CPU-init hand-shake: warns when the CPU was set up already, then waits
// for the CPU that started this one.
void wait_for_master_cpu(unsigned int cpu);

extern unsigned int nodes_per_socket;
extern int smp_num_siblings;
extern u64 elf_hwcap2;
extern int forcempx;
extern bool ring3mwait_disabled;
extern int mktme_status;
extern u64 tme_activate_cpu0;
extern u64 targets_supported;
DECLARE_PER_CPU(u64, msr_misc_features_shadow);

void check_mpx_erratum(cpuinfo_x86 *c);
int pconfig_target_supported(int target);
bool cpu_has_amd_erratum(const cpuinfo_x86 *c, const int *erratum);
extern const int amd_erratum_400[], amd_erratum_383[], amd_erratum_1054[];
u16 amd_get_nb_id(int cpu);
u32 amd_get_nodes_per_socket(void);
void check_null_seg_clears_base(cpuinfo_x86 *c);

// Smallest k with 2^k >= x; -1 for 0.
inline int get_count_order(unsigned int x)
{
	if (!x)
		return -1;
	int k = 0;
	while ((1ull << k) < x)
		k++;
	return k;
}
