// Per-task speculation requests and the vulnerability reports, over chosen
// boot-time modes.
#include "fake_cpu.h"
#include <asm/bugs_runtime.h>
#include <korva/ktest.h>
#include <korva/sched.h>
#include <korva/string.h>

namespace {

struct modes_guard {
	fake_cpu_guard cpu{X86_VENDOR_VAZAR};
	enum ssb_mitigation ssb = ssb_mode;
	enum spectre_v2_mitigation v2 = spectre_v2_enabled;
	enum spectre_v2_user_mitigation ibpb = spectre_v2_user_ibpb, stibp = spectre_v2_user_stibp;
	bool bad = spectre_v2_bad_module;
	bool cond_ibpb = static_key_enabled(&switch_mm_cond_ibpb);

	modes_guard(enum ssb_mitigation s, enum spectre_v2_user_mitigation i, enum spectre_v2_user_mitigation st)
	{
		ssb_mode = s;
		spectre_v2_user_ibpb = i;
		spectre_v2_user_stibp = st;
		cpu.has(X86_BUG_SPEC_STORE_BYPASS);
		cpu.has(X86_BUG_SPECTRE_V2);
	}
	~modes_guard()
	{
		ssb_mode = ssb;
		spectre_v2_enabled = v2;
		spectre_v2_user_ibpb = ibpb;
		spectre_v2_user_stibp = stibp;
		spectre_v2_bad_module = bad;
#ifdef KORVA_HOST
		atomic_set(&switch_mm_cond_ibpb.key.enabled, cond_ibpb);
#else
		if (!cond_ibpb && static_key_enabled(&switch_mm_cond_ibpb))
			static_branch_disable(&switch_mm_cond_ibpb);
#endif
	}
};

task_struct task;

void fresh_task()
{
	task.atomic_flags = 0;
	task.thread_info.flags = 0;
}

} // namespace

KTEST(bugs_runtime, store_bypass_requests)
{
	{
		modes_guard g(SPEC_STORE_BYPASS_PRCTL, SPECTRE_V2_USER_NONE, SPECTRE_V2_USER_NONE);
		fresh_task();
		KEXPECT_EQ(arch_prctl_spec_ctrl_get(&task, PR_SPEC_STORE_BYPASS), PR_SPEC_PRCTL | PR_SPEC_ENABLE);
		KEXPECT_EQ(arch_prctl_spec_ctrl_set(&task, PR_SPEC_STORE_BYPASS, PR_SPEC_DISABLE), 0);
		KEXPECT_EQ(arch_prctl_spec_ctrl_get(&task, PR_SPEC_STORE_BYPASS), PR_SPEC_PRCTL | PR_SPEC_DISABLE);
		KEXPECT_TRUE(task.thread_info.flags & (1ul << TIF_SPEC_UPDATE));
		// A forced disable cannot be undone.
		KEXPECT_EQ(arch_prctl_spec_ctrl_set(&task, PR_SPEC_STORE_BYPASS, PR_SPEC_FORCE_DISABLE), 0);
		KEXPECT_EQ(arch_prctl_spec_ctrl_set(&task, PR_SPEC_STORE_BYPASS, PR_SPEC_ENABLE), -EPERM);
		KEXPECT_EQ(arch_prctl_spec_ctrl_get(&task, PR_SPEC_STORE_BYPASS), PR_SPEC_PRCTL | PR_SPEC_FORCE_DISABLE);
		KEXPECT_EQ(arch_prctl_spec_ctrl_set(&task, PR_SPEC_STORE_BYPASS, 3), -ERANGE);
		KEXPECT_EQ(arch_prctl_spec_ctrl_get(&task, 7), -ENODEV);
		KEXPECT_EQ(arch_prctl_spec_ctrl_set(&task, 7, PR_SPEC_ENABLE), -ENODEV);
	}
	{
		modes_guard g(SPEC_STORE_BYPASS_DISABLE, SPECTRE_V2_USER_NONE, SPECTRE_V2_USER_NONE);
		fresh_task();
		KEXPECT_EQ(arch_prctl_spec_ctrl_get(&task, PR_SPEC_STORE_BYPASS), PR_SPEC_DISABLE);
		KEXPECT_EQ(arch_prctl_spec_ctrl_set(&task, PR_SPEC_STORE_BYPASS, PR_SPEC_ENABLE), -ENXIO);
	}
	{
		modes_guard g(SPEC_STORE_BYPASS_SECCOMP, SPECTRE_V2_USER_NONE, SPECTRE_V2_USER_NONE);
		fresh_task();
		arch_seccomp_spec_mitigate(&task);
		KEXPECT_EQ(arch_prctl_spec_ctrl_get(&task, PR_SPEC_STORE_BYPASS), PR_SPEC_PRCTL | PR_SPEC_FORCE_DISABLE);
	}
}

KTEST(bugs_runtime, requests_reach_the_register_at_switch)
{
	modes_guard g(SPEC_STORE_BYPASS_PRCTL, SPECTRE_V2_USER_NONE, SPECTRE_V2_USER_NONE);
	g.cpu.has(X86_FEATURE_SPEC_CTRL_SSBD);
	g.cpu.file.set(MSR_IA32_SPEC_CTRL, 0);
	u64 saved_base = x86_spec_ctrl_base;
	x86_spec_ctrl_base = 0;
	static task_struct other;
	other.atomic_flags = 0;
	other.thread_info.flags = 0;
	fresh_task();
	// Asked for on a task that is not running: only marked.
	KEXPECT_EQ(arch_prctl_spec_ctrl_set(&task, PR_SPEC_STORE_BYPASS, PR_SPEC_DISABLE), 0);
	KEXPECT_EQ(g.cpu.file.writes, 0u);
	// Switching to it turns the request into its flag and the register bit.
	switch_to_speculation_ctrl(&other, &task);
	KEXPECT_FALSE(task.thread_info.flags & (1ul << TIF_SPEC_UPDATE));
	KEXPECT_TRUE(task.thread_info.flags & (1ul << TIF_SSB_DISABLE));
	KEXPECT_EQ(g.cpu.file.get(MSR_IA32_SPEC_CTRL), SPEC_CTRL_SSBD);
	// Between two tasks with the same flags nothing is written.
	unsigned int writes = g.cpu.file.writes;
	switch_to_speculation_ctrl(&task, &task);
	KEXPECT_EQ(g.cpu.file.writes, writes);
	// Back to a task without the request: the bit goes.
	switch_to_speculation_ctrl(&task, &other);
	KEXPECT_EQ(g.cpu.file.get(MSR_IA32_SPEC_CTRL), 0u);
	x86_spec_ctrl_base = saved_base;
}

KTEST(bugs_runtime, indirect_branch_requests)
{
	{
		modes_guard g(SPEC_STORE_BYPASS_NONE, SPECTRE_V2_USER_NONE, SPECTRE_V2_USER_NONE);
		fresh_task();
		KEXPECT_EQ(arch_prctl_spec_ctrl_get(&task, PR_SPEC_INDIRECT_BRANCH), PR_SPEC_ENABLE);
		KEXPECT_EQ(arch_prctl_spec_ctrl_set(&task, PR_SPEC_INDIRECT_BRANCH, PR_SPEC_DISABLE), -EPERM);
		KEXPECT_EQ(arch_prctl_spec_ctrl_set(&task, PR_SPEC_INDIRECT_BRANCH, PR_SPEC_ENABLE), 0);
	}
	{
		// Strict STIBP with a user-controlled IBPB: the task still decides.
		modes_guard g(SPEC_STORE_BYPASS_NONE, SPECTRE_V2_USER_SECCOMP, SPECTRE_V2_USER_STRICT_PREFERRED);
		fresh_task();
		KEXPECT_EQ(arch_prctl_spec_ctrl_get(&task, PR_SPEC_INDIRECT_BRANCH), PR_SPEC_PRCTL | PR_SPEC_ENABLE);
		KEXPECT_EQ(arch_prctl_spec_ctrl_set(&task, PR_SPEC_INDIRECT_BRANCH, PR_SPEC_FORCE_DISABLE), 0);
		KEXPECT_EQ(arch_prctl_spec_ctrl_get(&task, PR_SPEC_INDIRECT_BRANCH), PR_SPEC_PRCTL | PR_SPEC_FORCE_DISABLE);
		KEXPECT_EQ(arch_prctl_spec_ctrl_set(&task, PR_SPEC_INDIRECT_BRANCH, PR_SPEC_ENABLE), -EPERM);
	}
	{
		modes_guard g(SPEC_STORE_BYPASS_NONE, SPECTRE_V2_USER_STRICT, SPECTRE_V2_USER_STRICT);
		fresh_task();
		KEXPECT_EQ(arch_prctl_spec_ctrl_get(&task, PR_SPEC_INDIRECT_BRANCH), PR_SPEC_DISABLE);
		KEXPECT_EQ(arch_prctl_spec_ctrl_set(&task, PR_SPEC_INDIRECT_BRANCH, PR_SPEC_DISABLE), 0);
		KEXPECT_EQ(arch_prctl_spec_ctrl_set(&task, PR_SPEC_INDIRECT_BRANCH, PR_SPEC_ENABLE), -EPERM);
		KEXPECT_EQ(task.atomic_flags, 0u);
	}
}

KTEST(bugs_runtime, vulnerability_reports)
{
	char buf[256];
	{
		fake_cpu_guard cpu(X86_VENDOR_VAZAR);
		static const unsigned bugs[] = {X86_BUG_CPU_MELTDOWN, X86_BUG_SPECTRE_V1, X86_BUG_SPECTRE_V2,
						X86_BUG_SPEC_STORE_BYPASS, X86_BUG_L1TF, X86_BUG_MDS,
						X86_BUG_TAA, X86_BUG_ITLB_MULTIHIT, X86_BUG_SRBDS};
		for (unsigned b : bugs) {
			cpu_show_common(buf, b);
			KEXPECT_STREQ(buf, "Not affected\n");
		}
	}
	modes_guard g(SPEC_STORE_BYPASS_SECCOMP, SPECTRE_V2_USER_SECCOMP, SPECTRE_V2_USER_NONE);
	g.cpu.has(X86_FEATURE_IBPB);
	g.cpu.has(X86_FEATURE_RSB_CTXSW);
#ifdef KORVA_HOST
	atomic_set(&switch_mm_cond_ibpb.key.enabled, 1);
#else
	static_branch_enable(&switch_mm_cond_ibpb);
#endif
	spectre_v2_enabled = SPECTRE_V2_IBRS_ENHANCED;
	cpu_show_common(buf, X86_BUG_SPECTRE_V2);
	KEXPECT_STREQ(buf, "Mitigation: Enhanced IBRS, IBPB: conditional, RSB filling\n");
	spectre_v2_enabled = SPECTRE_V2_RETPOLINE_GENERIC;
	cpu_show_common(buf, X86_BUG_SPECTRE_V2);
	KEXPECT_STREQ(buf, "Mitigation: Full generic retpoline, IBPB: conditional, STIBP: disabled, RSB filling\n");
	// A module without retpolines weakens it, and says so.
	KEXPECT_TRUE(retpoline_module_ok(true));
	KEXPECT_FALSE(retpoline_module_ok(false));
	cpu_show_common(buf, X86_BUG_SPECTRE_V2);
	KEXPECT_STREQ(buf, "Mitigation: Full generic retpoline, IBPB: conditional, STIBP: disabled, RSB filling - "
			   "vulnerable module loaded\n");
	cpu_show_common(buf, X86_BUG_SPEC_STORE_BYPASS);
	KEXPECT_STREQ(buf, "Mitigation: Speculative Store Bypass disabled via prctl and seccomp\n");
	g.cpu.has(X86_BUG_ITLB_MULTIHIT);
	cpu_show_common(buf, X86_BUG_ITLB_MULTIHIT);
	KEXPECT_STREQ(buf, "Processor vulnerable\n");
	g.cpu.has(X86_BUG_CPU_MELTDOWN);
	cpu_show_common(buf, X86_BUG_CPU_MELTDOWN);
	KEXPECT_STREQ(buf, "Vulnerable\n");
}
