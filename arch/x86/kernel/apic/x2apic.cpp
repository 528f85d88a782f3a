// x2APIC: registers as MSRs (offset R is MSR 0x800 + R / 16, the ICR is the
// 64-bit MSR 0x830) and the physical and cluster drivers' IPI encodings.
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/msi.h>
#include <korva/smp.h>

static u64 native_msr_read(u32 msr) { return rdmsr(msr); }
static void native_msr_write(u32 msr, u64 v) { wrmsr(msr, v); }
u64 (*apic_msr_read_hook)(u32 msr) = native_msr_read;
void (*apic_msr_write_hook)(u32 msr, u64 v) = native_msr_write;

constexpr u32 X2APIC_ENABLE = 1u << 10;
constexpr u32 XAPIC_ENABLE = 1u << 11;

bool x2apic_enabled(void)
{
	if (!boot_cpu_has(X86_FEATURE_X2APIC))
		return false;
	u64 msr = apic_msr_read_hook(MSR_IA32_APICBASE);
	return msr & X2APIC_ENABLE;
}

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

static u64 native_x2apic_icr_read(void) { return apic_msr_read_hook(APIC_BASE_MSR + (APIC_ICR >> 4)); }

static void x2apic_wait_icr_idle(void) {}
static u32 safe_x2apic_wait_icr_idle(void) { return 0; }

DECLARE_PER_CPU(u32, x86_cpu_to_apicid);

static void x2apic_send_IPI(int cpu, int vector)
{
	u32 dest = per_cpu(x86_cpu_to_apicid, static_cast<unsigned int>(cpu));
	// Vector 2 asks for NMI delivery.
	u32 low = vector == 2 ? APIC_DM_NMI : static_cast<u32>(vector) | APIC_DM_FIXED;
	native_x2apic_icr_write(low | APIC_DEST_PHYSICAL, dest);
}

static void x2apic_send_IPI_mask(const cpumask *mask, int vector)
{
	unsigned int cpu;
	for_each_cpu(cpu, mask)
		x2apic_send_IPI(static_cast<int>(cpu), vector);
}

static void x2apic_send_IPI_mask_allbutself(const cpumask *mask, int vector)
{
	unsigned int cpu, self = static_cast<unsigned int>(smp_processor_id());
	for_each_cpu(cpu, mask)
		if (cpu != self)
			x2apic_send_IPI(static_cast<int>(cpu), vector);
}

static void x2apic_send_IPI_allbutself(int vector) { x2apic_send_IPI_mask_allbutself(cpu_online_mask, vector); }
static void x2apic_send_IPI_all(int vector) { x2apic_send_IPI_mask(cpu_online_mask, vector); }
static void x2apic_send_IPI_self(int vector)
{
	apic_msr_write_hook(APIC_BASE_MSR + (APIC_SELF_IPI >> 4), static_cast<u32>(vector));
}
static u32 x2apic_calc_dest(unsigned int cpu) { return per_cpu(x86_cpu_to_apicid, cpu); }
static int x2apic_id_valid(u32) { return 1; }
static u32 x2apic_get_apic_id(unsigned long id) { return static_cast<u32>(id); }
static u32 x2apic_set_apic_id(unsigned int id) { return id; }
static int x2apic_phys_pkg_id(int initial_apicid, int index_msb) { return initial_apicid >> index_msb; }
static void x2apic_init_ldr(void) {}

struct apic apic_x2apic_phys = {
	.eoi_write = native_apic_msr_eoi_write,
	.write = native_apic_msr_write,
	.read = native_apic_msr_read,
	.wait_icr_idle = x2apic_wait_icr_idle,
	.safe_wait_icr_idle = safe_x2apic_wait_icr_idle,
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
	.calc_dest_apicid = x2apic_calc_dest,
	.icr_read = native_x2apic_icr_read,
	.icr_write = native_x2apic_icr_write,
	.apic_id_valid = x2apic_id_valid,
	.init_apic_ldr = x2apic_init_ldr,
	.phys_pkg_id = x2apic_phys_pkg_id,
	.get_apic_id = x2apic_get_apic_id,
	.set_apic_id = x2apic_set_apic_id,
	.name = "physical x2apic",
};
