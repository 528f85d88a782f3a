// The local APIC of each CPU: set-up, stale-interrupt drain, the choice of
// interrupt mode, and the error and spurious vectors.
#include <asm/x86_init.h>
#include <asm/apic.h>
#include <asm/irq_vector_domain.h>
#include <asm/apic_timer.h>
#include <asm/cpufeature.h>
#include <asm/hardirq.h>
#include <asm/hw_irq.h>
#include <asm/i8259.h>
#include <asm/mp_config.h>
#include <asm/smp.h>
#include <korva/bug.h>
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/interrupt.h>
#include <korva/irqflags.h>
#include <korva/acpi.h>
#include <korva/dmi.h>
#include <korva/ioport.h>
#include <korva/printk.h>
#include <korva/smp.h>
#include <korva/string.h>

int apic_extnmi = APIC_EXTNMI_BSP;
int pic_mode;
u64 apic_phys;

enum apic_intr_mode_id {
	APIC_PIC,
	APIC_VIRTUAL_WIRE,
	APIC_VIRTUAL_WIRE_NO_CONFIG,
	APIC_SYMMETRIC_IO,
	APIC_SYMMETRIC_IO_NO_ROUTING,
};
int apic_intr_mode;


// Set once the register window is known: a panic before that (early
// start-up) must not touch it.
static bool lapic_window_known;

void clear_local_APIC(void)
{
	if (!x2apic_mode && !lapic_window_known)
		return;
	int maxlvt = lapic_get_maxlvt();
	if (maxlvt >= 3)
		apic_write(APIC_LVTERR, 0xfe | APIC_LVT_MASKED);
	apic_write(APIC_LVTT, apic_read(APIC_LVTT) | APIC_LVT_MASKED);
	apic_write(APIC_LVT0, apic_read(APIC_LVT0) | APIC_LVT_MASKED);
	apic_write(APIC_LVT1, apic_read(APIC_LVT1) | APIC_LVT_MASKED);
	if (maxlvt >= 4)
		apic_write(APIC_LVTPC, apic_read(APIC_LVTPC) | APIC_LVT_MASKED);
	if (maxlvt >= 5)
		apic_write(APIC_LVTTHMR, apic_read(APIC_LVTTHMR) | APIC_LVT_MASKED);
	if (maxlvt >= 6) {
		u32 v = apic_read(APIC_LVTCMCI);
		if (!(v & APIC_LVT_MASKED))
			apic_write(APIC_LVTCMCI, v | APIC_LVT_MASKED);
	}
	apic_write(APIC_LVTT, APIC_LVT_MASKED);
	apic_write(APIC_LVT0, APIC_LVT_MASKED);
	apic_write(APIC_LVT1, APIC_LVT_MASKED);
	if (maxlvt >= 3)
		apic_write(APIC_LVTERR, APIC_LVT_MASKED);
	if (maxlvt >= 4)
		apic_write(APIC_LVTPC, APIC_LVT_MASKED);
	if (maxlvt > 3) {
		apic_write(APIC_ESR, 0);
		apic_read(APIC_ESR);
	}
}

// Reads the eight 32-bit words of IRR or ISR into a 256-bit map.
static bool read_vector_regs(u32 base, apic_ir *ir)
{
	bool any = false;
	for (u32 i = 0; i < 8; i++) {
		ir->regs[i] = apic_read(base + i * 0x10);
		any |= ir->regs[i] != 0;
	}
	return any;
}

// Ends interrupts left in service by firmware or an earlier kernel.
// Returns whether the registers were found empty within 512 passes.
bool apic_pending_intr_clear(void)
{
	apic_ir irr, isr;
	for (int pass = 0; pass < 512; pass++) {
		bool pending = read_vector_regs(APIC_IRR, &irr);
		bool in_service = read_vector_regs(APIC_ISR, &isr);
		if (!pending && !in_service)
			return true;
		for (unsigned int bit = 0; bit < 256; bit++)
			if (test_bit(bit, isr.map))
				apic_eoi();
	}
	pr_warn("APIC: Stale IRR: %256pb ISR: %256pb\n", irr.map, isr.map);
	return false;
}

void setup_local_APIC(void)
{
	if (disable_apic)
		return;
	unsigned int cpu = static_cast<unsigned int>(smp_processor_id());
	apic_write(APIC_SPIV, apic_read(APIC_SPIV) & ~APIC_SPIV_APIC_ENABLED);
	if (apic->apic_id_registered)
		BUG_ON(!apic->apic_id_registered());
	apic->init_apic_ldr();
	apic_write(APIC_TASKPRI, apic_read(APIC_TASKPRI) & ~0xffu);
	apic_pending_intr_clear();
	apic_write(APIC_SPIV, apic_read(APIC_SPIV) | 0x1ff);

	u32 value = apic_read(APIC_LVT0) & APIC_LVT_MASKED;
	if (!cpu && (pic_mode || !value || skip_ioapic_setup)) {
		apic_write(APIC_LVT0, APIC_DM_EXTINT);
		apic_printk(APIC_VERBOSE, "enabled ExtINT on CPU#%d\n", cpu);
	} else {
		apic_write(APIC_LVT0, APIC_DM_EXTINT | APIC_LVT_MASKED);
		apic_printk(APIC_VERBOSE, "masked ExtINT on CPU#%d\n", cpu);
	}
	if ((!cpu && apic_extnmi != APIC_EXTNMI_NONE) || apic_extnmi == APIC_EXTNMI_ALL)
		apic_write(APIC_LVT1, APIC_DM_NMI);
	else
		apic_write(APIC_LVT1, APIC_DM_NMI | APIC_LVT_MASKED);
}

void lapic_setup_esr(void)
{
	if (apic->disable_esr) {
		pr_info("Leaving ESR disabled.\n");
		return;
	}
	int maxlvt = lapic_get_maxlvt();
	if (maxlvt > 3)
		apic_write(APIC_ESR, 0);
	u32 oldvalue = apic_read(APIC_ESR);
	apic_write(APIC_LVTERR, ERROR_APIC_VECTOR);
	if (maxlvt > 3)
		apic_write(APIC_ESR, 0);
	u32 value = apic_read(APIC_ESR);
	if (value != oldvalue)
		apic_printk(APIC_VERBOSE, "ESR value before enabling vector: 0x%08x  after: 0x%08x\n", oldvalue, value);
}

// A secondary processor's local APIC, as the boot processor set up its own.
void apic_ap_setup(void)
{
	setup_local_APIC();
	lapic_setup_esr();
}

void init_bsp_APIC(void)
{
	if (smp_found_config || !boot_cpu_has(X86_FEATURE_APIC) || disable_apic)
		return;
	clear_local_APIC();
	apic_write(APIC_SPIV, apic_read(APIC_SPIV) | 0x3ff);
	apic_write(APIC_LVT0, APIC_DM_EXTINT);
	apic_write(APIC_LVT1, apic_extnmi == APIC_EXTNMI_NONE ? (APIC_DM_NMI | APIC_LVT_MASKED) : APIC_DM_NMI);
}


static void apic_bsp_setup(bool upmode)
{
	// Alone, the boot CPU takes the APIC ID the tables would have given it.
	if (upmode) {
		if (apic->set_apic_id)
			apic_write(APIC_ID, apic->set_apic_id(boot_cpu_physical_apicid));
		memset(phys_cpu_present_map, 0, sizeof(phys_cpu_present_map));
		if (boot_cpu_physical_apicid < MAX_LOCAL_APIC_IDS)
			set_bit(boot_cpu_physical_apicid, phys_cpu_present_map);
	}
	setup_local_APIC();
	enable_IO_APIC();
	lapic_setup_esr();
	setup_IO_APIC();
	lapic_update_legacy_vectors();
}


// The local APIC switched off before the machine stops.
void disable_local_APIC(void)
{
	if (!x2apic_mode && !lapic_window_known)
		return;
	clear_local_APIC();
	apic_write(APIC_SPIV, apic_read(APIC_SPIV) & ~APIC_SPIV_APIC_ENABLED);
}

// Switched off before the machine stops, if it was ever in use.
void lapic_shutdown(void)
{
	if (!boot_cpu_has(X86_FEATURE_APIC) && (!smp_found_config || disable_apic))
		return;
	unsigned long flags;
	local_irq_save(flags);
	disable_local_APIC();
	local_irq_restore(flags);
}

// INTERIM (docs/interim.md): no interrupt remapping yet, so x2APIC mode
// depends on the hypervisor's word alone.
__weak int irq_remapping_prepare(void) { return -ENODEV; }
__weak int irq_remapping_enable(void) { return -ENODEV; }

// x2APIC mode is entered with every interrupt source masked: the IO-APIC
// entries and the 8259 are restored afterwards.
void enable_IR_x2apic(void)
{
	if (skip_ioapic_setup) {
		pr_info("Not enabling interrupt remapping due to skipped IO-APIC setup\n");
		return;
	}
	int ir_stat = irq_remapping_prepare();
	if (ir_stat < 0 && !boot_cpu_has(X86_FEATURE_X2APIC))
		return;
	int ret = save_ioapic_entries();
	if (ret) {
		pr_info("Saving IO-APIC state failed: %d\n", ret);
		return;
	}
	unsigned long flags;
	local_irq_save(flags);
	legacy_pic->mask_all();
	mask_ioapic_entries();
	if (ir_stat >= 0)
		ir_stat = irq_remapping_enable();
	try_to_enable_x2apic(ir_stat);
	if (ir_stat < 0)
		restore_ioapic_entries();
	legacy_pic->restore_mask();
	local_irq_restore(flags);
}

// The local APIC window learnt from firmware; the boot CPU's id is read
// from it once.
void register_lapic_address(u64 address)
{
	mp_lapic_addr = address;
	lapic_window_known = true;
	if (!x2apic_mode)
		apic_printk(APIC_VERBOSE, "mapped APIC to %16lx (%16lx)\n",
			    reinterpret_cast<unsigned long>(lapic_mmio_base()), static_cast<unsigned long>(address));
	if (boot_cpu_physical_apicid == 0xffffffffu && !disable_apic) {
		boot_cpu_physical_apicid = read_apic_id();
		boot_cpu_apic_version = static_cast<u8>(apic_read(APIC_LVR) & 0xff);
	}
}

void init_apic_mappings(void)
{
	apic_check_deadline_errata();
	if (x2apic_mode) {
		boot_cpu_physical_apicid = read_apic_id();
		return;
	}
	if (!smp_found_config && !boot_cpu_has(X86_FEATURE_APIC)) {
		pr_info("No local APIC present\n");
		pr_info("APIC: disable apic facility\n");
		pr_info("APIC: switched to apic NOOP\n");
		apic = &apic_noop;
	} else {
		if (!smp_found_config)
			mp_lapic_addr = APIC_DEFAULT_PHYS_BASE;
		apic_phys = mp_lapic_addr;
		lapic_window_known = true;
		// The MADT registers the window itself when it lists local APICs.
		if (!acpi_lapic && !smp_found_config)
			register_lapic_address(mp_lapic_addr);
	}
	u32 new_apicid = read_apic_id();
	if (boot_cpu_physical_apicid != new_apicid) {
		boot_cpu_physical_apicid = new_apicid;
		boot_cpu_apic_version = apic_read(APIC_LVR) & 0xff;
	}
}

void apic_intr_mode_init(void)
{
	bool upmode = false;
	if (boot_cpu_physical_apicid == 0xffffffffu && !disable_apic && boot_cpu_has(X86_FEATURE_APIC))
		boot_cpu_physical_apicid = read_apic_id();
	if (disable_apic) {
		pr_info("APIC disabled via kernel command line\n");
		apic_intr_mode = APIC_PIC;
	} else if (!boot_cpu_has(X86_FEATURE_APIC)) {
		disable_apic = 1;
		pr_info("APIC disabled by BIOS\n");
		apic_intr_mode = APIC_PIC;
	} else if (!smp_found_config) {
		disable_ioapic_support();
		if (!acpi_lapic_found()) {
			pr_info("APIC: ACPI MADT or MP tables are not detected\n");
			apic_intr_mode = APIC_VIRTUAL_WIRE_NO_CONFIG;
		} else {
			apic_intr_mode = APIC_VIRTUAL_WIRE;
		}
	} else if (!setup_max_cpus) {
		pr_info("APIC: SMP mode deactivated\n");
		apic_intr_mode = APIC_SYMMETRIC_IO_NO_ROUTING;
	} else if (read_apic_id() != boot_cpu_physical_apicid) {
		panic("Boot APIC ID in local APIC unexpected (%d vs %d)", read_apic_id(), boot_cpu_physical_apicid);
	} else {
		apic_intr_mode = APIC_SYMMETRIC_IO;
	}

	switch (apic_intr_mode) {
	case APIC_PIC:
		pr_info("APIC: Keep in PIC mode(8259)\n");
		return;
	case APIC_VIRTUAL_WIRE:
		pr_info("APIC: Switch to virtual wire mode setup\n");
		default_setup_apic_routing();
		break;
	case APIC_VIRTUAL_WIRE_NO_CONFIG:
		pr_info("APIC: Switch to virtual wire mode setup with no configuration\n");
		upmode = true;
		default_setup_apic_routing();
		break;
	case APIC_SYMMETRIC_IO:
		pr_info("APIC: Switch to symmetric I/O mode setup\n");
		default_setup_apic_routing();
		break;
	case APIC_SYMMETRIC_IO_NO_ROUTING:
		pr_info("APIC: Switch to symmetric I/O mode setup in no SMP routine\n");
		break;
	}
	apic_bsp_setup(upmode);
}

// The error and spurious vectors.
static const char *const error_interrupt_reason[] = {
	"Send CS error",  "Receive CS error", "Send accept error", "Receive accept error",
	"Redirectable IPI", "Send illegal vector", "Received illegal vector", "Illegal register address",
};

extern "C" void smp_error_interrupt(pt_regs *)
{
	irq_enter();
	if (lapic_get_maxlvt() > 3)
		apic_write(APIC_ESR, 0);
	u32 v = apic_read(APIC_ESR);
	apic_eoi();
	__atomic_fetch_add(&irq_err_count, 1, __ATOMIC_RELAXED);
	apic_printk(APIC_DEBUG, KERN_DEBUG "APIC error on CPU%d: %02x", smp_processor_id(), v);
	for (unsigned int i = 0; i < 8; i++)
		if (v & (1u << i))
			apic_printk(APIC_DEBUG, KERN_CONT " : %s", error_interrupt_reason[i]);
	apic_printk(APIC_DEBUG, KERN_CONT "\n");
	irq_exit();
}

extern "C" void smp_spurious_interrupt(pt_regs *regs)
{
	u8 vector = static_cast<u8>(~regs->orig_ax);
	irq_enter();
	inc_irq_stat(irq_spurious_count);
	// A real spurious vector needs no end of interrupt; one in service does.
	if (vector == SPURIOUS_APIC_VECTOR) {
		pr_info("Spurious APIC interrupt (vector 0xFF) on CPU#%d, should never happen.\n", smp_processor_id());
	} else if (apic_read(APIC_ISR + (vector / 32) * 0x10) & (1u << (vector & 0x1f))) {
		pr_info("Spurious interrupt (vector 0x%02x) on CPU#%d. Acked\n", vector, smp_processor_id());
		apic_eoi();
	} else {
		pr_info("Spurious interrupt (vector 0x%02x) on CPU#%d. Not pending!\n", vector, smp_processor_id());
	}
	irq_exit();
}

static int __init parse_lapic_off(char *)
{
	disable_apic = 1;
	setup_clear_cpu_cap(X86_FEATURE_APIC);
	return 0;
}
early_param("nolapic", parse_lapic_off);

static int __init parse_disableapic(char *arg) { return parse_lapic_off(arg); }
early_param("disableapic", parse_disableapic);

static int __init apic_set_verbosity(char *arg)
{
	// Bare "apic" allows the IO-APIC set-up that "noapic" skipped.
	if (!arg) {
		skip_ioapic_setup = 0;
		return 0;
	}
	if (strcmp("debug", arg) == 0) {
		apic_verbosity = APIC_DEBUG;
	} else if (strcmp("verbose", arg) == 0) {
		apic_verbosity = APIC_VERBOSE;
	} else {
		pr_warn("APIC Verbosity level %s not recognised use apic=verbose or apic=debug\n", arg);
		return -EINVAL;
	}
	return 0;
}
early_param("apic", apic_set_verbosity);

static int __init apic_set_extnmi(char *arg)
{
	if (!arg)
		return -EINVAL;
	if (!strncmp("all", arg, 3)) {
		apic_extnmi = APIC_EXTNMI_ALL;
	} else if (!strncmp("none", arg, 4)) {
		apic_extnmi = APIC_EXTNMI_NONE;
	} else if (!strncmp("bsp", arg, 3)) {
		apic_extnmi = APIC_EXTNMI_BSP;
	} else {
		pr_warn("Unknown external NMI delivery mode `%s' ignored\n", arg);
		return -EINVAL;
	}
	return 0;
}
early_param("apic_extnmi", apic_set_extnmi);

static int __init parse_lapic(char *arg)
{
	if (arg && !strncmp(arg, "notscdeadline", 13))
		setup_clear_cpu_cap(X86_FEATURE_TSC_DEADLINE_TIMER);
	return 0;
}
early_param("lapic", parse_lapic);

// The register page in the I/O memory tree.
static resource lapic_resource = {0, 0, "Local APIC", IORESOURCE_MEM | IORESOURCE_BUSY, 0, nullptr, nullptr, nullptr};

static int __init lapic_insert_resource(void)
{
	if (!apic_phys)
		return -1;
	lapic_resource.start = apic_phys;
	lapic_resource.end = apic_phys + 0xfff;
	insert_resource(&iomem_resource, &lapic_resource);
	return 0;
}
late_initcall(lapic_insert_resource);

// Multi-chassis machines whose TSCs are not kept in step across chassis.
static int multi_checked;
static int multi;

static int set_multi(const dmi_system_id *d)
{
	if (multi)
		return 0;
	pr_info("APIC: %s detected, Multi Chassis\n", d->ident);
	multi = 1;
	return 0;
}

static const dmi_system_id multi_dmi_table[] = {
	{set_multi, "IBM System Summit2", {DMI_MATCH(DMI_SYS_VENDOR, "IBM"), DMI_MATCH(DMI_PRODUCT_NAME, "Summit2")}, nullptr},
	{},
};

int apic_is_clustered_box(void)
{
	if (!multi_checked) {
		dmi_check_system(multi_dmi_table);
		multi_checked = 1;
	}
	return multi;
}

// For n siblings the thread number is the low bits of the APIC ID below
// the highest set bit of n.
bool apic_id_is_primary_thread(unsigned int apicid)
{
	if (smp_num_siblings == 1)
		return true;
	unsigned int bits = 31 - static_cast<unsigned int>(__builtin_clz(static_cast<unsigned int>(smp_num_siblings)));
	return !(apicid & ((1u << bits) - 1));
}

int setup_profiling_timer(unsigned int) { return -EINVAL; }
