// The platform operation tables with the PC's defaults. A platform or
// hypervisor replaces members during set-up, before the step that calls
// them.
#include <asm/apic.h>
#include <asm/e820.h>
#include <asm/hw_irq.h>
#include <asm/mp_config.h>
#include <asm/paravirt_types.h>
#include <asm/x86_init.h>
#include <korva/init.h>
#include <korva/mm_init.h>
#include <korva/msi.h>
#include <korva/pci.h>
#include <korva/time64.h>
#include <korva/tsc.h>

void probe_roms(void);
void reserve_standard_io_resources(void);
void setup_boot_APIC_clock(void);
void setup_secondary_APIC_clock(void);
void hpet_time_init(void);
void acpi_generic_reduced_hw_init(void);
unsigned long native_calibrate_cpu_early(void);
void mach_get_cmos_time(timespec64 *now);
int native_setup_msi_irqs(pci_dev *dev, int nvec, int type);
void native_teardown_msi_irq(unsigned int irq);

void x86_init_noop(void) {}
void x86_init_uint_noop(unsigned int) {}
bool bool_x86_init_noop(void) { return false; }
u64 u64_x86_init_noop(void) { return 0; }
int iommu_init_noop(void) { return 0; }
void iommu_shutdown_noop(void) {}
int x86_op_int_noop(void) { return 0; }
void default_nmi_init(void) {}

static void x86_op_pin_vcpu_noop(int) {}
static bool is_ISA_range_op(u64 start, u64 end) { return is_ISA_range(start, end); }

x86_init_ops x86_init = {
	.resources = {
		.probe_roms = probe_roms,
		.reserve_resources = reserve_standard_io_resources,
		.memory_setup = e820__memory_setup_default,
	},
	.mpparse = {
		.mpc_record = x86_init_uint_noop,
		.setup_ioapic_ids = x86_init_noop,
		.mpc_apic_id = nullptr,
		.smp_read_mpc_oem = nullptr,
		.mpc_oem_pci_bus = nullptr,
		.mpc_oem_bus_info = nullptr,
		.find_smp_config = x86_init_noop,
		.get_smp_config = x86_init_uint_noop,
	},
	.irqs = {
		.pre_vector_init = init_ISA_irqs,
		.intr_init = native_init_IRQ,
		.trap_init = x86_init_noop,
		.intr_mode_init = apic_intr_mode_init,
	},
	.oem = {
		.arch_setup = x86_init_noop,
		.banner = default_banner,
	},
	.paging = {
		.pagetable_init = paging_init,
	},
	.timers = {
		.setup_percpu_clockev = setup_boot_APIC_clock,
		.timer_init = hpet_time_init,
		.wallclock_init = x86_init_noop,
	},
	.iommu = {
		.iommu_init = iommu_init_noop,
	},
	// INTERIM (docs/interim.md): the PCI members default to the PCI
	// core's set-up, interrupt routing and fix-ups, which are not built.
	.pci = {
		.arch_init = nullptr,
		.init = nullptr,
		.init_irq = nullptr,
		.fixup_irqs = nullptr,
	},
	.hyper = {
		.init_platform = x86_init_noop,
		.guest_late_init = x86_init_noop,
		.x2apic_available = bool_x86_init_noop,
		.init_mem_mapping = x86_init_noop,
		.init_after_bootmem = x86_init_noop,
	},
	.acpi = {
		.get_root_pointer = u64_x86_init_noop,
		.reduced_hw_early_init = acpi_generic_reduced_hw_init,
	},
};

x86_cpuinit_ops x86_cpuinit = {
	.setup_percpu_clockev = setup_secondary_APIC_clock,
	.early_percpu_clock_init = x86_init_noop,
	.fixup_cpu_id = nullptr,
};

x86_platform_ops x86_platform = {
	.calibrate_cpu = native_calibrate_cpu_early,
	.calibrate_tsc = native_calibrate_tsc,
	.get_wallclock = mach_get_cmos_time,
	// INTERIM (docs/interim.md): writing the CMOS clock is the RTC
	// driver's; the scheduler-clock save and restore come with suspend.
	.set_wallclock = nullptr,
	.iommu_shutdown = iommu_shutdown_noop,
	.is_untracked_pat_range = is_ISA_range_op,
	.nmi_init = default_nmi_init,
	.get_nmi_reason = default_get_nmi_reason,
	.save_sched_clock_state = nullptr,
	.restore_sched_clock_state = nullptr,
	.apic_post_init = nullptr,
	.legacy = {},
	.set_legacy_features = nullptr,
	.hyper = {
		.pin_vcpu = x86_op_pin_vcpu_noop,
	},
};

x86_msi_ops x86_msi = {
	.setup_msi_irqs = native_setup_msi_irqs,
	.teardown_msi_irq = native_teardown_msi_irq,
	.teardown_msi_irqs = default_teardown_msi_irqs,
	.restore_msi_irqs = default_restore_msi_irqs,
};

int arch_setup_msi_irqs(pci_dev *dev, int nvec, int type) { return x86_msi.setup_msi_irqs(dev, nvec, type); }
void arch_teardown_msi_irq(unsigned int irq) { x86_msi.teardown_msi_irq(irq); }
void arch_teardown_msi_irqs(pci_dev *dev) { x86_msi.teardown_msi_irqs(dev); }
void arch_restore_msi_irqs(pci_dev *dev) { x86_msi.restore_msi_irqs(dev); }

// Every vector of every descriptor, one at a time.
void default_teardown_msi_irqs(pci_dev *dev)
{
	msi_desc *entry;
	for_each_msi_entry(entry, &dev->dev)
		if (entry->irq)
			for (unsigned int i = 0; i < entry->nvec_used; i++)
				arch_teardown_msi_irq(entry->irq + i);
}
