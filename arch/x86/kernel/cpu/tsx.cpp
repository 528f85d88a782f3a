// Transactional-memory control: the processors that can switch TSX off do
// so when it exposes them to the asynchronous-abort weakness.
#include <asm/cmdline.h>
#include <asm/cpufeature.h>
#include <asm/bugs_runtime.h>
#include <korva/printk.h>
#include <korva/string.h>
#include <asm/cpu_regs.h>

#undef pr_fmt
#define pr_fmt(fmt) "tsx: " fmt

enum tsx_ctrl_states tsx_ctrl_state = TSX_CTRL_NOT_SUPPORTED;

void tsx_disable(void)
{
	u64 tsx = cr_rdmsr(MSR_IA32_TSX_CTRL);
	// RTM aborts at once; CPUID stops reporting RTM and HLE.
	tsx |= TSX_CTRL_RTM_DISABLE | TSX_CTRL_CPUID_CLEAR;
	cr_wrmsr(MSR_IA32_TSX_CTRL, tsx);
}

void tsx_enable(void)
{
	u64 tsx = cr_rdmsr(MSR_IA32_TSX_CTRL);
	tsx &= ~(TSX_CTRL_RTM_DISABLE | TSX_CTRL_CPUID_CLEAR);
	cr_wrmsr(MSR_IA32_TSX_CTRL, tsx);
}

static enum tsx_ctrl_states x86_get_tsx_auto_mode(void)
{
	return boot_cpu_has_bug(X86_BUG_TAA) ? TSX_CTRL_DISABLE : TSX_CTRL_ENABLE;
}

void tsx_init(void)
{
	if (!(x86_read_arch_cap_msr() & ARCH_CAP_TSX_CTRL_MSR))
		return;
	char arg[5];
	int ret = spec_cmdline ? cmdline_find_option(spec_cmdline, "tsx", arg, sizeof(arg)) : -1;
	if (ret < 0) {
		tsx_ctrl_state = x86_get_tsx_auto_mode();
	} else if (!strcmp(arg, "on")) {
		tsx_ctrl_state = TSX_CTRL_ENABLE;
	} else if (!strcmp(arg, "off")) {
		tsx_ctrl_state = TSX_CTRL_DISABLE;
	} else if (!strcmp(arg, "auto")) {
		tsx_ctrl_state = x86_get_tsx_auto_mode();
	} else {
		tsx_ctrl_state = TSX_CTRL_DISABLE;
		pr_err("invalid option, defaulting to off\n");
	}

	if (tsx_ctrl_state == TSX_CTRL_DISABLE) {
		tsx_disable();
		// Gone from the boot processor's words and, through the cleared
		// mask, from every processor identified later.
		setup_clear_cpu_cap(X86_FEATURE_RTM);
		setup_clear_cpu_cap(X86_FEATURE_HLE);
	} else if (tsx_ctrl_state == TSX_CTRL_ENABLE) {
		tsx_enable();
		setup_force_cpu_cap(X86_FEATURE_RTM);
		setup_force_cpu_cap(X86_FEATURE_HLE);
	}
}
