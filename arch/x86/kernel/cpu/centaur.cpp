// Centaur processors: the crypto and random-number units are switched on
// and their extended feature word read.
#include "cpu.h"
#include <asm/cpu_regs.h>
#include <korva/printk.h>

constexpr u32 MSR_VIA_FCR = 0x1107;
constexpr u32 MSR_VIA_RNG = 0x110b;
constexpr u32 ACE_PRESENT = 1u << 6, ACE_ENABLED = 1u << 7, ACE_FCR = 1u << 28;
constexpr u32 RNG_PRESENT = 1u << 2, RNG_ENABLED = 1u << 3, RNG_ENABLE = 1u << 6;

void centaur_vmx_probe(cpuinfo_x86 *c);

static cpuid_regs ccpuid(u32 leaf, u32 sub = 0) { return x86_cpuid_hook(leaf, sub); }

static void init_c3(cpuinfo_x86 *c)
{
	if (ccpuid(0xc0000000).eax >= 0xc0000001) {
		u32 tmp = ccpuid(0xc0000001).edx;
		if ((tmp & (ACE_PRESENT | ACE_ENABLED)) == ACE_PRESENT) {
			cr_wrmsr(MSR_VIA_FCR, cr_rdmsr(MSR_VIA_FCR) | ACE_FCR);
			pr_info("CPU: Enabled ACE h/w crypto\n");
		}
		if ((tmp & (RNG_PRESENT | RNG_ENABLED)) == RNG_PRESENT) {
			cr_wrmsr(MSR_VIA_RNG, cr_rdmsr(MSR_VIA_RNG) | RNG_ENABLE);
			pr_info("CPU: Enabled h/w RNG\n");
		}
		c->x86_capability[CPUID_C000_0001_EDX] = ccpuid(0xc0000001).edx;
	}
	if (c->x86_model >= 0xf) {
		c->x86_cache_alignment = c->x86_clflush_size * 2;
		set_cpu_cap(c, X86_FEATURE_REP_GOOD);
	}
	cpu_detect_cache_sizes(c);
}

static void early_init_centaur(cpuinfo_x86 *c)
{
	if (c->x86 == 6 && c->x86_model >= 0xf)
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
	set_cpu_cap(c, X86_FEATURE_SYSENTER32);
	if (c->x86_power & (1 << 8)) {
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
		set_cpu_cap(c, X86_FEATURE_NONSTOP_TSC);
	}
}

static void init_centaur(cpuinfo_x86 *c)
{
	early_init_centaur(c);
	init_vazar_cacheinfo(c);
	detect_num_cpu_cores(c);
	if (c->cpuid_level > 9) {
		u32 eax = ccpuid(10).eax;
		if ((eax & 0xff) && (((eax >> 8) & 0xff) > 1))
			set_cpu_cap(c, X86_FEATURE_ARCH_PERFMON);
	}
	if (c->x86 == 6)
		init_c3(c);
	set_cpu_cap(c, X86_FEATURE_LFENCE_RDTSC);
	if (cpu_has(c, X86_FEATURE_VMX))
		centaur_vmx_probe(c);
}

const cpu_dev centaur_cpu_dev = {
	"Centaur", {"CentaurHauls", nullptr}, early_init_centaur, nullptr, init_centaur, nullptr, nullptr, nullptr,
	X86_VENDOR_CENTAUR,
};
