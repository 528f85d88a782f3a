// x2APIC: registers as MSRs (offset R is MSR 0x800 + R / 16, the ICR is the
// 64-bit MSR 0x830) and the physical-destination driver.
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/msi.h>
#include <asm/msr.h>
#include <korva/acpi.h>
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/irqflags.h>
#include <korva/smp.h>

static u64 native_msr_read(u32 msr) { return rdmsr(msr); }
static void native_msr_write(u32 msr, u64 v) { wrmsr(msr, v); }
#ifdef KORVA_HOST
// Host programs have no exception table: their MSRs are always fakes.
static int native_msr_read_safe(u32, u64 *) { return -EIO; }
#else
static int native_msr_read_safe(u32 msr, u64 *val) { return rdmsrl_safe(msr, val); }
#endif
u64 (*apic_msr_read_hook)(u32 msr) = native_msr_read;
void (*apic_msr_write_hook)(u32 msr, u64 v) = native_msr_write;
int (*apic_msr_read_safe_hook)(u32 msr, u64 *val) = native_msr_read_safe;

int x2apic_phys;
u32 x2apic_max_apicid;

// A read that faults counts as x2APIC off.
bool apic_is_x2apic_enabled(void)
{
	u64 msr;
	if (apic_msr_read_safe_hook(MSR_IA32_APICBASE, &msr))
		return false;
	return msr & APICBASE_X2APIC_ENABLE;
}

bool x2apic_enabled(void) { return boot_cpu_has(X86_FEATURE_X2APIC) && apic_is_x2apic_enabled(); }

u32 native_apic_msr_read(u32 reg)
{
	if (reg == APIC_DFR)
		return ~0u;
	return static_cast<u32>(apic_msr_read_hook(APIC_BASE_MSR + (reg >> 4)));
}

void native_apic_msr_write(u32 reg, u32 v)
{
	if (reg == APIC_DFR || reg == APIC_ID || reg == APIC_LDR || reg == APIC_LVR)
		return;
	apic_msr_write_hook(APIC_BASE_MSR + (reg >> 4), v);
}

static void native_apic_msr_eoi_write(u32, u32) { apic_msr_write_hook(APIC_BASE_MSR + (APIC_EOI >> 4), 0); }

void native_x2apic_icr_write(u32 low, u32 id)
{
	apic_msr_write_hook(APIC_BASE_MSR + (APIC_ICR >> 4), (static_cast<u64>(id) << 32) | low);
}

u64 native_x2apic_icr_read(void) { return apic_msr_read_hook(APIC_BASE_MSR + (APIC_ICR >> 4)); }

// x2APIC has no busy state to wait for.
void native_x2apic_wait_icr_idle(void) {}
u32 native_safe_x2apic_wait_icr_idle(void) { return 0; }


DECLARE_PER_CPU(u32, x86_cpu_to_apicid);

// MSR writes to the x2APIC are not ordered with earlier memory writes: an
// IPI could overtake the data it announces.
static inline void x2apic_wrmsr_fence(void) { asm volatile("mfence; lfence" ::: "memory"); }

// Vector 2 asks for NMI delivery: the vector field is left empty then.
static u32 x2apic_icr_low(int vector, u32 dest_mode)
{
	if (vector == 2)
		return APIC_DM_NMI | dest_mode;
	return static_cast<u32>(vector) | APIC_DM_FIXED | dest_mode;
}

static void x2apic_send_IPI(int cpu, int vector)
{
	u32 dest = per_cpu(x86_cpu_to_apicid, static_cast<unsigned int>(cpu));
	x2apic_wrmsr_fence();
	native_x2apic_icr_write(x2apic_icr_low(vector, APIC_DEST_PHYSICAL), dest);
}

static void __x2apic_send_IPI_mask(const cpumask *mask, int vector, u32 which)
{
	unsigned int cpu, self = static_cast<unsigned int>(smp_processor_id());
	unsigned long flags;
	x2apic_wrmsr_fence();
	local_irq_save(flags);
	for_each_cpu(cpu, mask) {
		if (which == APIC_DEST_ALLBUT && cpu == self)
			continue;
		native_x2apic_icr_write(x2apic_icr_low(vector, APIC_DEST_PHYSICAL), per_cpu(x86_cpu_to_apicid, cpu));
	}
	local_irq_restore(flags);
}

static void x2apic_send_IPI_mask(const cpumask *mask, int vector)
{
	__x2apic_send_IPI_mask(mask, vector, APIC_DEST_ALLINC);
}
static void x2apic_send_IPI_mask_allbutself(const cpumask *mask, int vector)
{
	__x2apic_send_IPI_mask(mask, vector, APIC_DEST_ALLBUT);
}
static void x2apic_send_IPI_allbutself(int vector) { __x2apic_send_IPI_mask(cpu_online_mask, vector, APIC_DEST_ALLBUT); }
static void x2apic_send_IPI_all(int vector) { __x2apic_send_IPI_mask(cpu_online_mask, vector, APIC_DEST_ALLINC); }
static void x2apic_send_IPI_self(int vector) { apic->write(APIC_SELF_IPI, static_cast<u32>(vector)); }

void x2apic_set_max_apicid(u32 apicid) { x2apic_max_apicid = apicid; }
int x2apic_apic_id_valid(u32 apicid) { return !(x2apic_max_apicid && apicid > x2apic_max_apicid); }
static int x2apic_apic_id_registered(void) { return 1; }
static u32 x2apic_get_apic_id(unsigned long id) { return static_cast<u32>(id); }
static u32 x2apic_set_apic_id(unsigned int id) { return id; }
static int x2apic_phys_pkg_id(int initial_apicid, int index_msb) { return initial_apicid >> index_msb; }
static void x2apic_init_ldr(void) {}

static int x2apic_fadt_phys(void)
{
	if (!acpi_fadt_forces_physical())
		return 0;
	printk(KERN_DEBUG "System requires x2apic physical mode\n");
	return 1;
}

static int x2apic_acpi_madt_oem_check(char *, char *)
{
	return x2apic_enabled() && (x2apic_phys || x2apic_fadt_phys());
}

// Once chosen the driver is kept, but only while the registers are MSRs: a
// machine that left x2APIC mode must not reach its APIC through them.
static int x2apic_phys_probe(void)
{
	if (!x2apic_mode)
		return 0;
	if (x2apic_phys || x2apic_fadt_phys())
		return 1;
	return apic == &apic_x2apic_phys;
}

static int __init set_x2apic_phys_mode(char *)
{
	x2apic_phys = 1;
	return 0;
}
early_param("x2apic_phys", set_x2apic_phys_mode);

struct apic apic_x2apic_phys = {
	.eoi_write = native_apic_msr_eoi_write,
	.native_eoi_write = nullptr,
	.write = native_apic_msr_write,
	.read = native_apic_msr_read,
	.wait_icr_idle = native_x2apic_wait_icr_idle,
	.safe_wait_icr_idle = native_safe_x2apic_wait_icr_idle,
	.send_IPI = x2apic_send_IPI,
	.send_IPI_mask = x2apic_send_IPI_mask,
	.send_IPI_mask_allbutself = x2apic_send_IPI_mask_allbutself,
	.send_IPI_allbutself = x2apic_send_IPI_allbutself,
	.send_IPI_all = x2apic_send_IPI_all,
	.send_IPI_self = x2apic_send_IPI_self,
	.dest_logical = 0,
	.disable_esr = 0,
	.irq_delivery_mode = 0,
	.irq_dest_mode = 0,
	.calc_dest_apicid = apic_default_calc_apicid,
	.icr_read = native_x2apic_icr_read,
	.icr_write = native_x2apic_icr_write,
	.probe = x2apic_phys_probe,
	.acpi_madt_oem_check = x2apic_acpi_madt_oem_check,
	.apic_id_valid = x2apic_apic_id_valid,
	.apic_id_registered = x2apic_apic_id_registered,
	.check_apicid_used = nullptr,
	.init_apic_ldr = x2apic_init_ldr,
	.ioapic_phys_id_map = nullptr,
	.setup_apic_routing = nullptr,
	.cpu_present_to_apicid = default_cpu_present_to_apicid,
	.apicid_to_cpu_present = nullptr,
	.check_phys_apicid_present = default_check_phys_apicid_present,
	.phys_pkg_id = x2apic_phys_pkg_id,
	.get_apic_id = x2apic_get_apic_id,
	.set_apic_id = x2apic_set_apic_id,
	.wakeup_secondary_cpu = nullptr,
	.inquire_remote_apic = nullptr,
	.name = "physical x2apic",
};
