// Switching the local APICs between xAPIC (memory-mapped) and x2APIC (MSR)
// mode: what firmware left, the "nox2apic" option, and the boot-time choice
// made with interrupt remapping in view. Each AP follows the boot CPU's
// final state.
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/x86_init.h>
#include <korva/init.h>
#include <korva/panic.h>
#include <korva/printk.h>

bool x2apic_mode;
int x2apic_state = X2APIC_OFF;

void __x2apic_enable(void)
{
	static bool reported;
	u64 msr = apic_msr_read_hook(MSR_IA32_APICBASE);
	if (msr & APICBASE_X2APIC_ENABLE)
		return;
	apic_msr_write_hook(MSR_IA32_APICBASE, msr | APICBASE_X2APIC_ENABLE);
	if (!reported) {
		reported = true;
		pr_info("x2apic enabled\n");
	}
}

// Leaving x2APIC mode goes through the disabled state: the architecture
// refuses a direct switch back to xAPIC.
void __x2apic_disable(void)
{
	static bool reported;
	if (!boot_cpu_has(X86_FEATURE_APIC))
		return;
	u64 msr = apic_msr_read_hook(MSR_IA32_APICBASE);
	if (!(msr & APICBASE_X2APIC_ENABLE))
		return;
	apic_msr_write_hook(MSR_IA32_APICBASE, msr & ~(APICBASE_X2APIC_ENABLE | APICBASE_XAPIC_ENABLE));
	apic_msr_write_hook(MSR_IA32_APICBASE, (msr & ~APICBASE_X2APIC_ENABLE) | APICBASE_XAPIC_ENABLE);
	if (!reported) {
		reported = true;
		pr_info("x2apic disabled\n");
	}
}

void check_x2apic(void)
{
	if (x2apic_enabled()) {
		pr_info("x2apic: enabled by BIOS, switching to x2apic ops\n");
		x2apic_mode = true;
		x2apic_state = X2APIC_ON;
	} else if (!boot_cpu_has(X86_FEATURE_X2APIC)) {
		x2apic_state = X2APIC_DISABLED;
	}
}

void x2apic_setup(void)
{
	if (x2apic_state == X2APIC_ON)
		__x2apic_enable();
	else if (boot_cpu_has(X86_FEATURE_APIC))
		__x2apic_disable();
}

// An APIC ID above 254 cannot be expressed in xAPIC mode: such a machine
// stays in x2APIC mode whatever it is told.
static void x2apic_disable(void)
{
	int state = x2apic_state;
	x2apic_mode = false;
	x2apic_state = X2APIC_DISABLED;
	if (state != X2APIC_ON)
		return;
	u32 x2apic_id = read_apic_id();
	if (x2apic_id >= 255)
		panic("Cannot disable x2apic, id: %08x\n", x2apic_id);
	__x2apic_disable();
	register_lapic_address(mp_lapic_addr);
}

static void x2apic_enable(void)
{
	if (x2apic_state != X2APIC_OFF)
		return;
	x2apic_mode = true;
	x2apic_state = X2APIC_ON;
	__x2apic_enable();
}

// Without remapping in x2APIC mode, only a hypervisor can promise that
// interrupts reach every APIC ID; it then limits them to 8 bits and
// physical destinations.
void try_to_enable_x2apic(int remap_mode)
{
	if (x2apic_state == X2APIC_DISABLED)
		return;
	if (remap_mode != IRQ_REMAP_X2APIC_MODE) {
		if (!x86_init.hyper.x2apic_available || !x86_init.hyper.x2apic_available()) {
			pr_info("x2apic: IRQ remapping doesn't support X2APIC mode\n");
			x2apic_disable();
			return;
		}
		x2apic_set_max_apicid(255);
		x2apic_phys = 1;
	}
	x2apic_enable();
}

int __init setup_nox2apic(char *)
{
	if (x2apic_enabled()) {
		u32 apicid = static_cast<u32>(apic_msr_read_hook(APIC_BASE_MSR + (APIC_ID >> 4)));
		if (apicid >= 255) {
			pr_warn("Apicid: %08x, cannot enforce nox2apic\n", apicid);
			return 0;
		}
		pr_warn("x2apic already enabled.\n");
		__x2apic_disable();
	}
	setup_clear_cpu_cap(X86_FEATURE_X2APIC);
	x2apic_state = X2APIC_DISABLED;
	x2apic_mode = false;
	return 0;
}
early_param("nox2apic", setup_nox2apic);
