#pragma once
#include <asm/thread_info.h>
// Speculation and hardware-vulnerability mitigations: the modes chosen at
// boot, the processor controls they program and the run-time requests.
#include <korva/jump_label.h>
#include <korva/types.h>

struct task_struct;

constexpr u32 MSR_IA32_SPEC_CTRL = 0x48;
constexpr u64 SPEC_CTRL_IBRS = 1u << 0;
constexpr u64 SPEC_CTRL_STIBP = 1u << 1;
constexpr u64 SPEC_CTRL_SSBD = 1u << 2;
constexpr u32 MSR_IA32_TSX_CTRL = 0x122;
constexpr u64 TSX_CTRL_RTM_DISABLE = 1u << 0;
constexpr u64 TSX_CTRL_CPUID_CLEAR = 1u << 1;
constexpr u32 MSR_IA32_MCU_OPT_CTRL = 0x123;
constexpr u64 RNGDS_MITG_DIS = 1u << 0;
constexpr u32 MSR_AMD64_VIRT_SPEC_CTRL = 0xc001011f;
constexpr u32 MSR_AMD64_LS_CFG = 0xc0011020;
constexpr u64 ARCH_CAP_MDS_NO = 1u << 5;
constexpr u64 ARCH_CAP_TSX_CTRL_MSR = 1u << 7;

enum spectre_v1_mitigation { SPECTRE_V1_MITIGATION_NONE, SPECTRE_V1_MITIGATION_AUTO };
enum spectre_v2_mitigation {
	SPECTRE_V2_NONE,
	SPECTRE_V2_RETPOLINE_GENERIC,
	SPECTRE_V2_RETPOLINE_AMD,
	SPECTRE_V2_IBRS_ENHANCED,
};
enum spectre_v2_user_mitigation {
	SPECTRE_V2_USER_NONE,
	SPECTRE_V2_USER_STRICT,
	SPECTRE_V2_USER_STRICT_PREFERRED,
	SPECTRE_V2_USER_PRCTL,
	SPECTRE_V2_USER_SECCOMP,
};
enum ssb_mitigation {
	SPEC_STORE_BYPASS_NONE,
	SPEC_STORE_BYPASS_DISABLE,
	SPEC_STORE_BYPASS_PRCTL,
	SPEC_STORE_BYPASS_SECCOMP,
};
enum l1tf_mitigations {
	L1TF_MITIGATION_OFF,
	L1TF_MITIGATION_FLUSH_NOWARN,
	L1TF_MITIGATION_FLUSH,
	L1TF_MITIGATION_FLUSH_NOSMT,
	L1TF_MITIGATION_FULL,
	L1TF_MITIGATION_FULL_FORCE,
};
enum vmx_l1d_flush_state {
	VMENTER_L1D_FLUSH_AUTO,
	VMENTER_L1D_FLUSH_NEVER,
	VMENTER_L1D_FLUSH_COND,
	VMENTER_L1D_FLUSH_ALWAYS,
	VMENTER_L1D_FLUSH_EPT_DISABLED,
	VMENTER_L1D_FLUSH_NOT_REQUIRED,
};
enum mds_mitigations { MDS_MITIGATION_OFF, MDS_MITIGATION_FULL, MDS_MITIGATION_VMWERV };
enum taa_mitigations {
	TAA_MITIGATION_OFF,
	TAA_MITIGATION_UCODE_NEEDED,
	TAA_MITIGATION_VERW,
	TAA_MITIGATION_TSX_DISABLED,
};
enum srbds_mitigations {
	SRBDS_MITIGATION_OFF,
	SRBDS_MITIGATION_UCODE_NEEDED,
	SRBDS_MITIGATION_FULL,
	SRBDS_MITIGATION_TSX_OFF,
	SRBDS_MITIGATION_HYPERVISOR,
};
enum tsx_ctrl_states { TSX_CTRL_ENABLE, TSX_CTRL_DISABLE, TSX_CTRL_NOT_SUPPORTED };

extern u64 x86_spec_ctrl_base;
extern u64 x86_spec_ctrl_mask;
extern u64 x86_amd_ls_cfg_base;
extern u64 x86_amd_ls_cfg_ssbd_mask;
extern enum spectre_v1_mitigation spectre_v1_mitigation;
extern enum spectre_v2_mitigation spectre_v2_enabled;
extern enum spectre_v2_user_mitigation spectre_v2_user_ibpb;
extern enum spectre_v2_user_mitigation spectre_v2_user_stibp;
extern enum ssb_mitigation ssb_mode;
extern enum l1tf_mitigations l1tf_mitigation;
extern enum vmx_l1d_flush_state l1tf_vmx_mitigation;
extern bool itlb_multihit_kvm_mitigation;
extern enum mds_mitigations mds_mitigation;
extern bool mds_nosmt;
extern enum taa_mitigations taa_mitigation;
extern bool taa_nosmt;
extern enum srbds_mitigations srbds_mitigation;
extern bool srbds_off;
extern enum tsx_ctrl_states tsx_ctrl_state;

DECLARE_STATIC_KEY_FALSE(switch_mm_cond_ibpb);
DECLARE_STATIC_KEY_FALSE(switch_mm_always_ibpb);
DECLARE_STATIC_KEY_FALSE(switch_to_cond_stibp);
DECLARE_STATIC_KEY_FALSE(mds_user_clear);
DECLARE_STATIC_KEY_FALSE(mds_idle_clear);

extern const char *const spectre_v1_strings[];
extern const char *const spectre_v2_strings[];
extern const char *const spectre_v2_user_strings[];
extern const char *const ssb_strings[];
extern const char *const mds_strings[];
extern const char *const taa_strings[];
extern const char *const srbds_strings[];

// The command line the selection reads its direct options from; the
// start-up sequence points it at the boot command line.
extern const char *spec_cmdline;

void check_bugs(void);
// Steps of check_bugs between identification and patching.
void cpu_select_mitigations(void);
void tsx_init(void);
void tsx_enable(void);
void tsx_disable(void);
void x86_spec_ctrl_setup_ap(void);
void update_srbds_msr(void);
void x86_amd_ssb_disable(void);
bool match_option(const char *arg, int arglen, const char *opt);

// Run time.
constexpr int PR_SPEC_STORE_BYPASS = 0;
constexpr int PR_SPEC_INDIRECT_BRANCH = 1;
constexpr int PR_SPEC_NOT_AFFECTED = 0;
constexpr int PR_SPEC_PRCTL = 1;
constexpr int PR_SPEC_ENABLE = 2;
constexpr int PR_SPEC_DISABLE = 4;
constexpr int PR_SPEC_FORCE_DISABLE = 8;

int arch_prctl_spec_ctrl_get(task_struct *task, unsigned long which);
int arch_prctl_spec_ctrl_set(task_struct *task, unsigned long which, unsigned long ctrl);
void arch_seccomp_spec_mitigate(task_struct *task);
void task_update_spec_tif(task_struct *task);
// The running CPU's speculation controls from thread flags: all of them, or
// from the current task's requests, or what changes between two tasks at a
// context switch.
void speculation_ctrl_update(unsigned long tif);
void speculation_ctrl_update_current(void);
void switch_to_speculation_ctrl(task_struct *prev_p, task_struct *next_p);
// Thread flags that need switch_to_speculation_ctrl on either side.
constexpr unsigned long _TIF_SPEC_CTXSW =
	(1ul << TIF_SSB_DISABLE) | (1ul << TIF_IBRANCH_PROTECT) | (1ul << TIF_SPEC_UPDATE);
void arch_smt_update(void);
void update_stibp_msr(void *info);
void x86_virt_spec_ctrl(u64 guest_spec_ctrl, u64 guest_virt_spec_ctrl, bool setguest);
bool retpoline_module_ok(bool has_retpoline);
extern bool spectre_v2_bad_module;

// The vulnerability files' contents, by bug number.
long cpu_show_common(char *buf, unsigned int bug);
