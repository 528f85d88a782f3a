// The xAPIC drivers: flat logical destinations (up to 8 CPUs) and physical
// flat; and the no-op driver used while no local APIC is usable.
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/smp.h>
#include <korva/bug.h>
#include <korva/irqflags.h>
#include <korva/smp.h>
#include <korva/string.h>

DEFINE_PER_CPU(u32, x86_cpu_to_apicid) = 0xff;

// The destination and the command are two writes: an interrupt between
// them whose handler sends an IPI of its own would redirect this one. An
// NMI may be sent while the ICR is stuck busy: its wait is bounded.
static void __default_send_IPI_dest_field(u32 mask, int vector, u32 dest)
{
	if (vector == 2)
		apic->safe_wait_icr_idle();
	else
		native_apic_wait_icr_idle();
	apic->write(APIC_ICR2, mask << 24);
	apic->write(APIC_ICR, dest | (vector == 2 ? APIC_DM_NMI : static_cast<u32>(vector)));
}

static void __default_send_IPI_shortcut(u32 shortcut, int vector, u32 dest)
{
	native_apic_wait_icr_idle();
	apic->write(APIC_ICR, shortcut | dest | (vector == 2 ? APIC_DM_NMI : static_cast<u32>(vector)));
}

static void default_send_IPI_single_phys(int cpu, int vector)
{
	unsigned long flags;
	local_irq_save(flags);
	__default_send_IPI_dest_field(per_cpu(x86_cpu_to_apicid, static_cast<unsigned int>(cpu)), vector,
				      APIC_DEST_PHYSICAL);
	local_irq_restore(flags);
}

static void default_send_IPI_mask_sequence_phys(const cpumask *mask, int vector)
{
	unsigned long flags;
	unsigned int cpu;
	local_irq_save(flags);
	for_each_cpu(cpu, mask)
		__default_send_IPI_dest_field(per_cpu(x86_cpu_to_apicid, cpu), vector, APIC_DEST_PHYSICAL);
	local_irq_restore(flags);
}

static void default_send_IPI_mask_allbutself_phys(const cpumask *mask, int vector)
{
	unsigned int cpu, self = static_cast<unsigned int>(smp_processor_id());
	unsigned long flags;
	local_irq_save(flags);
	for_each_cpu(cpu, mask)
		if (cpu != self)
			__default_send_IPI_dest_field(per_cpu(x86_cpu_to_apicid, cpu), vector, APIC_DEST_PHYSICAL);
	local_irq_restore(flags);
}

// Flat logical destinations: each of at most 8 CPUs owns one bit.
static void _flat_send_IPI_mask(unsigned long mask, int vector)
{
	unsigned long flags;
	local_irq_save(flags);
	__default_send_IPI_dest_field(static_cast<u32>(mask), vector, apic->dest_logical);
	local_irq_restore(flags);
}

static void flat_send_IPI_mask(const cpumask *mask, int vector) { _flat_send_IPI_mask(mask->bits[0], vector); }

static void flat_send_IPI_mask_allbutself(const cpumask *mask, int vector)
{
	unsigned long m = mask->bits[0];
	unsigned int self = static_cast<unsigned int>(smp_processor_id());
	if (self < 64)
		m &= ~(1ul << self);
	_flat_send_IPI_mask(m, vector);
}

static void default_send_IPI_single(int cpu, int vector)
{
	cpumask one;
	cpumask_clear(&one);
	cpumask_set_cpu(static_cast<unsigned int>(cpu), &one);
	apic->send_IPI_mask(&one, vector);
}

static void flat_send_IPI_allbutself(int vector)
{
	unsigned int self = static_cast<unsigned int>(smp_processor_id());
	if (cpumask_weight(cpu_online_mask) == 1 && cpu_online(self))
		return;
	flat_send_IPI_mask_allbutself(cpu_online_mask, vector);
}

static void flat_send_IPI_all(int vector)
{
	if (vector == 2)
		flat_send_IPI_mask(cpu_online_mask, vector);
	else
		__default_send_IPI_shortcut(APIC_DEST_ALLINC, vector, apic->dest_logical);
}

static void physflat_all(int vector) { default_send_IPI_mask_sequence_phys(cpu_online_mask, vector); }
static void physflat_allbutself(int vector) { default_send_IPI_mask_allbutself_phys(cpu_online_mask, vector); }

static void default_send_IPI_self(int vector) { __default_send_IPI_shortcut(APIC_DEST_SELF, vector, APIC_DEST_PHYSICAL); }

static int flat_probe(void) { return 1; }
static int flat_acpi_madt_oem_check(char *, char *) { return 1; }
static u32 flat_get_apic_id(unsigned long x) { return (x >> 24) & 0xff; }
static u32 flat_set_apic_id(unsigned int id) { return (id & 0xff) << 24; }

static int flat_apic_id_registered(void)
{
	u32 id = flat_get_apic_id(apic_read(APIC_ID));
	return test_bit(id, phys_cpu_present_map);
}

static void flat_init_apic_ldr(void)
{
	u32 id = 1u << smp_processor_id();
	apic->write(APIC_DFR, 0xffffffffu);
	u32 val = apic->read(APIC_LDR) & ~(0xffu << 24);
	apic->write(APIC_LDR, val | (id << 24));
}

static void noop_init_apic_ldr(void) {}
static int flat_phys_pkg_id(int initial_apic_id, int index_msb) { return initial_apic_id >> index_msb; }

// Physical destinations: forced by the firmware, or needed because the flat
// logical bit of CPU 8 and up does not exist.
static int physflat_acpi_madt_oem_check(char *oem_id, char *oem_table_id)
{
	if (acpi_fadt_forces_physical()) {
		printk(KERN_DEBUG "system APIC only can use physical flat\n");
		return 1;
	}
	if (oem_id && oem_table_id && !strncmp(oem_id, "IBM", 3) && !strncmp(oem_table_id, "EXA", 3)) {
		printk(KERN_DEBUG "IBM Summit detected, will use apic physical\n");
		return 1;
	}
	return 0;
}

static int physflat_probe(void) { return apic == &apic_physflat || cpumask_weight(cpu_possible_mask) > 8; }

static void native_eoi(u32 reg, u32 v) { apic->write(reg, v); }

// Memory-mapped access is reached through these so that host tests can run
// the drivers over fake registers.
static void mem_write(u32 reg, u32 v) { native_apic_mem_write(reg, v); }
static u32 mem_read(u32 reg) { return native_apic_mem_read(reg); }

struct apic apic_flat = {
	.eoi_write = native_eoi,
	.native_eoi_write = nullptr,
	.write = mem_write,
	.read = mem_read,
	.wait_icr_idle = native_apic_wait_icr_idle,
	.safe_wait_icr_idle = native_safe_apic_wait_icr_idle,
	.send_IPI = default_send_IPI_single,
	.send_IPI_mask = flat_send_IPI_mask,
	.send_IPI_mask_allbutself = flat_send_IPI_mask_allbutself,
	.send_IPI_allbutself = flat_send_IPI_allbutself,
	.send_IPI_all = flat_send_IPI_all,
	.send_IPI_self = default_send_IPI_self,
	.dest_logical = APIC_DEST_LOGICAL,
	.disable_esr = 0,
	.irq_delivery_mode = 0,
	.irq_dest_mode = 1,
	.calc_dest_apicid = apic_flat_calc_apicid,
	.icr_read = native_apic_icr_read,
	.icr_write = native_apic_icr_write,
	.probe = flat_probe,
	.acpi_madt_oem_check = flat_acpi_madt_oem_check,
	.apic_id_valid = default_apic_id_valid,
	.apic_id_registered = flat_apic_id_registered,
	.check_apicid_used = nullptr,
	.init_apic_ldr = flat_init_apic_ldr,
	.ioapic_phys_id_map = nullptr,
	.setup_apic_routing = nullptr,
	.cpu_present_to_apicid = default_cpu_present_to_apicid,
	.apicid_to_cpu_present = nullptr,
	.check_phys_apicid_present = default_check_phys_apicid_present,
	.phys_pkg_id = flat_phys_pkg_id,
	.get_apic_id = flat_get_apic_id,
	.set_apic_id = flat_set_apic_id,
	.wakeup_secondary_cpu = nullptr,
	.inquire_remote_apic = default_inquire_remote_apic,
	.name = "flat",
};

struct apic apic_physflat = {
	.eoi_write = native_eoi,
	.native_eoi_write = nullptr,
	.write = mem_write,
	.read = mem_read,
	.wait_icr_idle = native_apic_wait_icr_idle,
	.safe_wait_icr_idle = native_safe_apic_wait_icr_idle,
	.send_IPI = default_send_IPI_single_phys,
	.send_IPI_mask = default_send_IPI_mask_sequence_phys,
	.send_IPI_mask_allbutself = default_send_IPI_mask_allbutself_phys,
	.send_IPI_allbutself = physflat_allbutself,
	.send_IPI_all = physflat_all,
	.send_IPI_self = default_send_IPI_self,
	.dest_logical = 0,
	.disable_esr = 0,
	.irq_delivery_mode = 0,
	.irq_dest_mode = 0,
	.calc_dest_apicid = apic_default_calc_apicid,
	.icr_read = native_apic_icr_read,
	.icr_write = native_apic_icr_write,
	.probe = physflat_probe,
	.acpi_madt_oem_check = physflat_acpi_madt_oem_check,
	.apic_id_valid = default_apic_id_valid,
	.apic_id_registered = flat_apic_id_registered,
	.check_apicid_used = nullptr,
	.init_apic_ldr = noop_init_apic_ldr,
	.ioapic_phys_id_map = nullptr,
	.setup_apic_routing = nullptr,
	.cpu_present_to_apicid = default_cpu_present_to_apicid,
	.apicid_to_cpu_present = nullptr,
	.check_phys_apicid_present = default_check_phys_apicid_present,
	.phys_pkg_id = flat_phys_pkg_id,
	.get_apic_id = flat_get_apic_id,
	.set_apic_id = flat_set_apic_id,
	.wakeup_secondary_cpu = nullptr,
	.inquire_remote_apic = default_inquire_remote_apic,
	.name = "physical flat",
};

// Used while no local APIC is usable: touching its registers then is a
// fault of the caller, unless the APIC was switched off on purpose.
static bool apic_unexpected(void) { return boot_cpu_has(X86_FEATURE_APIC) && !disable_apic; }
static void noop_write(u32, u32) { WARN_ON_ONCE(apic_unexpected()); }
static u32 noop_read(u32)
{
	WARN_ON_ONCE(apic_unexpected());
	return 0;
}
static void noop_wait(void) {}
static u32 noop_safe_wait(void) { return 0; }
static void noop_ipi(int, int) {}
static void noop_ipi_mask(const cpumask *, int) {}
static void noop_ipi_vec(int) {}
static u64 noop_icr_read(void) { return 0; }
static void noop_icr_write(u32, u32) {}
static int noop_probe(void) { return 0; }
static int noop_apic_id_registered(void) { return test_bit(0, phys_cpu_present_map); }
static int noop_phys_pkg_id(int, int) { return 0; }
static u32 noop_get_apic_id(unsigned long) { return 0; }
static int noop_wakeup_secondary_cpu(int, unsigned long) { return -1; }

struct apic apic_noop = {
	.eoi_write = noop_write,
	.native_eoi_write = nullptr,
	.write = noop_write,
	.read = noop_read,
	.wait_icr_idle = noop_wait,
	.safe_wait_icr_idle = noop_safe_wait,
	.send_IPI = noop_ipi,
	.send_IPI_mask = noop_ipi_mask,
	.send_IPI_mask_allbutself = noop_ipi_mask,
	.send_IPI_allbutself = noop_ipi_vec,
	.send_IPI_all = noop_ipi_vec,
	.send_IPI_self = noop_ipi_vec,
	.dest_logical = APIC_DEST_LOGICAL,
	.disable_esr = 0,
	.irq_delivery_mode = 0,
	.irq_dest_mode = 1,
	.calc_dest_apicid = apic_flat_calc_apicid,
	.icr_read = noop_icr_read,
	.icr_write = noop_icr_write,
	.probe = noop_probe,
	.acpi_madt_oem_check = nullptr,
	.apic_id_valid = default_apic_id_valid,
	.apic_id_registered = noop_apic_id_registered,
	.check_apicid_used = default_check_apicid_used,
	.init_apic_ldr = noop_init_apic_ldr,
	.ioapic_phys_id_map = default_ioapic_phys_id_map,
	.setup_apic_routing = nullptr,
	.cpu_present_to_apicid = default_cpu_present_to_apicid,
	.apicid_to_cpu_present = physid_set_mask_of_physid,
	.check_phys_apicid_present = default_check_phys_apicid_present,
	.phys_pkg_id = noop_phys_pkg_id,
	.get_apic_id = noop_get_apic_id,
	.set_apic_id = nullptr,
	.wakeup_secondary_cpu = noop_wakeup_secondary_cpu,
	.inquire_remote_apic = nullptr,
	.name = "noop",
};

struct apic *apic = &apic_flat;
int apic_verbosity;
