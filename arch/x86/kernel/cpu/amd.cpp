// AMD processors: core and node topology from the extended leaves,
// microcode patch level, per-family errata, memory encryption and the
// store-bypass control.
#include "cpu.h"
#include <asm/cpu_regs.h>
#include <asm/delay.h>
#include <asm/extable.h>
#include <asm/numa.h>
#include <asm/bugs_runtime.h>
#include <korva/mmap.h>
#include <korva/bug.h>
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/kernel.h>
#include <korva/mmzone.h>
#include <korva/nodemask.h>
#include <korva/printk.h>
#include <korva/random.h>
#include <korva/string.h>

#ifndef KORVA_HOST
#include <asm/apic.h>
#include <asm/pci.h>
#endif

constexpr u32 MSR_AMD64_PATCH_LEVEL = 0x8b;
constexpr u32 MSR_K7_HWCR = 0xc0010015;
constexpr u32 MSR_K8_SYSCFG = 0xc0010010;
constexpr u32 MSR_K8_TSEG_ADDR = 0xc0010112;
constexpr u32 MSR_AMD64_OSVW_ID_LENGTH = 0xc0010140;
constexpr u32 MSR_AMD64_OSVW_STATUS = 0xc0010141;
constexpr u32 MSR_F10H_MC4_MASK = 0xc0010048;
constexpr u32 MSR_F15H_IC_CFG = 0xc0011021;
constexpr u32 MSR_F10H_DECFG = 0xc0011029;
constexpr u32 MSR_F10H_BU_CFG2 = 0xc001102a;
constexpr u32 MSR_AMD64_CPUID_EXT = 0xc0011005;
constexpr u32 MSR_FAM10H_NODE_ID = 0xc001100c;
constexpr u32 MSR_K8_REG = 0xc001100d;
constexpr u32 MSR_F16H_DR0_ADDR_MASK = 0xc0011027;
constexpr u32 MSR_F16H_DR1_ADDR_MASK = 0xc0011019;
constexpr u32 MSR_FS_BASE = 0xc0000100;
// The password AMD documents for the K8 register array accesses.
constexpr u32 AMD_K8_REG_PASSWORD = 0x9c5a203a;

unsigned int nodes_per_socket = 1;
DEFINE_PER_CPU(u16, cpu_llc_id) = BAD_APICID;


static cpuid_regs acpuid(u32 leaf, u32 sub = 0) { return x86_cpuid_hook(leaf, sub); }

#define AMD_OSVW_ERRATUM(osvw_id, ...) {osvw_id, __VA_ARGS__, 0}
#define AMD_MODEL_RANGE(f, m_start, s_start, m_end, s_end)                                              \
	static_cast<int>((static_cast<u32>(f) << 24) | ((m_start) << 16) | ((s_start) << 12) | ((m_end) << 4) | (s_end))

const int amd_erratum_400[] = AMD_OSVW_ERRATUM(1, AMD_MODEL_RANGE(0xf, 0x41, 0x2, 0xff, 0xf),
					       AMD_MODEL_RANGE(0x10, 0x2, 0x1, 0xff, 0xf));
const int amd_erratum_383[] = AMD_OSVW_ERRATUM(3, AMD_MODEL_RANGE(0x10, 0, 0, 0xff, 0xf));
const int amd_erratum_1054[] = AMD_OSVW_ERRATUM(-1, AMD_MODEL_RANGE(0x17, 0, 0, 0x2f, 0xf));

bool cpu_has_amd_erratum(const cpuinfo_x86 *c, const int *erratum)
{
	int osvw_id = *erratum++;
	if (osvw_id >= 0 && osvw_id < 65536 && cpu_has(c, X86_FEATURE_OSVW)) {
		u64 osvw_len = cr_rdmsr(MSR_AMD64_OSVW_ID_LENGTH);
		if (static_cast<u64>(osvw_id) < osvw_len) {
			u64 osvw_bits = cr_rdmsr(MSR_AMD64_OSVW_STATUS + (osvw_id >> 6));
			return (osvw_bits >> (osvw_id & 0x3f)) & 1;
		}
	}
	u32 ms = (static_cast<u32>(c->x86_model) << 4) | c->x86_stepping;
	for (int range; (range = *erratum++) != 0;) {
		u32 r = static_cast<u32>(range);
		u32 family = r >> 24, start = (r >> 12) & 0xfff, end = r & 0xfff;
		if (c->x86 == family && ms >= start && ms <= end)
			return true;
	}
	return false;
}

u16 amd_get_nb_id(int cpu) { return per_cpu(cpu_llc_id, cpu); }
u32 amd_get_nodes_per_socket(void) { return nodes_per_socket; }

void set_dr_addr_mask(unsigned long mask, int dr)
{
	if (!boot_cpu_has(X86_FEATURE_BPEXT))
		return;
	switch (dr) {
	case 0:
		cr_wrmsr(MSR_F16H_DR0_ADDR_MASK, static_cast<u32>(mask));
		break;
	case 1:
	case 2:
	case 3:
		cr_wrmsr(MSR_F16H_DR1_ADDR_MASK - 1 + static_cast<u32>(dr), static_cast<u32>(mask));
		break;
	default:
		break;
	}
}

// The K8 register array takes its password in EDI.
static int rdmsrl_amd_safe(u32 msr, u64 *p)
{
	if (boot_cpu_data.x86 != 0xf) {
		static bool warned;
		if (!warned) {
			warned = true;
			WARN(1, "%s should only be used on K8!\n", "rdmsrl_amd_safe");
		}
	}
#ifdef KORVA_HOST
	(void)msr;
	*p = 0;
	return -EIO;
#else
	u32 lo = 0, hi = 0;
	int err;
	asm volatile("mov $-5, %[err]\n1: rdmsr\nxor %[err], %[err]\n2:\n" _ASM_EXTABLE(1b, 2b)
		     : [err] "=&r"(err), "+a"(lo), "+d"(hi)
		     : "c"(msr), "D"(AMD_K8_REG_PASSWORD));
	*p = lo | (static_cast<u64>(hi) << 32);
	return err;
#endif
}

static int wrmsrl_amd_safe(u32 msr, u64 val)
{
	if (boot_cpu_data.x86 != 0xf) {
		static bool warned;
		if (!warned) {
			warned = true;
			WARN(1, "%s should only be used on K8!\n", "wrmsrl_amd_safe");
		}
	}
#ifdef KORVA_HOST
	(void)msr;
	(void)val;
	return -EIO;
#else
	int err;
	asm volatile("mov $-5, %[err]\n1: wrmsr\nxor %[err], %[err]\n2:\n" _ASM_EXTABLE(1b, 2b)
		     : [err] "=&r"(err)
		     : "c"(msr), "a"(static_cast<u32>(val)), "d"(static_cast<u32>(val >> 32)), "D"(AMD_K8_REG_PASSWORD)
		     : "memory");
	return err;
#endif
}

static u32 nb_config_dword_68(void)
{
#ifdef KORVA_HOST
	return 0;
#else
	return read_pci_config(0, 24, 0, 0x68);
#endif
}

static u16 hardware_apic_id(const cpuinfo_x86 *c)
{
#ifdef KORVA_HOST
	return c->initial_apicid;
#else
	(void)c;
	return static_cast<u16>(read_apic_id());
#endif
}

static void early_init_amd_mc(cpuinfo_x86 *c)
{
	if (c->extended_cpuid_level < 0x80000008)
		return;
	u32 ecx = acpuid(0x80000008).ecx;
	c->x86_max_cores = static_cast<u16>((ecx & 0xff) + 1);
	unsigned int bits = (ecx >> 12) & 0xf;
	if (bits == 0) {
		while ((1u << bits) < c->x86_max_cores)
			bits++;
	}
	c->x86_coreid_bits = static_cast<u8>(bits);
}

static void early_init_amd(cpuinfo_x86 *c)
{
	early_init_amd_mc(c);

	if (c->x86 >= 0xf)
		set_cpu_cap(c, X86_FEATURE_K8);

	u64 value;
	if (!cr_rdmsr_safe(MSR_AMD64_PATCH_LEVEL, &value))
		c->microcode = static_cast<u32>(value);

	if (c->x86_power & (1 << 8)) {
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
		set_cpu_cap(c, X86_FEATURE_NONSTOP_TSC);
	}
	if (c->x86_power & (1 << 12))
		set_cpu_cap(c, X86_FEATURE_ACC_POWER);

	set_cpu_cap(c, X86_FEATURE_SYSCALL32);

	if (boot_cpu_has(X86_FEATURE_APIC)) {
		if (c->x86 > 0x16)
			set_cpu_cap(c, X86_FEATURE_EXTD_APICID);
		else if (c->x86 >= 0xf && ((nb_config_dword_68() >> 17) & 3) == 3)
			set_cpu_cap(c, X86_FEATURE_EXTD_APICID);
	}

	set_cpu_cap(c, X86_FEATURE_VMMCALL);

	if (c->x86 == 0x16 && c->x86_model <= 0xf)
		cr_msr_set_bit(0xc0011020, 15);

	if (cpu_has_amd_erratum(c, amd_erratum_400))
		set_cpu_bug(c, X86_BUG_AMD_E400);

	if (cpu_has(c, X86_FEATURE_SME) || cpu_has(c, X86_FEATURE_SEV)) {
		u64 msr = cr_rdmsr(MSR_K8_SYSCFG);
		if (!(msr & (1ull << 23))) {
			setup_clear_cpu_cap(X86_FEATURE_SME);
			setup_clear_cpu_cap(X86_FEATURE_SEV);
		} else {
			c->x86_phys_bits -= static_cast<u8>((acpuid(0x8000001f).ebx >> 6) & 0x3f);
			if (!(cr_rdmsr(MSR_K7_HWCR) & 1))
				setup_clear_cpu_cap(X86_FEATURE_SEV);
		}
	}

	if (c->x86 == 0x15 && c->x86_model >= 0x10 && c->x86_model <= 0x6f && !cpu_has(c, X86_FEATURE_TOPOEXT)) {
		if (cr_msr_set_bit(MSR_AMD64_CPUID_EXT, 54) > 0) {
			u64 v = cr_rdmsr(MSR_AMD64_CPUID_EXT);
			if (v & (1ull << 54)) {
				set_cpu_cap(c, X86_FEATURE_TOPOEXT);
				static bool told;
				if (!told) {
					told = true;
					pr_info("[Firmware Info]: CPU: Re-enabling disabled Topology Extensions Support.\n");
				}
			}
		}
	}

	if (cpu_has(c, X86_FEATURE_TOPOEXT))
		smp_num_siblings = static_cast<int>(((acpuid(0x8000001e).ebx >> 8) & 0xff) + 1);
}

static void bsp_init_amd(cpuinfo_x86 *c)
{
	if (c->x86 >= 0xf) {
		u64 tseg;
		if (!cr_rdmsr_safe(MSR_K8_TSEG_ADDR, &tseg))
			printk(KERN_DEBUG "tseg: %010llx\n", static_cast<unsigned long long>(tseg));
		// INTERIM (docs/interim.md): no page-attribute code yet to split
		// the direct mapping around the SMM area; it stays as mapped.
	}

	if (cpu_has(c, X86_FEATURE_CONSTANT_TSC) && (c->x86 > 0x10 || (c->x86 == 0x10 && c->x86_model >= 0x2))) {
		if (!(cr_rdmsr(MSR_K7_HWCR) & (1ull << 24)))
			pr_warn("[Firmware Bug]: TSC doesn't count with P0 frequency!\n");
	}

	if (c->x86 == 0x15) {
		u32 edx = acpuid(0x80000005).edx;
		unsigned long assoc = (edx >> 16) & 0xff;
		if (assoc) {
			unsigned long upperbit = ((edx >> 24) << 10) / assoc;
			va_align.flags = 3;
			va_align.mask = (upperbit - 1) & ~0xffful;
			va_align.bits = get_random_u32() & va_align.mask;
		}
	}

	if (cpu_has(c, X86_FEATURE_MWAITX))
		use_mwaitx_delay();

	if (boot_cpu_has(X86_FEATURE_TOPOEXT)) {
		nodes_per_socket = ((acpuid(0x8000001e).ecx >> 8) & 7) + 1;
	} else if (boot_cpu_has(X86_FEATURE_NODEID_MSR)) {
		u64 value = cr_rdmsr(MSR_FAM10H_NODE_ID);
		nodes_per_socket = static_cast<unsigned int>(((value >> 3) & 7) + 1);
	}

	if (!boot_cpu_has(X86_FEATURE_AMD_SSBD) && !boot_cpu_has(X86_FEATURE_VIRT_SSBD) && c->x86 >= 0x15 &&
	    c->x86 <= 0x17) {
		unsigned int bit;
		switch (c->x86) {
		case 0x15:
			bit = 54;
			break;
		case 0x16:
			bit = 33;
			break;
		default:
			bit = 10;
			break;
		}
		if (!cr_rdmsr_safe(MSR_AMD64_LS_CFG, &x86_amd_ls_cfg_base)) {
			setup_force_cpu_cap(X86_FEATURE_LS_CFG_SSBD);
			setup_force_cpu_cap(X86_FEATURE_SSBD);
			x86_amd_ls_cfg_ssbd_mask = 1ull << bit;
		}
	}
}

static void amd_detect_cmp(cpuinfo_x86 *c)
{
	unsigned int bits = c->x86_coreid_bits;
	c->cpu_core_id = static_cast<u16>(c->initial_apicid & ((1u << bits) - 1));
	c->phys_proc_id = static_cast<u16>(c->initial_apicid >> bits);
	per_cpu(cpu_llc_id, c->cpu_index) = c->phys_proc_id;
}

static void amd_get_topology(cpuinfo_x86 *c)
{
	int cpu = c->cpu_index;
	u8 node_id;
	if (boot_cpu_has(X86_FEATURE_TOPOEXT)) {
		cpuid_regs r = acpuid(0x8000001e);
		node_id = r.ecx & 0xff;
		if (c->x86 == 0x15)
			c->cu_id = r.ebx & 0xff;
		if (c->x86 >= 0x17) {
			c->cpu_core_id = r.ebx & 0xff;
			if (smp_num_siblings > 1)
				c->x86_max_cores = static_cast<u16>(c->x86_max_cores / smp_num_siblings);
		}
		if (!detect_extended_topology(c))
			c->x86_coreid_bits = static_cast<u8>(get_count_order(c->x86_max_cores));
		cacheinfo_amd_init_llc_id(c, cpu, node_id);
	} else if (cpu_has(c, X86_FEATURE_NODEID_MSR)) {
		u64 value = cr_rdmsr(MSR_FAM10H_NODE_ID);
		node_id = value & 7;
		per_cpu(cpu_llc_id, cpu) = node_id;
	} else {
		return;
	}
	if (nodes_per_socket > 1) {
		set_cpu_cap(c, X86_FEATURE_AMD_DCM);
		// Fewer cores than nodes would divide by zero: keep the id then.
		unsigned int cus_per_node = c->x86_max_cores / nodes_per_socket;
		if (c->x86 <= 0x16 && cus_per_node)
			c->cpu_core_id = static_cast<u16>(c->cpu_core_id % cus_per_node);
	}
}

static void srat_detect_node(cpuinfo_x86 *c)
{
	int cpu = c->cpu_index;
	int node = numa_cpu_node(cpu);
	if (node == NUMA_NO_NODE)
		node = per_cpu(cpu_llc_id, cpu);
	// No platform fix-up of CPU ids exists in this system.
	if (node < 0 || !node_online(node)) {
		int apicid = c->apicid;
		int ht_nodeid = c->initial_apicid;
		if (ht_nodeid >= 0 && ht_nodeid < static_cast<int>(MAX_LOCAL_APIC) && __apicid_to_node[ht_nodeid] != NUMA_NO_NODE)
			node = __apicid_to_node[ht_nodeid];
		if (node < 0 || !node_online(node)) {
			node = NUMA_NO_NODE;
			for (int i = apicid - 1; i >= 0 && node == NUMA_NO_NODE; i--)
				if (__apicid_to_node[i] != NUMA_NO_NODE && node_online(__apicid_to_node[i]))
					node = __apicid_to_node[i];
			for (int i = apicid + 1; i < static_cast<int>(MAX_LOCAL_APIC) && node == NUMA_NO_NODE; i++)
				if (__apicid_to_node[i] != NUMA_NO_NODE && node_online(__apicid_to_node[i]))
					node = __apicid_to_node[i];
			for (int n = 0; n < static_cast<int>(MAX_NUMNODES) && node == NUMA_NO_NODE; n++)
				if (node_online(n))
					node = n;
		}
	}
	numa_set_node(cpu, node);
}

void check_null_seg_clears_base(cpuinfo_x86 *c)
{
	if (c->extended_cpuid_level >= 0x80000021 && (acpuid(0x80000021).eax & (1u << 6)))
		return;
	if (cpu_has(c, X86_FEATURE_HYPERVISOR)) {
		set_cpu_bug(c, X86_BUG_NULL_SEG);
		return;
	}
	if (c->x86 == 0x17 || c->x86 == 0x18) {
#ifndef KORVA_HOST
		u64 tmp;
		u64 old_base = cr_rdmsr(MSR_FS_BASE);
		cr_wrmsr(MSR_FS_BASE, 1);
		asm volatile("mov %0, %%fs" ::"r"(0) : "memory");
		tmp = cr_rdmsr(MSR_FS_BASE);
		cr_wrmsr(MSR_FS_BASE, old_base);
		if (!tmp)
			return;
#endif
	}
	set_cpu_bug(c, X86_BUG_NULL_SEG);
}

static void init_amd_k8(cpuinfo_x86 *c)
{
	u32 level = acpuid(1).eax;
	if ((level >= 0x0f48 && level < 0x0f50) || level >= 0x0f58)
		set_cpu_cap(c, X86_FEATURE_REP_GOOD);
	if (c->x86_model < 0x14 && cpu_has(c, X86_FEATURE_LAHF_LM)) {
		clear_cpu_cap(c, X86_FEATURE_LAHF_LM);
		u64 value;
		if (!rdmsrl_amd_safe(MSR_K8_REG, &value)) {
			value &= ~(1ull << 32);
			wrmsrl_amd_safe(MSR_K8_REG, value);
		}
	}
	if (!c->x86_model_id[0])
		strcpy(c->x86_model_id, "Hammer");
	cr_msr_set_bit(MSR_K7_HWCR, 6);
	set_cpu_bug(c, X86_BUG_SWAPGS_FENCE);
}

// INTERIM (docs/interim.md): the family-0x10 memory-mapped configuration
// check belongs to the PCI code, which has none yet.
static void init_amd_gh(cpuinfo_x86 *c)
{
	cr_msr_set_bit(MSR_F10H_MC4_MASK, 10);
	cr_msr_clear_bit(MSR_F10H_BU_CFG2, 24);
	if (cpu_has_amd_erratum(c, amd_erratum_383))
		set_cpu_bug(c, X86_BUG_TLB_MMATCH);
}

static void init_amd_bd(cpuinfo_x86 *c)
{
	if (c->x86_model >= 0x02 && c->x86_model < 0x20) {
		u64 value;
		if (!cr_rdmsr_safe(MSR_F15H_IC_CFG, &value) && !(value & 0x1e)) {
			value |= 0x1e;
			cr_wrmsr_safe(MSR_F15H_IC_CFG, value);
		}
	}
}

static void init_amd(cpuinfo_x86 *c)
{
	early_init_amd(c);
	clear_cpu_cap(c, 0 * 32 + 31);
	if (c->x86 >= 0x10)
		set_cpu_cap(c, X86_FEATURE_REP_GOOD);
	c->apicid = hardware_apic_id(c);
	if (c->x86 < 6)
		clear_cpu_cap(c, X86_FEATURE_MCE);

	switch (c->x86) {
	case 0xf:
		init_amd_k8(c);
		break;
	case 0x10:
		init_amd_gh(c);
		break;
	case 0x12:
		cr_msr_set_bit(MSR_F10H_DECFG, 31);
		break;
	case 0x15:
		init_amd_bd(c);
		break;
	case 0x17:
		set_cpu_cap(c, X86_FEATURE_ZEN);
		if (!cpu_has(c, X86_FEATURE_HYPERVISOR) && !cpu_has(c, X86_FEATURE_CPB))
			set_cpu_cap(c, X86_FEATURE_CPB);
		break;
	default:
		break;
	}

	if (c->x86 >= 6 && !cpu_has(c, X86_FEATURE_XSAVEERPTR))
		set_cpu_bug(c, X86_BUG_FXSAVE_LEAK);

	cpu_detect_cache_sizes(c);
	amd_detect_cmp(c);
	amd_get_topology(c);
	srat_detect_node(c);
	init_amd_cacheinfo(c);

	// LFENCE becomes serialising when DE_CFG bit 1 sticks.
	cr_msr_set_bit(MSR_F10H_DECFG, 1);
	u64 val;
	if (!cr_rdmsr_safe(MSR_F10H_DECFG, &val) && (val & 2))
		set_cpu_cap(c, X86_FEATURE_LFENCE_RDTSC);
	else
		set_cpu_cap(c, X86_FEATURE_MFENCE_RDTSC);

	if (c->x86 > 0x11)
		set_cpu_cap(c, X86_FEATURE_ARAT);
	if (!cpu_has(c, X86_FEATURE_3DNOWPREFETCH))
		set_cpu_cap(c, X86_FEATURE_3DNOWPREFETCH);
	if (!cpu_has(c, X86_FEATURE_XENPV))
		set_cpu_bug(c, X86_BUG_SYSRET_SS_ATTRS);
	if (cpu_has(c, X86_FEATURE_IRPERF) && !cpu_has_amd_erratum(c, amd_erratum_1054))
		cr_msr_set_bit(MSR_K7_HWCR, 30);

	check_null_seg_clears_base(c);
}

static void cpu_detect_tlb_amd(cpuinfo_x86 *c)
{
	if (c->x86 < 0xf || c->extended_cpuid_level < 0x80000006)
		return;
	cpuid_regs r6 = acpuid(0x80000006);
	tlb_lld_4k[ENTRIES] = (r6.ebx >> 16) & 0xfff;
	tlb_lli_4k[ENTRIES] = r6.ebx & 0xfff;
	u32 eax = r6.eax, mask = 0xfff;
	if (c->x86 == 0xf) {
		eax = acpuid(0x80000005).eax;
		mask = 0xff;
	}
	tlb_lld_2m[ENTRIES] = (eax >> 16) & mask;
	if (!tlb_lld_2m[ENTRIES])
		tlb_lld_2m[ENTRIES] = (acpuid(0x80000005).eax >> 16) & 0xff;
	tlb_lld_4m[ENTRIES] = tlb_lld_2m[ENTRIES] >> 1;
	tlb_lli_2m[ENTRIES] = eax & mask;
	if (!tlb_lli_2m[ENTRIES]) {
		if (c->x86 == 0x15 && c->x86_model <= 0x1f)
			tlb_lli_2m[ENTRIES] = 1024;
		else
			tlb_lli_2m[ENTRIES] = acpuid(0x80000005).eax & 0xff;
	}
	tlb_lli_4m[ENTRIES] = tlb_lli_2m[ENTRIES] >> 1;
}

const cpu_dev amd_cpu_dev = {
	"AMD",	   {"AuthenticAMD", nullptr}, early_init_amd, bsp_init_amd, init_amd, nullptr, cpu_detect_tlb_amd,
	nullptr, X86_VENDOR_AMD,
};

static int __init rdrand_cmdline(char *str)
{
	if (!str)
		return -EINVAL;
	if (!strcmp(str, "force"))
		return 0;
	return -EINVAL;
}
early_param("rdrand", rdrand_cmdline);
