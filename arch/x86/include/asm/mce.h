#pragma once
// Machine-check architecture: the error record, the configuration, the bank
// registers and the interfaces of the collectors and decoders.
#include <asm/cpufeature.h>
#include <korva/llist.h>
#include <korva/notifier.h>
#include <korva/types.h>

struct pt_regs;

constexpr u32 MSR_IA32_MCG_CAP = 0x179;
constexpr u32 MSR_IA32_MCG_STATUS = 0x17a;
constexpr u32 MSR_IA32_MCG_CTL = 0x17b;
constexpr u32 MSR_IA32_MCG_EIP = 0x189;
constexpr u32 MSR_IA32_MCG_EXT_CTL = 0x4d0;
constexpr u32 MSR_IA32_MC0_CTL = 0x400;
constexpr u32 MSR_IA32_MC0_CTL2 = 0x280;
constexpr u32 MSR_IA32_FEATURE_CONTROL = 0x3a;
constexpr u32 MSR_PPIN_CTL = 0x4e;
constexpr u32 MSR_PPIN = 0x4f;
constexpr u32 MSR_AMD64_SMCA_MC0_CTL = 0xc0002000;
constexpr u32 MSR_AMD64_SMCA_MC0_CONFIG = 0xc0002004;
constexpr u32 MSR_AMD64_SMCA_MC0_IPID = 0xc0002005;
constexpr u32 MSR_AMD64_SMCA_MC0_SYND = 0xc0002006;

constexpr u64 MCG_BANKCNT_MASK = 0xff;
constexpr u64 MCG_CTL_P = 1ull << 8;
constexpr u64 MCG_EXT_P = 1ull << 9;
constexpr u64 MCG_CMCI_P = 1ull << 10;
constexpr u64 MCG_EXT_CNT_SHIFT = 16;
constexpr u64 MCG_SER_P = 1ull << 24;
constexpr u64 MCG_LMCE_P = 1ull << 27;

constexpr u64 MCG_STATUS_RIPV = 1ull << 0;
constexpr u64 MCG_STATUS_EIPV = 1ull << 1;
constexpr u64 MCG_STATUS_MCIP = 1ull << 2;
constexpr u64 MCG_STATUS_LMCES = 1ull << 3;

constexpr u64 MCI_STATUS_VAL = 1ull << 63;
constexpr u64 MCI_STATUS_OVER = 1ull << 62;
constexpr u64 MCI_STATUS_UC = 1ull << 61;
constexpr u64 MCI_STATUS_EN = 1ull << 60;
constexpr u64 MCI_STATUS_MISCV = 1ull << 59;
constexpr u64 MCI_STATUS_ADDRV = 1ull << 58;
constexpr u64 MCI_STATUS_PCC = 1ull << 57;
constexpr u64 MCI_STATUS_S = 1ull << 56;
constexpr u64 MCI_STATUS_AR = 1ull << 55;
constexpr u64 MCI_STATUS_TCC = 1ull << 55;
constexpr u64 MCI_STATUS_SYNDV = 1ull << 53;
constexpr u64 MCI_STATUS_DEFERRED = 1ull << 44;
constexpr u64 MCI_STATUS_POISON = 1ull << 43;

constexpr u64 MCI_CTL2_CMCI_EN = 1ull << 30;
constexpr u64 MCI_CTL2_CMCI_THRESHOLD_MASK = 0x7fff;

constexpr unsigned int MCI_MISC_ADDR_LSB(u64 m) { return m & 0x3f; }
constexpr unsigned int MCI_MISC_ADDR_MODE(u64 m) { return (m >> 6) & 7; }
constexpr unsigned int MCI_MISC_ADDR_PHYS = 2;

constexpr int MAX_NR_BANKS = 32;

// One error record. The byte layout is stored (trace payload, persistent
// store), so it is fixed.
struct mce {
	u64 status;
	u64 misc;
	u64 addr;
	u64 mcgstatus;
	u64 ip;
	u64 tsc;
	u64 time;
	u8 cpuvendor;
	u8 inject_flags;
	u8 severity;
	u8 pad;
	u32 cpuid;
	u8 cs;
	u8 bank;
	u8 cpu;
	u8 finished;
	u32 extcpu;
	u32 socketid;
	u32 apicid;
	u64 mcgcap;
	u64 synd;
	u64 ipid;
	u64 ppin;
	u32 microcode;
};
static_assert(sizeof(mce) == 120);
static_assert(__builtin_offsetof(mce, cpuvendor) == 56 && __builtin_offsetof(mce, cpuid) == 60);
static_assert(__builtin_offsetof(mce, cs) == 64 && __builtin_offsetof(mce, extcpu) == 68);
static_assert(__builtin_offsetof(mce, mcgcap) == 80 && __builtin_offsetof(mce, microcode) == 112);

struct mce_evt_llist {
	llist_node llnode;
	mce m;
};
static_assert(sizeof(mce_evt_llist) == 128);

struct mca_config {
	bool dont_log_ce;
	bool cmci_disabled;
	bool ignore_ce;
	u64 lmce_disabled : 1, disabled : 1, ser : 1, recovery : 1, bios_cmci_threshold : 1, __reserved : 59;
	u8 banks;
	s8 bootlog;
	int tolerant;
	int monarch_timeout;
	int panic_timeout;
	u32 rip_msr;
};
extern mca_config mca_cfg;

struct mce_vendor_flags {
	u64 overflow_recov : 1, succor : 1, smca : 1, __reserved_0 : 61;
};
extern mce_vendor_flags mce_flags;

struct mce_bank {
	u64 ctl;
	u8 init;
	char attrname[16];
};
extern mce_bank *mce_banks;

struct mca_msr_regs {
	u32 (*ctl)(int bank);
	u32 (*status)(int bank);
	u32 (*addr)(int bank);
	u32 (*misc)(int bank);
};
extern mca_msr_regs msr_ops;

enum severity_level {
	MCE_NO_SEVERITY,
	MCE_DEFERRED_SEVERITY,
	MCE_UCNA_SEVERITY = MCE_DEFERRED_SEVERITY,
	MCE_KEEP_SEVERITY,
	MCE_SOME_SEVERITY,
	MCE_AO_SEVERITY,
	MCE_UC_SEVERITY,
	MCE_AR_SEVERITY,
	MCE_PANIC_SEVERITY,
};

enum mce_notifier_prios {
	MCE_PRIO_FIRST = 2147483647,
	MCE_PRIO_SRAO = 2147483646,
	MCE_PRIO_EXTLOG = 2147483645,
	MCE_PRIO_NFIT = 2147483644,
	MCE_PRIO_EDAC = 2147483643,
	MCE_PRIO_MCELOG = 1,
	MCE_PRIO_LOWEST = 0,
};

enum mcp_flags {
	MCP_TIMESTAMP = 1,
	MCP_UC = 2,
	MCP_DONTLOG = 4,
};

typedef unsigned long mce_banks_t[1];

// Records and reporting.
void mce_setup(mce *m);
u64 mce_rdmsrl(u32 msr);
void mce_wrmsrl(u32 msr, u64 v);
void mce_read_aux(mce *m, int bank);
void mce_log(mce *m);
void mce_inject_log(mce *m);
int mce_gen_pool_add(mce *m);
bool mce_gen_pool_empty(void);
int mce_gen_pool_init(void);
void mce_gen_pool_process(void);
llist_node *mce_gen_pool_prepare_records(void);
void mce_schedule_work(void);
void mce_register_decode_chain(notifier_block *nb);
void mce_unregister_decode_chain(notifier_block *nb);
int mce_notify_irq(void);
bool mce_is_memory_error(const mce *m);
bool mce_is_correctable(const mce *m);
int mce_usable_address(const mce *m);
// Writes line n (0..3) of a record's console report into buf; returns its
// length, or -1 when the record has no such line.
int mce_format_line(const mce *m, int n, char *buf, size_t size);
void __print_mce(const mce *m);
void print_mce(const mce *m);
void mce_panic(const char *msg, const mce *final, const char *exp);
void wait_for_panic(void);
void mce_register_builtin_decoders(void);
// Queues the hand-off of logged records from a context that cannot do more.
void mce_log_kick(void);
void mce_rendezvous_reset(void);
bool mce_same_error(const mce *a, const mce *b);
// Pending records, oldest first, as a list of pool entries.
inline mce *mce_of(llist_node *n) { return &container_of(n, mce_evt_llist, llnode)->m; }
int memory_failure(unsigned long pfn, int flags);
void apei_mce_report_mem_error(int severity, u64 phys_addr, bool phys_valid);
extern void (*machine_check_vector)(pt_regs *, long);
extern int mce_panicked_count(void);
extern u64 fake_panic;
extern int cpu_missing;
extern atomic_t num_notifiers;
void mce_fake_panic_reset(void);
DECLARE_PER_CPU(mce, injectm);
DECLARE_PER_CPU(u32, mce_exception_count);
DECLARE_PER_CPU(u32, mce_poll_count);

// Grading and the exception.
extern int (*mce_severity)(mce *m, int tolerant, const char **msg, bool is_excp);
int mce_severity_vazar(mce *m, int tolerant, const char **msg, bool is_excp);
int mce_severity_amd(mce *m, int tolerant, const char **msg, bool is_excp);
void mcheck_vendor_init_severity(void);
extern void (*quirk_no_way_out)(int bank, mce *m, pt_regs *regs);
void quirk_sandybridge_ifu(int bank, mce *m, pt_regs *regs);
void do_machine_check(pt_regs *regs, long error_code);
// Entry from the machine-check exception (vector 18).
extern "C" void do_mce(pt_regs *regs, long error_code);
// Rows of the grading table and whether each has matched since the last reset.
int mce_severity_rows(void);
const char *mce_severity_row(int row, int *covered);
void mce_severity_reset_coverage(void);
// Exception-table lookup and interrupted-code context for grading; a hook
// so that host tests can say which instructions recover.
extern bool (*mce_ip_has_fixup)(u64 ip);

// Bank set-up and polling.
void mcheck_cpu_init(cpuinfo_x86 *c);
void mcheck_cpu_clear(cpuinfo_x86 *c);
int mce_available(const cpuinfo_x86 *c);
bool machine_check_poll(int flags, mce_banks_t *b);
void mcheck_init(void);
void __mcheck_cpu_init_generic(void);
void __mcheck_cpu_init_clear_banks(void);
extern unsigned long check_interval;
extern unsigned long (*mce_adjust_timer)(unsigned long interval);
unsigned long mce_timer_next_interval(unsigned long iv, bool storm, bool new_records);
void mce_disable_bank(int bank);
DECLARE_PER_CPU(mce_banks_t, mce_poll_banks);
extern mce_banks_t mce_banks_ce_disabled;
// Boot options, exposed for tests.
int mcheck_enable(char *str);

// Vazar corrected-error interrupts and storms.
int cmci_supported(int *banks);
void cmci_discover(int banks);
void cmci_clear(void);
void cmci_reenable(void);
void cmci_rediscover(void);
void cmci_recheck(void);
void cmci_disable_bank(int bank);
bool mce_vazar_cmci_poll(void);
unsigned long cmci_vazar_adjust_timer(unsigned long interval);
void mce_vazar_hcpu_update(int cpu);
void mce_vazar_feature_init(cpuinfo_x86 *c);
void mce_vazar_feature_clear(cpuinfo_x86 *c);
void vazar_threshold_interrupt(void);
extern void (*mce_threshold_vector)(void);
extern void (*mce_timer_kick_hook)(unsigned long interval);
DECLARE_PER_CPU(mce_banks_t, mce_banks_owned);
DECLARE_PER_CPU(unsigned int, cmci_storm_state);
DECLARE_PER_CPU(unsigned int, cmci_storm_cnt);
DECLARE_PER_CPU(int, cmci_backoff_cnt);
extern atomic_t cmci_storm_on_cpus;
constexpr unsigned int CMCI_STORM_NONE = 0, CMCI_STORM_ACTIVE = 1, CMCI_STORM_SUBSIDED = 2;

// Thermal interrupts.
void mcheck_vazar_therm_init(void);
void vazar_init_thermal(cpuinfo_x86 *c);
int vazar_thermal_supported(const cpuinfo_x86 *c);
void vazar_thermal_interrupt(void);
extern void (*smp_thermal_vector)(void);
extern int (*platform_thermal_notify)(u64 status);
extern int (*platform_thermal_package_notify)(u64 status);
extern bool (*platform_thermal_package_rate_control)(void);
extern bool int_pln_enable;
// Events of one CPU: counts of throttling and power-limit reports.
unsigned long thermal_throttle_count(int cpu, int which);
