// FS and GS bases through arch_prctl: the last page below the end of the
// user address space is refused, the address just below it accepted, and
// the live registers follow; unknown options are refused.
#include <asm/processor.h>
#include <korva/errno.h>
#include <korva/ktest.h>
#include <korva/sched.h>

long do_arch_prctl_64(task_struct *task, int option, unsigned long arg2);
long do_arch_prctl_common(task_struct *task, int option, unsigned long cpuid_enabled);

KTEST(arch_prctl, fs_gs_bases)
{
	constexpr u32 MSR_FS_BASE = 0xc0000100, MSR_KERNEL_GS_BASE = 0xc0000102;
	u64 fs = rdmsr(MSR_FS_BASE), kgs = rdmsr(MSR_KERNEL_GS_BASE);
	unsigned long saved_fs = current->thread.fsbase, saved_gs = current->thread.gsbase;
	struct {
		int option;
		unsigned long base;
		long result;
		u32 msr;
	} cases[] = {
		{0x1002, 0x7ffffffff000ul, -EPERM, 0},
		{0x1001, 0x7ffffffff000ul, -EPERM, 0},
		{0x1002, 0xffff888000000000ul, -EPERM, 0},
		{0x1002, 0x7fffffffeffful, 0, MSR_FS_BASE},
		{0x1001, 0x7fffffffeffful, 0, MSR_KERNEL_GS_BASE},
		{0x1002, 0x1000, 0, MSR_FS_BASE},
		{0x1001, 0, 0, MSR_KERNEL_GS_BASE},
	};
	for (auto &c : cases) {
		KEXPECT_EQ(do_arch_prctl_64(current, c.option, c.base), c.result);
		if (c.msr)
			KEXPECT_EQ(rdmsr(c.msr), c.base);
	}
	KEXPECT_EQ(current->thread.fsbase, 0x1000ul);
	KEXPECT_EQ(current->thread.fsindex, 0);
	// Another task's saved base changes without touching the registers.
	static task_struct other;
	other.thread.gsbase = 0;
	u64 before = rdmsr(MSR_KERNEL_GS_BASE);
	KEXPECT_EQ(do_arch_prctl_64(&other, 0x1001, 0x5000), 0);
	KEXPECT_EQ(other.thread.gsbase, 0x5000ul);
	KEXPECT_EQ(rdmsr(MSR_KERNEL_GS_BASE), before);

	KEXPECT_EQ(do_arch_prctl_64(current, 0x1005, 0), -EINVAL);
	KEXPECT_EQ(do_arch_prctl_common(current, 0x1013, 0), -EINVAL);
	KEXPECT_EQ(do_arch_prctl_common(current, 0x1011, 0), 1);

	wrmsr(MSR_FS_BASE, fs);
	wrmsr(MSR_KERNEL_GS_BASE, kgs);
	current->thread.fsbase = saved_fs;
	current->thread.gsbase = saved_gs;
}
