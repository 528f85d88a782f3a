#pragma once
// The Hyper-V interface as this guest uses it: CPUID leaves, synthetic
// registers, hypercall codes and the layouts shared with the hypervisor;
// then the guest's own state and entry points.
#include <korva/types.h>

struct apic;
struct clocksource;
struct cpumask;
struct pt_regs;

// CPUID leaves.
constexpr u32 HYPERV_CPUID_VENDOR_AND_MAX_FUNCTIONS = 0x40000000, HYPERV_CPUID_VERSION = 0x40000002,
	      HYPERV_CPUID_FEATURES = 0x40000003, HYPERV_CPUID_ENLIGHTMENT_INFO = 0x40000004,
	      HYPERV_CPUID_IMPLEMENT_LIMITS = 0x40000005, HYPERV_CPUID_NESTED_FEATURES = 0x4000000a,
	      HYPERV_CPUID_MIN = 0x40000005, HYPERV_CPUID_MAX = 0x4000ffff;

// Synthetic model-specific registers.
constexpr u32 HV_X64_MSR_GUEST_OS_ID = 0x40000000, HV_X64_MSR_HYPERCALL = 0x40000001,
	      HV_X64_MSR_VP_INDEX = 0x40000002, HV_X64_MSR_TIME_REF_COUNT = 0x40000020,
	      HV_X64_MSR_REFERENCE_TSC = 0x40000021, HV_X64_MSR_TSC_FREQUENCY = 0x40000022,
	      HV_X64_MSR_APIC_FREQUENCY = 0x40000023, HV_X64_MSR_EOI = 0x40000070, HV_X64_MSR_ICR = 0x40000071,
	      HV_X64_MSR_TPR = 0x40000072, HV_X64_MSR_VP_ASSIST_PAGE = 0x40000073, HV_X64_MSR_CRASH_P0 = 0x40000100,
	      HV_X64_MSR_CRASH_P1 = 0x40000101, HV_X64_MSR_CRASH_P2 = 0x40000102, HV_X64_MSR_CRASH_P3 = 0x40000103,
	      HV_X64_MSR_CRASH_P4 = 0x40000104, HV_X64_MSR_CRASH_CTL = 0x40000105,
	      HV_X64_MSR_REENLIGHTENMENT_CONTROL = 0x40000106, HV_X64_MSR_TSC_EMULATION_CONTROL = 0x40000107,
	      HV_X64_MSR_TSC_EMULATION_STATUS = 0x40000108;

// `features` (CPUID 0x40000003 EAX).
constexpr u32 HV_MSR_TIME_REF_COUNT_AVAILABLE = 1u << 1, HV_X64_MSR_HYPERCALL_AVAILABLE = 1u << 5,
	      HV_X64_MSR_VP_INDEX_AVAILABLE = 1u << 6, HV_MSR_REFERENCE_TSC_AVAILABLE = 1u << 9,
	      HV_X64_ACCESS_FREQUENCY_MSRS = 1u << 11, HV_X64_ACCESS_REENLIGHTENMENT = 1u << 13;
// `misc_features` (CPUID 0x40000003 EDX).
constexpr u32 HV_FEATURE_FREQUENCY_MSRS_AVAILABLE = 1u << 8, HV_FEATURE_GUEST_CRASH_MSR_AVAILABLE = 1u << 10,
	      HV_STIMER_DIRECT_MODE_AVAILABLE = 1u << 19;
// `hints` (CPUID 0x40000004 EAX).
constexpr u32 HV_X64_REMOTE_TLB_FLUSH_RECOMMENDED = 1u << 2, HV_X64_APIC_ACCESS_RECOMMENDED = 1u << 3,
	      HV_DEPRECATING_AEOI_RECOMMENDED = 1u << 9, HV_X64_CLUSTER_IPI_RECOMMENDED = 1u << 10,
	      HV_X64_EX_PROCESSOR_MASKS_RECOMMENDED = 1u << 11, HV_X64_ENLIGHTENED_VMCS_RECOMMENDED = 1u << 14;

// The hypercall and reference-TSC page registers: bit 0 enable, bits 11..1
// kept as read, the guest page number from bit 12.
constexpr u64 HV_X64_MSR_HYPERCALL_ENABLE = 1, HV_X64_MSR_PAGE_RESERVED_MASK = 0xffe;
constexpr unsigned int HV_X64_MSR_PAGE_ADDRESS_SHIFT = 12;
constexpr u64 HV_X64_MSR_VP_ASSIST_PAGE_ENABLE = 1;
constexpr u64 HV_CRASH_CTL_CRASH_NOTIFY = 1ull << 63, HV_CRASH_CTL_CRASH_NOTIFY_MSG = 1ull << 62;
constexpr u64 HV_X64_MSR_TSC_EMULATION_ENABLED = 1, HV_X64_MSR_TSC_EMULATION_IN_PROGRESS = 1;

// Register 0x40000106.
union hv_reenlightenment_control {
	u64 as_uint64;
	struct {
		u64 vector : 8;
		u64 reserved1 : 8;
		u64 enabled : 1;
		u64 reserved2 : 15;
		u64 target_vp : 32;
	};
};
static_assert(sizeof(hv_reenlightenment_control) == 8);

// Hypercalls: the control word and the result.
constexpr u16 HVCALL_SEND_IPI = 0x000b, HVCALL_SEND_IPI_EX = 0x0015;
constexpr u64 HV_HYPERCALL_FAST_BIT = 1ull << 16;
constexpr unsigned int HV_HYPERCALL_VARHEAD_OFFSET = 17, HV_HYPERCALL_REP_COMP_OFFSET = 32,
		       HV_HYPERCALL_REP_START_OFFSET = 48;
constexpr u64 HV_HYPERCALL_RESULT_MASK = 0xffff, HV_HYPERCALL_REP_COMP_MASK = 0xfffull << 32,
	      HV_HYPERCALL_REP_START_MASK = 0xfffull << 48;
constexpr u16 HV_STATUS_SUCCESS = 0, HV_STATUS_INVALID_HYPERCALL_CODE = 2;

// Processor sets: 64-processor banks, or every processor.
constexpr u64 HV_GENERIC_SET_SPARSE_4K = 0, HV_GENERIC_SET_ALL = 1;
struct hv_vpset {
	u64 format;
	u64 valid_bank_mask;
	u64 bank_contents[];
};
struct hv_send_ipi {
	u32 vector;
	u32 reserved;
	u64 cpu_mask;
};
static_assert(sizeof(hv_send_ipi) == 16);
struct hv_send_ipi_ex {
	u32 vector;
	u32 reserved;
	hv_vpset vp_set;
};
static_assert(sizeof(hv_send_ipi_ex) == 24 && __builtin_offsetof(hv_send_ipi_ex, vp_set) == 8);

// The page the hypervisor keeps for the reference clock.
struct ms_hyperv_tsc_page {
	volatile u32 tsc_sequence;
	u32 reserved1;
	volatile u64 tsc_scale;
	volatile s64 tsc_offset;
	u64 reserved2[509];
};
static_assert(sizeof(ms_hyperv_tsc_page) == 4096 && __builtin_offsetof(ms_hyperv_tsc_page, tsc_scale) == 8 &&
	      __builtin_offsetof(ms_hyperv_tsc_page, tsc_offset) == 16);

struct hv_vp_assist_page {
	u32 apic_assist;
	u32 reserved;
	u64 vtl_control[2];
	u64 nested_enlightenments_control[2];
	u32 enlighten_vmentry;
	u64 current_nested_vmcs;
};
static_assert(__builtin_offsetof(hv_vp_assist_page, vtl_control) == 8 &&
	      __builtin_offsetof(hv_vp_assist_page, nested_enlightenments_control) == 24 &&
	      __builtin_offsetof(hv_vp_assist_page, enlighten_vmentry) == 40 &&
	      __builtin_offsetof(hv_vp_assist_page, current_nested_vmcs) == 48 && sizeof(hv_vp_assist_page) == 56);

constexpr u32 HV_VP_INDEX_INVALID = 0xffffffff;
// The clock the reference counter and the TSC page count in: 100 ns units.
constexpr u32 HV_CLOCK_HZ = 10000000;
// The vDSO reads the TSC page in this clock mode.
constexpr int VCLOCK_HVCLOCK = 3;

// What the hypervisor offers.
struct ms_hyperv_info {
	u32 features, misc_features, hints, nested_features, max_vp_index, max_lp_index;
};
extern ms_hyperv_info ms_hyperv;

// Detection and platform set-up.
u32 ms_hyperv_platform(void);
void ms_hyperv_init_platform(void);
int hv_nmi_unknown(unsigned int val, pt_regs *regs);

// Hypercall set-up and per-CPU state.
void hyperv_init(void);
int hv_cpu_init(unsigned int cpu);
int hv_cpu_die(unsigned int cpu);
extern void *hv_hypercall_pg;
extern void **hyperv_pcpu_input_arg;
extern u32 *hv_vp_index;
extern u32 hv_max_vp_index;
extern void **hv_vp_assist_page;
inline u32 hv_cpu_number_to_vp_number(unsigned int cpu) { return hv_vp_index[cpu]; }
bool hv_is_hyperv_initialized(void);
void hyperv_report_panic(pt_regs *regs, long err, bool in_die);
void hyperv_report_panic_msg(u64 pa, u64 size);
void hyperv_cleanup(void);

// Hypercalls. The call through the page: control word in RCX, input in
// RDX, output in R8, status back in RAX; tests put a model of the
// hypervisor behind it.
extern u64 (*hv_hypercall_entry)(void *page, u64 control, u64 rdx, u64 r8);
u64 hv_do_hypercall(u64 control, void *input, void *output);
u64 hv_do_fast_hypercall16(u16 code, u64 input1, u64 input2);
u64 hv_do_rep_hypercall(u16 code, u16 rep_count, u16 varhead_size, void *input, void *output);
u64 hv_virt_to_phys(const void *p);
// One page the kernel may execute and the hypervisor fills; null on failure.
void *hv_alloc_hypercall_page(void);
void hv_free_hypercall_page(void *page);
u64 hv_hypercall_page_phys(void *page);
// Points a page register (hypercall or TSC page) at pa and enables it,
// keeping the reserved bits as read.
void hv_enable_page_msr(u32 msr, u64 pa);
void *hv_phys_to_virt(u64 pa);

// APIC enlightenments and IPIs by hypercall.
extern struct apic orig_apic;
void hv_apic_init(void);
// True when the hypercall sent the IPI; false when the caller must use the APIC.
bool __send_ipi_mask(const cpumask *mask, int vector);
u32 hv_apic_read(u32 reg);
void hv_apic_write(u32 reg, u32 val);
void hv_apic_eoi_write(u32 reg, u32 val);
u64 hv_apic_icr_read(void);
void hv_apic_icr_write(u32 low, u32 id);

// Clocks.
extern clocksource hyperv_cs_tsc, hyperv_cs_msr;
extern clocksource *hyperv_cs;
extern ms_hyperv_tsc_page *tsc_pg;
ms_hyperv_tsc_page *hv_get_tsc_page(void);
// Reads the TSC in order; a hook so that tests give the page's TSC.
extern u64 (*hv_read_tsc)(void);
// Time from the TSC page, or U64_MAX when the page is not valid.
u64 hv_read_tsc_page(const ms_hyperv_tsc_page *pg);
u64 hv_read_reference_counter(void);
void hyperv_setup_clocksource(void);

// Reenlightenment.
extern void (*hv_reenlightenment_cb)(void);
void set_hv_tscchange_cb(void (*cb)(void));
void clear_hv_tscchange_cb(void);
void hyperv_stop_tsc_emulation(void);
void hv_reenlightenment_retarget(unsigned int cpu);
// The interrupt's deferred work, for tests that run it at once.
void hv_reenlightenment_flush(void);

// Interrupt vectors and the hooks loadable drivers set.
extern void (*vmbus_handler)(void);
extern void (*hv_stimer0_handler)(void);
extern void (*hv_kexec_handler)(void);
extern void (*hv_crash_handler)(pt_regs *regs);
extern "C" void hyperv_vector_handler(pt_regs *regs);
extern "C" void hyperv_reenlightenment_intr(pt_regs *regs);
extern "C" void hv_stimer0_vector_handler(pt_regs *regs);
void hv_setup_vmbus_irq(void (*handler)(void));
void hv_remove_vmbus_irq(void);
int hv_setup_stimer0_irq(int *irq, int *vector, void (*handler)(void));
void hv_remove_stimer0_irq(int irq);
void hv_setup_kexec_handler(void (*handler)(void));
void hv_remove_kexec_handler(void);
void hv_setup_crash_handler(void (*handler)(pt_regs *regs));
void hv_remove_crash_handler(void);

// Puts everything back as before detection (tests), part by part.
void hyperv_reset_state(void);
void hyperv_platform_reset(void);
void hv_apic_reset(void);
void hv_clocks_reset(void);
void hv_reenlightenment_reset(void);
