// The xAPIC drivers: flat logical destinations (up to 8 CPUs) and physical
// flat; and the no-op driver used while no local APIC is usable.
#include <asm/apic.h>
#include <korva/irqflags.h>
#include <korva/smp.h>

u32 native_apic_mem_read(u32 reg);
void native_apic_mem_write(u32 reg, u32 v);

DEFINE_PER_CPU(u32, x86_cpu_to_apicid) = 0xff;

// The destination and the command are two writes: an interrupt between
// them whose handler sends an IPI of its own would redirect this one.
static void xapic_send_ipi(u32 dest, u32 cfg)
{
	unsigned long flags;
	local_irq_save(flags);
	apic->wait_icr_idle();
	apic->write(APIC_ICR2, dest << 24);
	apic->write(APIC_ICR, cfg);
	local_irq_restore(flags);
}

// Vector 2 asks for NMI delivery: the vector field is ignored then.
static u32 prepare_icr(u32 shortcut, int vector, u32 dest_mode)
{
	u32 icr = shortcut | dest_mode;
	if (vector == 2)
		return icr | APIC_DM_NMI;
	return icr | APIC_DM_FIXED | static_cast<u32>(vector);
}

static void default_send_IPI_single(int cpu, int vector)
{
	xapic_send_ipi(1u << cpu, prepare_icr(0, vector, APIC_DEST_LOGICAL));
}

static void default_send_IPI_single_phys(int cpu, int vector)
{
	xapic_send_ipi(per_cpu(x86_cpu_to_apicid, static_cast<unsigned int>(cpu)), prepare_icr(0, vector, APIC_DEST_PHYSICAL));
}

static void flat_send_IPI_mask(const cpumask *mask, int vector)
{
	u32 m = static_cast<u32>(mask->bits[0] & 0xff);
	if (m)
		xapic_send_ipi(m, prepare_icr(0, vector, APIC_DEST_LOGICAL));
}

static void flat_send_IPI_mask_allbutself(const cpumask *mask, int vector)
{
	u32 m = static_cast<u32>(mask->bits[0] & 0xff) & ~(1u << smp_processor_id());
	if (m)
		xapic_send_ipi(m, prepare_icr(0, vector, APIC_DEST_LOGICAL));
}

static void physflat_send_IPI_mask(const cpumask *mask, int vector)
{
	unsigned int cpu;
	for_each_cpu(cpu, mask)
		default_send_IPI_single_phys(static_cast<int>(cpu), vector);
}

static void physflat_send_IPI_mask_allbutself(const cpumask *mask, int vector)
{
	unsigned int cpu, self = static_cast<unsigned int>(smp_processor_id());
	for_each_cpu(cpu, mask)
		if (cpu != self)
			default_send_IPI_single_phys(static_cast<int>(cpu), vector);
}

static void shortcut_allbutself(int vector)
{
	if (num_online_cpus() > 1)
		xapic_send_ipi(0, prepare_icr(APIC_DEST_ALLBUT, vector, APIC_DEST_LOGICAL));
}

static void shortcut_all(int vector) { xapic_send_ipi(0, prepare_icr(APIC_DEST_ALLINC, vector, APIC_DEST_LOGICAL)); }
static void physflat_allbutself(int vector) { physflat_send_IPI_mask_allbutself(cpu_online_mask, vector); }
static void physflat_all(int vector) { physflat_send_IPI_mask(cpu_online_mask, vector); }

static void default_send_IPI_self(int vector)
{
	xapic_send_ipi(0, prepare_icr(APIC_DEST_SELF, vector, APIC_DEST_PHYSICAL));
}

static u32 flat_calc_dest(unsigned int cpu) { return 1u << cpu; }
static u32 phys_calc_dest(unsigned int cpu) { return per_cpu(x86_cpu_to_apicid, cpu); }
static int flat_probe(void) { return 1; }
static int flat_madt_check(char *, char *) { return 1; }
static int flat_id_valid(u32 id) { return id < 0xff; }
static u32 flat_get_apic_id(unsigned long x) { return (x >> 24) & 0xff; }
static u32 flat_set_apic_id(unsigned int id) { return (id & 0xff) << 24; }

static void flat_init_apic_ldr(void)
{
	u32 id = 1u << smp_processor_id();
	apic->write(APIC_DFR, 0xffffffffu);
	u32 val = apic->read(APIC_LDR) & ~(0xffu << 24);
	apic->write(APIC_LDR, val | (id << 24));
}

static void noop_init_apic_ldr(void) {}
static int flat_phys_pkg_id(int initial_apic_id, int index_msb) { return initial_apic_id >> index_msb; }

static void native_eoi(u32 reg, u32 v) { apic->write(reg, v); }

// Memory-mapped access is reached through these so that host tests can run
// the drivers over fake registers.
static void mem_write(u32 reg, u32 v) { native_apic_mem_write(reg, v); }
static u32 mem_read(u32 reg) { return native_apic_mem_read(reg); }
void native_apic_wait_icr_idle(void);
u32 native_safe_apic_wait_icr_idle(void);
u64 native_apic_icr_read(void);
void native_apic_icr_write(u32 low, u32 id);

struct apic apic_flat = {
	.eoi_write = native_eoi,
	.write = mem_write,
	.read = mem_read,
	.wait_icr_idle = native_apic_wait_icr_idle,
	.safe_wait_icr_idle = native_safe_apic_wait_icr_idle,
	.send_IPI = default_send_IPI_single,
	.send_IPI_mask = flat_send_IPI_mask,
	.send_IPI_mask_allbutself = flat_send_IPI_mask_allbutself,
	.send_IPI_allbutself = shortcut_allbutself,
	.send_IPI_all = shortcut_all,
	.send_IPI_self = default_send_IPI_self,
	.dest_logical = APIC_DEST_LOGICAL,
	.disable_esr = 0,
	.irq_delivery_mode = 0,
	.irq_dest_mode = 1,
	.calc_dest_apicid = flat_calc_dest,
	.icr_read = native_apic_icr_read,
	.icr_write = native_apic_icr_write,
	.probe = flat_probe,
	.acpi_madt_oem_check = flat_madt_check,
	.apic_id_valid = flat_id_valid,
	.init_apic_ldr = flat_init_apic_ldr,
	.phys_pkg_id = flat_phys_pkg_id,
	.get_apic_id = flat_get_apic_id,
	.set_apic_id = flat_set_apic_id,
	.name = "flat",
};

struct apic apic_physflat = {
	.eoi_write = native_eoi,
	.write = mem_write,
	.read = mem_read,
	.wait_icr_idle = native_apic_wait_icr_idle,
	.safe_wait_icr_idle = native_safe_apic_wait_icr_idle,
	.send_IPI = default_send_IPI_single_phys,
	.send_IPI_mask = physflat_send_IPI_mask,
	.send_IPI_mask_allbutself = physflat_send_IPI_mask_allbutself,
	.send_IPI_allbutself = physflat_allbutself,
	.send_IPI_all = physflat_all,
	.send_IPI_self = default_send_IPI_self,
	.dest_logical = 0,
	.disable_esr = 0,
	.irq_delivery_mode = 0,
	.irq_dest_mode = 0,
	.calc_dest_apicid = phys_calc_dest,
	.icr_read = native_apic_icr_read,
	.icr_write = native_apic_icr_write,
	.probe = flat_probe,
	.acpi_madt_oem_check = flat_madt_check,
	.apic_id_valid = flat_id_valid,
	.init_apic_ldr = noop_init_apic_ldr,
	.phys_pkg_id = flat_phys_pkg_id,
	.get_apic_id = flat_get_apic_id,
	.set_apic_id = flat_set_apic_id,
	.name = "physical flat",
};

static void noop_write(u32, u32) {}
static u32 noop_read(u32) { return 0; }
static void noop_wait(void) {}
static u32 noop_safe_wait(void) { return 0; }
static void noop_ipi(int, int) {}
static void noop_ipi_mask(const cpumask *, int) {}
static void noop_ipi_vec(int) {}
static u32 noop_dest(unsigned int cpu) { return 1u << cpu; }
static u64 noop_icr_read(void) { return 0; }
static void noop_icr_write(u32, u32) {}
static int noop_probe(void) { return 0; }

struct apic apic_noop = {
	.eoi_write = noop_write,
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
	.irq_dest_mode = 1,
	.calc_dest_apicid = noop_dest,
	.icr_read = noop_icr_read,
	.icr_write = noop_icr_write,
	.probe = noop_probe,
	.apic_id_valid = flat_id_valid,
	.init_apic_ldr = noop_init_apic_ldr,
	.phys_pkg_id = flat_phys_pkg_id,
	.get_apic_id = flat_get_apic_id,
	.set_apic_id = flat_set_apic_id,
	.name = "noop",
};

struct apic *apic = &apic_flat;
int apic_verbosity;
