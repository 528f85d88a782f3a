#pragma once
// Platform operation tables: machine-specific behaviour is reached through
// these, so that a platform or hypervisor can replace a member before use.
#include <korva/types.h>

enum x86_legacy_i8042_state {
	X86_LEGACY_I8042_PLATFORM_ABSENT,
	X86_LEGACY_I8042_FIRMWARE_ABSENT,
	X86_LEGACY_I8042_EXPECTED_PRESENT,
};

struct x86_legacy_devices {
	int pnpbios;
};

struct x86_legacy_features {
	x86_legacy_i8042_state i8042;
	int rtc;
	int warm_reset;
	int no_vga;
	int reserve_bios_regions;
	x86_legacy_devices devices;
};

struct mpc_bus;
struct mpc_cpu;
struct mpc_table;
struct cpuinfo_x86;
struct timespec64;
struct pci_dev;

// Where the firmware's resources and memory map come from.
struct x86_init_resources {
	void (*probe_roms)(void);
	void (*reserve_resources)(void);
	const char *(*memory_setup)(void);
};

// Hooks of an MP-table reader; this system reads processors from ACPI, so
// the defaults do nothing.
struct x86_init_mpparse {
	void (*mpc_record)(unsigned int mode);
	void (*setup_ioapic_ids)(void);
	int (*mpc_apic_id)(mpc_cpu *m);
	void (*smp_read_mpc_oem)(mpc_table *mpc);
	void (*mpc_oem_pci_bus)(mpc_bus *m);
	void (*mpc_oem_bus_info)(mpc_bus *m, char *name);
	void (*find_smp_config)(void);
	void (*get_smp_config)(unsigned int early);
};

struct x86_init_irqs {
	void (*pre_vector_init)(void);
	void (*intr_init)(void);
	void (*trap_init)(void);
	void (*intr_mode_init)(void);
};

struct x86_init_oem {
	void (*arch_setup)(void);
	void (*banner)(void);
};

struct x86_init_paging {
	void (*pagetable_init)(void);
};

struct x86_init_timers {
	void (*setup_percpu_clockev)(void);
	void (*timer_init)(void);
	void (*wallclock_init)(void);
};

struct x86_init_iommu {
	int (*iommu_init)(void);
};

struct x86_init_pci {
	int (*arch_init)(void);
	int (*init)(void);
	void (*init_irq)(void);
	void (*fixup_irqs)(void);
};

// Hooks a hypervisor guest driver installs at detection time.
struct x86_hyper_init {
	void (*init_platform)(void);
	void (*guest_late_init)(void);
	bool (*x2apic_available)(void);
	void (*init_mem_mapping)(void);
	void (*init_after_bootmem)(void);
};

struct x86_init_acpi {
	u64 (*get_root_pointer)(void);
	void (*reduced_hw_early_init)(void);
};

struct x86_hyper_runtime {
	void (*pin_vcpu)(int cpu);
};

// Start-up only: the members are replaced before the step that calls them.
struct x86_init_ops {
	x86_init_resources resources;
	x86_init_mpparse mpparse;
	x86_init_irqs irqs;
	x86_init_oem oem;
	x86_init_paging paging;
	x86_init_timers timers;
	x86_init_iommu iommu;
	x86_init_pci pci;
	x86_hyper_init hyper;
	x86_init_acpi acpi;
};

extern x86_init_ops x86_init;

// What each secondary processor runs as it comes up.
struct x86_cpuinit_ops {
	void (*setup_percpu_clockev)(void);
	void (*early_percpu_clock_init)(void);
	void (*fixup_cpu_id)(cpuinfo_x86 *c, int node);
};

extern x86_cpuinit_ops x86_cpuinit;

// Read-only once start-up is over.
struct x86_platform_ops {
	unsigned long (*calibrate_cpu)(void);
	unsigned long (*calibrate_tsc)(void);
	void (*get_wallclock)(timespec64 *ts);
	int (*set_wallclock)(const timespec64 *ts);
	void (*iommu_shutdown)(void);
	bool (*is_untracked_pat_range)(u64 start, u64 end);
	void (*nmi_init)(void);
	unsigned char (*get_nmi_reason)(void);
	void (*save_sched_clock_state)(void);
	void (*restore_sched_clock_state)(void);
	// Run last once the APIC driver has been chosen.
	void (*apic_post_init)(void);
	x86_legacy_features legacy;
	void (*set_legacy_features)(void);
	x86_hyper_runtime hyper;
};

extern x86_platform_ops x86_platform;

struct x86_msi_ops {
	int (*setup_msi_irqs)(pci_dev *dev, int nvec, int type);
	void (*teardown_msi_irq)(unsigned int irq);
	void (*teardown_msi_irqs)(pci_dev *dev);
	void (*restore_msi_irqs)(pci_dev *dev);
};

extern x86_msi_ops x86_msi;

// The defaults that do nothing.
void x86_init_noop(void);
void x86_init_uint_noop(unsigned int unused);
bool bool_x86_init_noop(void);
u64 u64_x86_init_noop(void);
int iommu_init_noop(void);
void iommu_shutdown_noop(void);
int x86_op_int_noop(void);
void default_nmi_init(void);
unsigned char default_get_nmi_reason(void);

// True for the legacy VGA and BIOS window, which the page-attribute
// tracking leaves alone.
constexpr bool is_ISA_range(u64 start, u64 end) { return start >= 0xa0000 && end <= 0x100000; }

int arch_setup_msi_irqs(pci_dev *dev, int nvec, int type);
void arch_teardown_msi_irq(unsigned int irq);
void arch_teardown_msi_irqs(pci_dev *dev);
void arch_restore_msi_irqs(pci_dev *dev);
void default_teardown_msi_irqs(pci_dev *dev);
void default_restore_msi_irqs(pci_dev *dev);

void x86_early_init_platform_quirks(void);
bool x86_pnpbios_disabled(void);
