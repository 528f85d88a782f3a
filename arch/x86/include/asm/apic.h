#pragma once
// The local APIC: register offsets and the driver record through which every
// access and every inter-processor interrupt goes.
#include <korva/cpumask.h>
#include <korva/printk.h>
#include <korva/types.h>

// Register offsets (xAPIC byte offsets; x2APIC MSR = 0x800 + offset / 16).
constexpr u32 APIC_ID = 0x20;
constexpr u32 APIC_LVR = 0x30;
constexpr u32 APIC_TASKPRI = 0x80;
constexpr u32 APIC_ARBPRI = 0x90;
constexpr u32 APIC_PROCPRI = 0xa0;
constexpr u32 APIC_EOI = 0xb0;
constexpr u32 APIC_RRR = 0xc0;
constexpr u32 APIC_LDR = 0xd0;
constexpr u32 APIC_DFR = 0xe0;
constexpr u32 APIC_SPIV = 0xf0;
constexpr u32 APIC_ISR = 0x100;
constexpr u32 APIC_TMR = 0x180;
constexpr u32 APIC_IRR = 0x200;
constexpr u32 APIC_ESR = 0x280;
constexpr u32 APIC_LVTCMCI = 0x2f0;
constexpr u32 APIC_ICR = 0x300;
constexpr u32 APIC_ICR2 = 0x310;
constexpr u32 APIC_LVTT = 0x320;
constexpr u32 APIC_LVTTHMR = 0x330;
constexpr u32 APIC_LVTPC = 0x340;
constexpr u32 APIC_LVT0 = 0x350;
constexpr u32 APIC_LVT1 = 0x360;
constexpr u32 APIC_LVTERR = 0x370;
constexpr u32 APIC_TMICT = 0x380;
constexpr u32 APIC_TMCCT = 0x390;
constexpr u32 APIC_TDCR = 0x3e0;
constexpr u32 APIC_SELF_IPI = 0x3f0;

constexpr u32 APIC_SPIV_APIC_ENABLED = 1u << 8;
constexpr u32 APIC_SPIV_FOCUS_DISABLED = 1u << 9;
constexpr u32 APIC_LVT_MASKED = 1u << 16;
constexpr u32 APIC_LVT_LEVEL_TRIGGER = 1u << 15;
constexpr u32 APIC_LVT_REMOTE_IRR = 1u << 14;
constexpr u32 APIC_INPUT_POLARITY = 1u << 13;
constexpr u32 APIC_SEND_PENDING = 1u << 12;
constexpr u32 APIC_MODE_FIXED = 0x0;
constexpr u32 APIC_MODE_NMI = 0x4;
constexpr u32 APIC_MODE_EXTINT = 0x7;
constexpr u32 APIC_DM_FIXED = 0x0;
constexpr u32 APIC_DM_LOWEST = 0x100;
constexpr u32 APIC_DM_NMI = 0x400;
constexpr u32 APIC_DM_INIT = 0x500;
constexpr u32 APIC_DM_STARTUP = 0x600;
constexpr u32 APIC_DM_EXTINT = 0x700;
constexpr u32 APIC_DEST_LOGICAL = 0x800;
constexpr u32 APIC_DEST_PHYSICAL = 0x0;
constexpr u32 APIC_INT_ASSERT = 0x4000;
constexpr u32 APIC_INT_LEVELTRIG = 0x8000;
constexpr u32 APIC_DEST_SELF = 0x40000;
constexpr u32 APIC_DEST_ALLINC = 0x80000;
constexpr u32 APIC_DEST_ALLBUT = 0xc0000;
constexpr u32 APIC_ICR_BUSY = 0x1000;
constexpr u32 APIC_LVT_TIMER_PERIODIC = 1u << 17;
constexpr u32 APIC_LVT_TIMER_TSCDEADLINE = 2u << 17;
constexpr u32 APIC_TDR_DIV_1 = 0xb;
constexpr u32 APIC_TDR_DIV_16 = 0x3;
constexpr u64 APIC_DEFAULT_PHYS_BASE = 0xfee00000;
constexpr u32 APIC_BASE_MSR = 0x800;
constexpr u32 MSR_IA32_APICBASE = 0x1b;

struct apic {
	void (*eoi_write)(u32 reg, u32 v);
	void (*native_eoi_write)(u32 reg, u32 v);
	void (*write)(u32 reg, u32 v);
	u32 (*read)(u32 reg);
	void (*wait_icr_idle)(void);
	u32 (*safe_wait_icr_idle)(void);
	void (*send_IPI)(int cpu, int vector);
	void (*send_IPI_mask)(const cpumask *mask, int vector);
	void (*send_IPI_mask_allbutself)(const cpumask *mask, int vector);
	void (*send_IPI_allbutself)(int vector);
	void (*send_IPI_all)(int vector);
	void (*send_IPI_self)(int vector);
	u32 dest_logical;
	u32 disable_esr;
	u32 irq_delivery_mode;
	u32 irq_dest_mode;
	u32 (*calc_dest_apicid)(unsigned int cpu);
	u64 (*icr_read)(void);
	void (*icr_write)(u32 low, u32 id);
	int (*probe)(void);
	int (*acpi_madt_oem_check)(char *oem_id, char *oem_table_id);
	int (*apic_id_valid)(u32 apicid);
	int (*apic_id_registered)(void);
	bool (*check_apicid_used)(void *map, int apicid);
	void (*init_apic_ldr)(void);
	void (*ioapic_phys_id_map)(void *phys_map, void *retmap);
	void (*setup_apic_routing)(void);
	int (*cpu_present_to_apicid)(int mps_cpu);
	void (*apicid_to_cpu_present)(int phys_apicid, void *retmap);
	int (*check_phys_apicid_present)(int phys_apicid);
	int (*phys_pkg_id)(int cpuid_apic, int index_msb);
	u32 (*get_apic_id)(unsigned long x);
	u32 (*set_apic_id)(unsigned int id);
	int (*wakeup_secondary_cpu)(int apicid, unsigned long start_eip);
	void (*inquire_remote_apic)(int apicid);
	const char *name;
};

extern struct apic *apic;
extern struct apic apic_flat, apic_physflat, apic_noop, apic_x2apic_phys, apic_x2apic_cluster;
// The drivers routing set-up and MADT parsing choose from, in order of
// preference (apic_noop is not among them).
extern struct apic *const __apicdrivers[];
extern struct apic *const *const __apicdrivers_end;
int default_acpi_madt_oem_check(char *oem_id, char *oem_table_id);
void default_setup_apic_routing(void);
// Where the x2APIC drivers reach MSRs; host tests point these at fakes.
extern u64 (*apic_msr_read_hook)(u32 msr);
extern void (*apic_msr_write_hook)(u32 msr, u64 v);
// A read that may fault (no such MSR): 0 or a negative error.
extern int (*apic_msr_read_safe_hook)(u32 msr, u64 *val);
extern int apic_verbosity;
constexpr int APIC_QUIET = 0, APIC_VERBOSE = 1, APIC_DEBUG = 2;
#define apic_printk(v, ...)                     \
	do {                                        \
		if ((v) <= apic_verbosity)          \
			printk(__VA_ARGS__);        \
	} while (0)

inline u32 apic_read(u32 reg) { return apic->read(reg); }
inline void apic_write(u32 reg, u32 v) { apic->write(reg, v); }
inline void apic_eoi(void) { apic->eoi_write(APIC_EOI, 0); }
// The highest LVT index, from the version register.
inline int lapic_get_maxlvt(void) { return static_cast<int>((apic_read(APIC_LVR) >> 16) & 0xff); }
inline u64 apic_icr_read(void) { return apic->icr_read(); }
inline void apic_icr_write(u32 low, u32 high) { apic->icr_write(low, high); }
inline void apic_wait_icr_idle(void) { apic->wait_icr_idle(); }

// Per-CPU APIC ids (x86_cpu_to_apicid) and the boot CPU's.
extern u32 boot_cpu_physical_apicid;
extern u8 boot_cpu_apic_version;
extern u64 mp_lapic_addr;
extern int disable_apic;
inline u32 read_apic_id(void) { return apic->get_apic_id(apic_read(APIC_ID)); }

// x2APIC: registers as MSRs, and whether the machine runs in that mode.
enum { X2APIC_OFF, X2APIC_ON, X2APIC_DISABLED };
constexpr u64 APICBASE_X2APIC_ENABLE = 1u << 10;
constexpr u64 APICBASE_XAPIC_ENABLE = 1u << 11;
// Interrupt-remapping modes.
constexpr int IRQ_REMAP_XAPIC_MODE = 0, IRQ_REMAP_X2APIC_MODE = 1;
extern bool x2apic_mode;
extern int x2apic_state;
extern int x2apic_phys;
extern u32 x2apic_max_apicid;
bool apic_is_x2apic_enabled(void);
bool x2apic_enabled(void);
void check_x2apic(void);
void x2apic_setup(void);
void __x2apic_enable(void);
void __x2apic_disable(void);
void try_to_enable_x2apic(int remap_mode);
void enable_IR_x2apic(void);
int setup_nox2apic(char *arg);
// The cluster driver's per-CPU steps (hot-plug prepare and dead, and each
// CPU's own logical-destination set-up).
void init_x2apic_ldr(void);
int x2apic_prepare_cpu(unsigned int cpu);
int x2apic_dead_cpu(unsigned int dead_cpu);
void eilvt_reset_for_test(void);
void x2apic_set_max_apicid(u32 apicid);
int x2apic_apic_id_valid(u32 apicid);
u32 native_apic_msr_read(u32 reg);
void native_apic_msr_write(u32 reg, u32 v);
void native_x2apic_icr_write(u32 low, u32 id);
u64 native_x2apic_icr_read(void);
void native_x2apic_wait_icr_idle(void);
u32 native_safe_x2apic_wait_icr_idle(void);
void apic_set_eoi_write(void (*eoi_write)(u32 reg, u32 v));
int apic_is_clustered_box(void);
bool apic_id_is_primary_thread(unsigned int apicid);
int setup_profiling_timer(unsigned int multiplier);
// The 256-bit image of IRR or ISR, as words or as the eight registers.
union apic_ir {
	unsigned long map[4];
	u32 regs[8];
};
extern u64 apic_phys;

// External NMI (LINT1) delivery: the boot CPU only, every CPU, or none.
constexpr int APIC_EXTNMI_BSP = 0, APIC_EXTNMI_ALL = 1, APIC_EXTNMI_NONE = 2;
extern int apic_extnmi;
extern u32 disabled_cpu_apicid;
extern u32 max_physical_apicid;
extern int nr_logical_cpuids;
extern int *const cpuid_to_apicid;
// APIC IDs as firmware listed them, until the per-CPU copies exist.
extern u16 *x86_bios_cpu_apicid_early_ptr;

// The operations the drivers share.
int default_cpu_present_to_apicid(int cpu);
int default_check_phys_apicid_present(int apicid);
bool default_check_apicid_used(void *map, int apicid);
void default_ioapic_phys_id_map(void *phys_map, void *retmap);
void physid_set_mask_of_physid(int apicid, void *map);
int default_apic_id_valid(u32 apicid);
u32 apic_default_calc_apicid(unsigned int cpu);
u32 apic_flat_calc_apicid(unsigned int cpu);
void default_inquire_remote_apic(int apicid);
// The boot-time choice of physical destinations forced by the FADT.
bool acpi_fadt_forces_physical(void);

// Extended LVT entries (AMD): offset n is register 0x500 + 16 n.
constexpr u32 APIC_EILVTn(u32 n) { return 0x500 + 0x10 * n; }
constexpr u32 APIC_EILVT_NR_MAX = 4;
constexpr u8 APIC_EILVT_MSG_FIX = 0x0, APIC_EILVT_MSG_SMI = 0x2, APIC_EILVT_MSG_NMI = 0x4,
	     APIC_EILVT_MSG_EXT = 0x7;
int setup_APIC_eilvt(u8 offset, u8 vector, u8 msg_type, u8 mask);
void sync_Arb_IDs(void);
void lapic_shutdown(void);
void disconnect_bsp_APIC(int virt_wire_setup);
// The IO-APIC's steps of the interrupt-mode set-up (io_apic.cpp).
void enable_IO_APIC(void);
void setup_IO_APIC(void);
void register_lapic_address(u64 address);
void apic_intr_mode_init(void);
void setup_local_APIC(void);
void clear_local_APIC(void);
void disable_local_APIC(void);
bool apic_pending_intr_clear(void);
void lapic_setup_esr(void);
void apic_ap_setup(void);
void init_bsp_APIC(void);

// xAPIC memory-mapped access and the shared IPI primitives.
u32 native_apic_mem_read(u32 reg);
void native_apic_mem_write(u32 reg, u32 v);
volatile void *lapic_mmio_base(void);
void native_apic_wait_icr_idle(void);
u32 native_safe_apic_wait_icr_idle(void);
u64 native_apic_icr_read(void);
void native_apic_icr_write(u32 low, u32 id);
