// Speculation controls after boot: SMT changes, per-task requests, the
// guest switch of the virtualisation module and the vulnerability reports.
#include <asm/cpufeature.h>
#include <asm/bugs_runtime.h>
#include <asm/hypervisor.h>
#include <asm/thread_info.h>
#include <korva/cpu_smt.h>
#include <korva/errno.h>
#include <korva/mutex.h>
#include <korva/printk.h>
#include <korva/sched.h>
#include <korva/smp_call.h>
#include <korva/sprintf.h>
#include <asm/cpu_regs.h>

#undef pr_fmt
#define pr_fmt(fmt) "Spectre V2 : " fmt

#define MDS_DOC "https://korva.dev/doc/hw-vuln/mds.html"
#define TAA_DOC "https://korva.dev/doc/hw-vuln/tsx_async_abort.html"

static DEFINE_MUTEX(spec_ctrl_mutex);
bool spectre_v2_bad_module;

static void key_set(static_key_false *k, bool on)
{
#ifdef KORVA_HOST
	atomic_set(&k->key.enabled, on ? 1 : 0);
#else
	if (on)
		static_branch_enable(k);
	else
		static_branch_disable(k);
#endif
}

void update_stibp_msr(void *) { cr_wrmsr(MSR_IA32_SPEC_CTRL, x86_spec_ctrl_base); }

static void update_stibp_all(void) { on_each_cpu(update_stibp_msr, nullptr, 1); }

static void update_stibp_strict(void)
{
	u64 mask = x86_spec_ctrl_base & ~SPEC_CTRL_STIBP;
	if (sched_smt_active())
		mask |= SPEC_CTRL_STIBP;
	if (mask == x86_spec_ctrl_base)
		return;
	pr_info("Update user space SMT mitigation: STIBP %s\n", mask & SPEC_CTRL_STIBP ? "always-on" : "off");
	x86_spec_ctrl_base = mask;
	update_stibp_all();
}

void arch_smt_update(void)
{
	mutex_lock(&spec_ctrl_mutex);
	switch (spectre_v2_user_stibp) {
	case SPECTRE_V2_USER_NONE:
		break;
	case SPECTRE_V2_USER_STRICT:
	case SPECTRE_V2_USER_STRICT_PREFERRED:
		update_stibp_strict();
		break;
	case SPECTRE_V2_USER_PRCTL:
	case SPECTRE_V2_USER_SECCOMP:
		key_set(&switch_to_cond_stibp, sched_smt_active());
		break;
	}

	if (mds_mitigation == MDS_MITIGATION_FULL || mds_mitigation == MDS_MITIGATION_VMWERV) {
		static bool mds_warned;
		if (sched_smt_active() && !boot_cpu_has(X86_BUG_MSBDS_ONLY) && !mds_warned) {
			mds_warned = true;
			printk(KERN_WARNING "MDS CPU bug present and SMT on, data leak possible. See " MDS_DOC
					    " for more details.\n");
		}
		if (boot_cpu_has(X86_BUG_MSBDS_ONLY))
			key_set(&mds_idle_clear, sched_smt_active());
	}

	if ((taa_mitigation == TAA_MITIGATION_VERW || taa_mitigation == TAA_MITIGATION_UCODE_NEEDED) &&
	    sched_smt_active()) {
		static bool taa_warned;
		if (!taa_warned) {
			taa_warned = true;
			printk(KERN_WARNING "TAA CPU bug present and SMT on, data leak possible. See " TAA_DOC
					    " for more details.\n");
		}
	}
	mutex_unlock(&spec_ctrl_mutex);
}

// ---- Per-task requests ----

// Task atomic flags of the speculation controls.
constexpr unsigned PFA_SPEC_SSB_DISABLE = 3;
constexpr unsigned PFA_SPEC_SSB_FORCE_DISABLE = 4;
constexpr unsigned PFA_SPEC_IB_DISABLE = 5;
constexpr unsigned PFA_SPEC_IB_FORCE_DISABLE = 6;

static bool task_flag(task_struct *t, unsigned bit) { return (__atomic_load_n(&t->atomic_flags, __ATOMIC_SEQ_CST) >> bit) & 1; }
static void task_set(task_struct *t, unsigned bit) { __atomic_fetch_or(&t->atomic_flags, 1ul << bit, __ATOMIC_SEQ_CST); }
static void task_clear(task_struct *t, unsigned bit) { __atomic_fetch_and(&t->atomic_flags, ~(1ul << bit), __ATOMIC_SEQ_CST); }

// Another task's processor state follows at its next context switch.
void task_update_spec_tif(task_struct *task)
{
	__atomic_fetch_or(&task->thread_info.flags, 1ul << TIF_SPEC_UPDATE, __ATOMIC_SEQ_CST);
	if (task == current)
		speculation_ctrl_update_current();
}

static int ssb_prctl_set(task_struct *task, unsigned long ctrl)
{
	if (ssb_mode != SPEC_STORE_BYPASS_PRCTL && ssb_mode != SPEC_STORE_BYPASS_SECCOMP)
		return -ENXIO;
	switch (ctrl) {
	case PR_SPEC_ENABLE:
		if (task_flag(task, PFA_SPEC_SSB_FORCE_DISABLE))
			return -EPERM;
		task_clear(task, PFA_SPEC_SSB_DISABLE);
		task_update_spec_tif(task);
		break;
	case PR_SPEC_DISABLE:
		task_set(task, PFA_SPEC_SSB_DISABLE);
		task_update_spec_tif(task);
		break;
	case PR_SPEC_FORCE_DISABLE:
		task_set(task, PFA_SPEC_SSB_DISABLE);
		task_set(task, PFA_SPEC_SSB_FORCE_DISABLE);
		task_update_spec_tif(task);
		break;
	default:
		return -ERANGE;
	}
	return 0;
}

static bool ib_user_controlled(void)
{
	return spectre_v2_user_ibpb == SPECTRE_V2_USER_PRCTL || spectre_v2_user_ibpb == SPECTRE_V2_USER_SECCOMP ||
	       spectre_v2_user_stibp == SPECTRE_V2_USER_PRCTL || spectre_v2_user_stibp == SPECTRE_V2_USER_SECCOMP;
}

static int ib_prctl_set(task_struct *task, unsigned long ctrl)
{
	bool none = spectre_v2_user_ibpb == SPECTRE_V2_USER_NONE && spectre_v2_user_stibp == SPECTRE_V2_USER_NONE;
	switch (ctrl) {
	case PR_SPEC_ENABLE:
		if (none)
			return 0;
		if (!ib_user_controlled() || task_flag(task, PFA_SPEC_IB_FORCE_DISABLE))
			return -EPERM;
		task_clear(task, PFA_SPEC_IB_DISABLE);
		task_update_spec_tif(task);
		break;
	case PR_SPEC_DISABLE:
	case PR_SPEC_FORCE_DISABLE:
		if (none)
			return -EPERM;
		if (!ib_user_controlled())
			return 0;
		task_set(task, PFA_SPEC_IB_DISABLE);
		if (ctrl == PR_SPEC_FORCE_DISABLE)
			task_set(task, PFA_SPEC_IB_FORCE_DISABLE);
		task_update_spec_tif(task);
		break;
	default:
		return -ERANGE;
	}
	return 0;
}

int arch_prctl_spec_ctrl_set(task_struct *task, unsigned long which, unsigned long ctrl)
{
	switch (which) {
	case PR_SPEC_STORE_BYPASS:
		return ssb_prctl_set(task, ctrl);
	case PR_SPEC_INDIRECT_BRANCH:
		return ib_prctl_set(task, ctrl);
	default:
		return -ENODEV;
	}
}

void arch_seccomp_spec_mitigate(task_struct *task)
{
	if (ssb_mode == SPEC_STORE_BYPASS_SECCOMP)
		ssb_prctl_set(task, PR_SPEC_FORCE_DISABLE);
	if (spectre_v2_user_ibpb == SPECTRE_V2_USER_SECCOMP || spectre_v2_user_stibp == SPECTRE_V2_USER_SECCOMP)
		ib_prctl_set(task, PR_SPEC_FORCE_DISABLE);
}

static int controllable_state(task_struct *task, unsigned force_bit, unsigned disable_bit)
{
	if (task_flag(task, force_bit))
		return PR_SPEC_PRCTL | PR_SPEC_FORCE_DISABLE;
	if (task_flag(task, disable_bit))
		return PR_SPEC_PRCTL | PR_SPEC_DISABLE;
	return PR_SPEC_PRCTL | PR_SPEC_ENABLE;
}

int arch_prctl_spec_ctrl_get(task_struct *task, unsigned long which)
{
	switch (which) {
	case PR_SPEC_STORE_BYPASS:
		switch (ssb_mode) {
		case SPEC_STORE_BYPASS_DISABLE:
			return PR_SPEC_DISABLE;
		case SPEC_STORE_BYPASS_PRCTL:
		case SPEC_STORE_BYPASS_SECCOMP:
			return controllable_state(task, PFA_SPEC_SSB_FORCE_DISABLE, PFA_SPEC_SSB_DISABLE);
		default:
			return boot_cpu_has_bug(X86_BUG_SPEC_STORE_BYPASS) ? PR_SPEC_ENABLE : PR_SPEC_NOT_AFFECTED;
		}
	case PR_SPEC_INDIRECT_BRANCH:
		if (!boot_cpu_has_bug(X86_BUG_SPECTRE_V2))
			return PR_SPEC_NOT_AFFECTED;
		if (spectre_v2_user_ibpb == SPECTRE_V2_USER_NONE && spectre_v2_user_stibp == SPECTRE_V2_USER_NONE)
			return PR_SPEC_ENABLE;
		if (ib_user_controlled())
			return controllable_state(task, PFA_SPEC_IB_FORCE_DISABLE, PFA_SPEC_IB_DISABLE);
		if (spectre_v2_user_ibpb == SPECTRE_V2_USER_STRICT || spectre_v2_user_stibp == SPECTRE_V2_USER_STRICT ||
		    spectre_v2_user_stibp == SPECTRE_V2_USER_STRICT_PREFERRED)
			return PR_SPEC_DISABLE;
		return PR_SPEC_NOT_AFFECTED;
	default:
		return -ENODEV;
	}
}

// ---- Context switch ----

void amd_set_core_ssb_state(unsigned long tifn);

// The AMD store-bypass controls live outside IA32_SPEC_CTRL.
static void speculation_ctrl_update_ssbd(u64 tifn)
{
	u64 ssbd = (tifn >> TIF_SSB_DISABLE) & 1 ? SPEC_CTRL_SSBD : 0;
	if (boot_cpu_has(X86_FEATURE_VIRT_SSBD))
		cr_wrmsr(MSR_AMD64_VIRT_SPEC_CTRL, ssbd);
	else if (boot_cpu_has(X86_FEATURE_LS_CFG_SSBD))
		amd_set_core_ssb_state(tifn); // shared by the core's threads
}

// Writes only what differs between the outgoing flags tifp and the
// incoming tifn; passing ~tifn forces every write.
static void __speculation_ctrl_update(unsigned long tifp, unsigned long tifn)
{
	unsigned long diff = tifp ^ tifn;
	u64 msr = x86_spec_ctrl_base;
	bool updmsr = false;
	if (boot_cpu_has(X86_FEATURE_VIRT_SSBD) || boot_cpu_has(X86_FEATURE_LS_CFG_SSBD)) {
		if (diff & (1ul << TIF_SSB_DISABLE))
			speculation_ctrl_update_ssbd(tifn);
	} else if (boot_cpu_has(X86_FEATURE_SPEC_CTRL_SSBD) || boot_cpu_has(X86_FEATURE_AMD_SSBD)) {
		updmsr |= !!(diff & (1ul << TIF_SSB_DISABLE));
		msr |= (tifn >> (TIF_SSB_DISABLE - 2)) & SPEC_CTRL_SSBD;
	}
	// The STIBP flag counts only while STIBP is chosen per task.
	if (static_key_enabled(&switch_to_cond_stibp)) {
		updmsr |= !!(diff & (1ul << TIF_IBRANCH_PROTECT));
		msr |= (tifn >> (TIF_IBRANCH_PROTECT - 1)) & SPEC_CTRL_STIBP;
	}
	if (updmsr)
		cr_wrmsr(MSR_IA32_SPEC_CTRL, msr);
}

// A pending update turns the task's requests into its thread flags.
unsigned long speculation_ctrl_update_tif(task_struct *tsk)
{
	unsigned long *flags = &tsk->thread_info.flags;
	if (__atomic_fetch_and(flags, ~(1ul << TIF_SPEC_UPDATE), __ATOMIC_SEQ_CST) & (1ul << TIF_SPEC_UPDATE)) {
		if (task_flag(tsk, PFA_SPEC_SSB_DISABLE))
			__atomic_fetch_or(flags, 1ul << TIF_SSB_DISABLE, __ATOMIC_SEQ_CST);
		else
			__atomic_fetch_and(flags, ~(1ul << TIF_SSB_DISABLE), __ATOMIC_SEQ_CST);
		if (task_flag(tsk, PFA_SPEC_IB_DISABLE))
			__atomic_fetch_or(flags, 1ul << TIF_IBRANCH_PROTECT, __ATOMIC_SEQ_CST);
		else
			__atomic_fetch_and(flags, ~(1ul << TIF_IBRANCH_PROTECT), __ATOMIC_SEQ_CST);
	}
	return __atomic_load_n(flags, __ATOMIC_SEQ_CST);
}

void speculation_ctrl_update(unsigned long tif)
{
	preempt_disable();
	__speculation_ctrl_update(~tif, tif);
	preempt_enable();
}

void speculation_ctrl_update_current(void)
{
	preempt_disable();
	speculation_ctrl_update(speculation_ctrl_update_tif(current));
	preempt_enable();
}

void switch_to_speculation_ctrl(task_struct *prev_p, task_struct *next_p)
{
	unsigned long tifp = prev_p->thread_info.flags;
	unsigned long tifn = __atomic_load_n(&next_p->thread_info.flags, __ATOMIC_RELAXED);
	if (!((tifp | tifn) & (1ul << TIF_SPEC_UPDATE))) {
		__speculation_ctrl_update(tifp, tifn);
		return;
	}
	speculation_ctrl_update_tif(prev_p);
	tifn = speculation_ctrl_update_tif(next_p);
	// The registers may not match either task's flags: write them all.
	__speculation_ctrl_update(~tifn, tifn);
}

void x86_virt_spec_ctrl(u64 guest_spec_ctrl, u64 guest_virt_spec_ctrl, bool setguest)
{
	u64 hostval, guestval;
	unsigned long tif = READ_ONCE(current->thread_info.flags);

	if (boot_cpu_has(X86_FEATURE_MSR_SPEC_CTRL)) {
		hostval = x86_spec_ctrl_base;
		guestval = (hostval & ~x86_spec_ctrl_mask) | (guest_spec_ctrl & x86_spec_ctrl_mask);
		if (boot_cpu_has(X86_FEATURE_SPEC_CTRL_SSBD) || boot_cpu_has(X86_FEATURE_AMD_SSBD))
			hostval |= (tif >> (TIF_SSB_DISABLE - 2)) & SPEC_CTRL_SSBD;
		if (static_key_enabled(&switch_to_cond_stibp))
			hostval |= (tif >> (TIF_IBRANCH_PROTECT - 1)) & SPEC_CTRL_STIBP;
		if (hostval != guestval)
			cr_wrmsr(MSR_IA32_SPEC_CTRL, setguest ? guestval : hostval);
	}

	if (!boot_cpu_has(X86_FEATURE_LS_CFG_SSBD) && !boot_cpu_has(X86_FEATURE_VIRT_SSBD))
		return;
	if (boot_cpu_has(X86_FEATURE_SPEC_STORE_BYPASS_DISABLE))
		hostval = SPEC_CTRL_SSBD;
	else
		hostval = (tif >> (TIF_SSB_DISABLE - 2)) & SPEC_CTRL_SSBD;
	guestval = guest_virt_spec_ctrl & SPEC_CTRL_SSBD;
	if (hostval != guestval)
		speculation_ctrl_update((setguest ? guestval : hostval) << (TIF_SSB_DISABLE - 2));
}

bool retpoline_module_ok(bool has_retpoline)
{
	if (spectre_v2_enabled == SPECTRE_V2_NONE || has_retpoline)
		return true;
	pr_err("System may be vulnerable to spectre v2\n");
	spectre_v2_bad_module = true;
	return false;
}

// ---- Vulnerability reports ----

static bool xen_pv_guest(void) { return hypervisor_is_type(X86_HYPER_XEN_PV); }

static const char *ibpb_state(void)
{
	if (!boot_cpu_has(X86_FEATURE_IBPB))
		return "";
	if (static_key_enabled(&switch_mm_always_ibpb))
		return ", IBPB: always-on";
	if (static_key_enabled(&switch_mm_cond_ibpb))
		return ", IBPB: conditional";
	return ", IBPB: disabled";
}

static const char *stibp_state(void)
{
	if (spectre_v2_enabled == SPECTRE_V2_IBRS_ENHANCED)
		return "";
	switch (spectre_v2_user_stibp) {
	case SPECTRE_V2_USER_NONE:
		return ", STIBP: disabled";
	case SPECTRE_V2_USER_STRICT:
		return ", STIBP: forced";
	case SPECTRE_V2_USER_STRICT_PREFERRED:
		return ", STIBP: always-on";
	case SPECTRE_V2_USER_PRCTL:
	case SPECTRE_V2_USER_SECCOMP:
		if (static_key_enabled(&switch_to_cond_stibp))
			return ", STIBP: conditional";
	}
	return "";
}

static constexpr size_t PAGE_BUF = 4096;

long cpu_show_common(char *buf, unsigned int bug)
{
	if (!boot_cpu_has_bug(bug))
		return sprintf(buf, "Not affected\n");
	switch (bug) {
	case X86_BUG_CPU_MELTDOWN:
		if (boot_cpu_has(X86_FEATURE_PTI))
			return sprintf(buf, "Mitigation: PTI\n");
		if (xen_pv_guest())
			return sprintf(buf, "Unknown (XEN PV detected, hypervisor mitigation required)\n");
		break;
	case X86_BUG_SPECTRE_V1:
		return sprintf(buf, "%s\n", spectre_v1_strings[spectre_v1_mitigation]);
	case X86_BUG_SPECTRE_V2:
		return snprintf(buf, PAGE_BUF, "%s%s%s%s%s%s\n", spectre_v2_strings[spectre_v2_enabled], ibpb_state(),
				boot_cpu_has(X86_FEATURE_USE_IBRS_FW) ? ", IBRS_FW" : "", stibp_state(),
				boot_cpu_has(X86_FEATURE_RSB_CTXSW) ? ", RSB filling" : "",
				spectre_v2_bad_module ? " - vulnerable module loaded" : "");
	case X86_BUG_SPEC_STORE_BYPASS:
		return sprintf(buf, "%s\n", ssb_strings[ssb_mode]);
	case X86_BUG_L1TF:
		if (boot_cpu_has(X86_FEATURE_L1TF_PTEINV))
			return sprintf(buf, "Mitigation: PTE Inversion\n");
		break;
	case X86_BUG_MDS:
		if (boot_cpu_has(X86_FEATURE_HYPERVISOR))
			return sprintf(buf, "%s; SMT Host state unknown\n", mds_strings[mds_mitigation]);
		if (boot_cpu_has(X86_BUG_MSBDS_ONLY))
			return sprintf(buf, "%s; SMT %s\n", mds_strings[mds_mitigation],
				       mds_mitigation == MDS_MITIGATION_OFF ? "vulnerable"
				       : sched_smt_active()		    ? "mitigated"
									    : "disabled");
		return sprintf(buf, "%s; SMT %s\n", mds_strings[mds_mitigation],
			       sched_smt_active() ? "vulnerable" : "disabled");
	case X86_BUG_TAA:
		if (taa_mitigation == TAA_MITIGATION_TSX_DISABLED || taa_mitigation == TAA_MITIGATION_OFF)
			return sprintf(buf, "%s\n", taa_strings[taa_mitigation]);
		if (boot_cpu_has(X86_FEATURE_HYPERVISOR))
			return sprintf(buf, "%s; SMT Host state unknown\n", taa_strings[taa_mitigation]);
		return sprintf(buf, "%s; SMT %s\n", taa_strings[taa_mitigation],
			       sched_smt_active() ? "vulnerable" : "disabled");
	case X86_BUG_ITLB_MULTIHIT:
		return sprintf(buf, "Processor vulnerable\n");
	case X86_BUG_SRBDS:
		return sprintf(buf, "%s\n", srbds_strings[srbds_mitigation]);
	default:
		break;
	}
	return sprintf(buf, "Vulnerable\n");
}
