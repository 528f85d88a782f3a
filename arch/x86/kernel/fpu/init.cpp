// Boot-time FPU set-up: the command-line switches, per-processor enabling,
// and the probing and sizing of the extended state.
#include <asm/cpufeature.h>
#include <asm/fpu/internal.h>
#include <asm/fpu/xstate.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <korva/init.h>
#include <korva/percpu.h>
#include <korva/kstrtox.h>
#include <korva/printk.h>
#include <korva/string.h>

extern unsigned long cpu_tlbstate_cr4;
DECLARE_PER_CPU(unsigned long, cpu_cr4_shadow);

u32 mxcsr_feature_mask = 0xffffffffu;

namespace {
constexpr unsigned long X86_CR0_EM = 1ul << 2;
constexpr unsigned long X86_CR0_TS = 1ul << 3;
constexpr unsigned long X86_CR4_OSFXSR = 1ul << 9;
constexpr unsigned long X86_CR4_OSXMMEXCPT = 1ul << 10;
constexpr unsigned long X86_CR4_OSXSAVE = 1ul << 18;
constexpr unsigned CLEARCPUID_BUF = 128;

unsigned long read_cr0()
{
	unsigned long v;
	asm volatile("mov %%cr0, %0" : "=r"(v));
	return v;
}

void cr4_update(unsigned long set, unsigned long clear)
{
	unsigned long flags;
	asm volatile("pushfq; popq %0; cli" : "=r"(flags)::"memory");
	unsigned long cr4 = __read_cr4();
	unsigned long n = (cr4 | set) & ~clear;
	if (n != cr4)
		asm volatile("mov %0, %%cr4" ::"r"(n) : "memory");
	cpu_tlbstate_cr4 = n;
	this_cpu_write(cpu_cr4_shadow, n);
	if (flags & (1ul << 9))
		asm volatile("sti" ::: "memory");
}

void xsetbv(u32 index, u64 value)
{
	asm volatile("xsetbv" ::"c"(index), "a"(static_cast<u32>(value)),
		     "d"(static_cast<u32>(value >> 32))
		     : "memory");
}

// Word lookup on the boot command line, before the option passes run: the
// FPU must be set up before anything could use it.
const char *find_option(const char *name, bool want_value)
{
	size_t n = strlen(name);
	for (const char *p = boot_command_line; *p;) {
		while (*p == ' ')
			p++;
		const char *w = p;
		while (*p && *p != ' ')
			p++;
		if (static_cast<size_t>(p - w) >= n && !memcmp(w, name, n)) {
			if (!want_value && static_cast<size_t>(p - w) == n)
				return w;
			if (want_value && w[n] == '=')
				return w + n + 1;
		}
	}
	return nullptr;
}

void clearcpuid_option(const char *val)
{
	char buf[CLEARCPUID_BUF];
	size_t i = 0;
	while (val[i] && val[i] != ' ' && i < sizeof(buf) - 1) {
		buf[i] = val[i];
		i++;
	}
	buf[i] = 0;
	// A list that fills the buffer loses its last (cut) number.
	if (i == sizeof(buf) - 1) {
		char *comma = strrchr(buf, ',');
		if (comma)
			*comma = 0;
		else
			buf[0] = 0;
	}
	pr_info("Clearing CPUID bits:");
	char *arg = buf;
	int bit, res;
	do {
		res = get_option(&arg, &bit);
		if (res == 0 || res == 3)
			break;
		if (bit >= 0 && bit < static_cast<int>(NCAPINTS * 32)) {
			const char *name = x86_cap_flags[bit];
			if (name)
				pr_cont(" %s", name);
			else
				pr_cont(" %d:%d", bit >> 5, bit & 31);
			setup_clear_cpu_cap(bit);
		}
	} while (res == 2);
	pr_cont("\n");
}

void fpu__init_parse_early_param()
{
	if (find_option("no387", false))
		setup_clear_cpu_cap(X86_FEATURE_FPU);
	if (find_option("nofxsr", false)) {
		setup_clear_cpu_cap(X86_FEATURE_FXSR);
		setup_clear_cpu_cap(X86_FEATURE_FXSR_OPT);
		setup_clear_cpu_cap(X86_FEATURE_SSE);
	}
	if (find_option("noxsave", false))
		fpu__xstate_clear_all_cpu_caps();
	if (find_option("noxsaveopt", false))
		setup_clear_cpu_cap(X86_FEATURE_XSAVEOPT);
	if (find_option("noxsaves", false))
		setup_clear_cpu_cap(X86_FEATURE_XSAVES);
	if (const char *v = find_option("clearcpuid", true))
		clearcpuid_option(v);
}

// The processor capability each component needs, by component number.
constexpr unsigned xsave_cpuid_features[XFEATURE_MAX] = {
	X86_FEATURE_FPU,     X86_FEATURE_SSE,	  X86_FEATURE_AVX,	  X86_FEATURE_MPX,	    X86_FEATURE_MPX,
	X86_FEATURE_AVX512F, X86_FEATURE_AVX512F, X86_FEATURE_AVX512F, X86_FEATURE_VAZAR_PT, X86_FEATURE_PKU,
};

// Components whose processor capability is present, as a component mask.
u64 xstate_cap_mask()
{
	u64 m = 0;
	for (unsigned comp = 0; comp < XFEATURE_MAX; comp++)
		if (boot_cpu_has(xsave_cpuid_features[comp]))
			m |= 1ull << comp;
	return m;
}

void fpu__init_disable_system_xstate()
{
	xstate_layout_disable();
	cr4_update(0, X86_CR4_OSXSAVE);
	setup_clear_cpu_cap(X86_FEATURE_XSAVE);
}

void fpu__init_system_xstate()
{
	if (!boot_cpu_has(X86_FEATURE_XSAVE)) {
		pr_info("x86/fpu: x87 FPU will use %s\n", boot_cpu_has(X86_FEATURE_FXSR) ? "FXSAVE" : "FSAVE");
		return;
	}
	if (cpuid(0).eax < XSTATE_CPUID)
		return;
	cpuid_regs l0 = cpuid_count(XSTATE_CPUID, 0);
	u64 cpuid_mask = l0.eax | (static_cast<u64>(l0.edx) << 32);
	if ((cpuid_mask & XFEATURE_MASK_FPSSE) != XFEATURE_MASK_FPSSE) {
		pr_err("x86/fpu: FP/SSE not present amongst the CPU's xstate features: 0x%llx.\n",
		       static_cast<unsigned long long>(cpuid_mask));
		fpu__init_disable_system_xstate();
		return;
	}
	xfeatures_mask = xstate_select_features(cpuid_mask, xstate_cap_mask());
	fpu__init_cpu_xstate();

	// The sizes CPUID reports follow what XCR0 now enables.
	cpuid_regs leaves[XSTATE_CPUID_LEAVES];
	for (unsigned i = 0; i < XSTATE_CPUID_LEAVES; i++)
		leaves[i] = cpuid_count(XSTATE_CPUID, i);
	if (!xstate_layout_init(leaves, xfeatures_mask, boot_cpu_has(X86_FEATURE_XSAVES))) {
		fpu__init_disable_system_xstate();
		return;
	}

	// Let the processor write the initial values of every component: some
	// are not all zeros.
	fpstate_init(&init_fpstate);
	init_fpstate.xsave.header.xfeatures = 0;
	copy_kernel_to_fpregs(&init_fpstate);
	static fpu copy_back __initdata;
	copy_fpregs_to_fpstate(&copy_back);
	memcpy(&init_fpstate, &copy_back.state, fpu_kernel_xstate_size);
}
} // namespace

void fpu__xstate_clear_all_cpu_caps(void) { setup_clear_cpu_cap(X86_FEATURE_XSAVE); }

void fpu__init_cpu_xstate(void)
{
	if (!boot_cpu_has(X86_FEATURE_XSAVE) || !xfeatures_mask)
		return;
	if (xfeatures_mask & XFEATURE_MASK_SUPERVISOR) {
		static bool warned;
		if (!warned) {
			warned = true;
			pr_warn("x86/fpu: XSAVES supervisor states are not yet implemented.\n");
		}
		xfeatures_mask &= ~XFEATURE_MASK_SUPERVISOR;
	}
	cr4_update(X86_CR4_OSXSAVE, 0);
	xsetbv(0, xfeatures_mask);
}

void fpu__resume_cpu(void)
{
	if (boot_cpu_has(X86_FEATURE_XSAVE))
		xsetbv(0, xfeatures_mask);
}

void fpu__init_cpu(void)
{
	cr4_update(X86_CR4_OSFXSR | X86_CR4_OSXMMEXCPT, 0);
	unsigned long cr0 = read_cr0() & ~(X86_CR0_EM | X86_CR0_TS);
	asm volatile("mov %0, %%cr0; fninit" ::"r"(cr0) : "memory");
	fpu__init_cpu_xstate();
}

void __init fpu__init_system(void)
{
	// Identification can run again over synthetic CPUID tables (the
	// identification tests do); the FPU is set up once, for the real one.
	static bool done;
	if (done)
		return;
	done = true;
	fpu__init_parse_early_param();
	if (!boot_cpu_has(X86_FEATURE_FPU)) {
		pr_emerg("x86/fpu: Giving up, no FPU found and no math emulation present\n");
		for (;;)
			asm volatile("hlt");
	}
	fpu__init_cpu();

	fpu_kernel_xstate_size = FXSAVE_SIZE;
	fpu_user_xstate_size = FXSAVE_SIZE;
	fpstate_init(&init_fpstate);
	fxregs_state scratch __aligned(16) = {};
	asm volatile("fxsaveq %0" : "=m"(scratch));
	u32 mask = scratch.mxcsr_mask ? scratch.mxcsr_mask : 0x0000ffbf;
	mxcsr_feature_mask &= mask;

	fpu__init_system_xstate();
}
