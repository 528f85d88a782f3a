// What boot learns from the ACPI tables: processors, I/O APICs and legacy
// interrupt overrides from the MADT, the SCI and PM timer from the FADT,
// and the HPET address.
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/hpet.h>
#include <asm/x86_init.h>
#include <asm/mp_config.h>
#include <asm/smp.h>
#include <korva/bitmap.h>
#include <korva/acpi.h>
#include <korva/dmi.h>
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/printk.h>
#include <korva/string.h>
#include <korva/ioport.h>
#include <korva/sprintf.h>

int acpi_lapic;
int acpi_ioapic;
int acpi_strict;
int acpi_force;
int acpi_skip_timer_override;
int acpi_use_timer_override;
int acpi_fix_pin2_polarity;
int acpi_sci_flags;
int acpi_disable_cmcff;
u32 acpi_sci_override_gsi = 0xffffffffu;
int acpi_irq_model; // 0 PIC, 1 I/O APIC
u64 acpi_lapic_addr = APIC_DEFAULT_PHYS_BASE;
int sbf_port = -1;
u32 isa_irq_to_gsi[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr u32 INVALID_GSI = 0xffffffffu;
unsigned long hpet_address;
resource *hpet_res;
u8 hpet_blockid;
u32 pmtmr_ioport;
u8 acpi_century;
int num_processors, disabled_cpus;
u32 acpi_cpu_apicids[64];

bool acpi_lapic_found(void) { return acpi_lapic; }
__weak void register_lapic_address(u64 address) { mp_lapic_addr = address; }

static void disable_acpi(void)
{
	acpi_disabled = 1;
	acpi_pci_disabled = 1;
	acpi_noirq = 1;
}

// Machines whose firmware tables are known to be broken.
static int dmi_disable_acpi(const dmi_system_id *d)
{
	if (!acpi_force) {
		pr_notice("%s detected: acpi off\n", d->ident);
		disable_acpi();
	} else {
		pr_notice("Warning: DMI blacklist says broken, but acpi forced\n");
	}
	return 0;
}

static int disable_acpi_irq(const dmi_system_id *d)
{
	if (!acpi_force) {
		pr_notice("%s detected: force use of acpi=noirq\n", d->ident);
		acpi_noirq = 1;
	}
	return 0;
}

static int disable_acpi_pci(const dmi_system_id *d)
{
	if (!acpi_force) {
		pr_notice("%s detected: force use of pci=noacpi\n", d->ident);
		acpi_pci_disabled = 1;
		acpi_noirq = 1;
	}
	return 0;
}

static int dmi_ignore_irq0_timer_override(const dmi_system_id *d)
{
	if (!acpi_skip_timer_override) {
		pr_notice("%s detected: Ignoring BIOS IRQ0 override\n", d->ident);
		acpi_skip_timer_override = 1;
	}
	return 0;
}

extern const dmi_system_id acpi_dmi_table[], acpi_dmi_table_late[];
const dmi_system_id acpi_dmi_table[] = {
	{dmi_disable_acpi, "IBM Thinkpad",
	 {DMI_MATCH(DMI_BOARD_VENDOR, "IBM"), DMI_MATCH(DMI_BOARD_NAME, "2629H1G")}, nullptr},
	{disable_acpi_irq, "ASUS A7V",
	 {DMI_MATCH(DMI_BOARD_VENDOR, "ASUSTeK Computer INC"), DMI_MATCH(DMI_BOARD_NAME, "<A7V>"),
	  DMI_MATCH(DMI_BIOS_VERSION, "ASUS A7V ACPI BIOS Revision 1007")},
	 nullptr},
	{disable_acpi_irq, "IBM Thinkpad 600 Series 2645",
	 {DMI_MATCH(DMI_BOARD_VENDOR, "IBM"), DMI_MATCH(DMI_BOARD_NAME, "2645")}, nullptr},
	{disable_acpi_irq, "IBM Thinkpad 600 Series 2646",
	 {DMI_MATCH(DMI_BOARD_VENDOR, "IBM"), DMI_MATCH(DMI_BOARD_NAME, "2646")}, nullptr},
	{disable_acpi_pci, "ASUS PR-DLS",
	 {DMI_MATCH(DMI_BOARD_VENDOR, "ASUSTeK Computer INC."), DMI_MATCH(DMI_BOARD_NAME, "PR-DLS"),
	  DMI_MATCH(DMI_BIOS_VERSION, "ASUS PR-DLS ACPI BIOS Revision 1010"),
	  DMI_MATCH(DMI_BIOS_DATE, "03/21/2003")},
	 nullptr},
	{disable_acpi_pci, "Acer TravelMate 36x Laptop",
	 {DMI_MATCH(DMI_SYS_VENDOR, "Acer"), DMI_MATCH(DMI_PRODUCT_NAME, "TravelMate 360")}, nullptr},
	{},
};

const dmi_system_id acpi_dmi_table_late[] = {
	{dmi_ignore_irq0_timer_override, "HP nx6115 laptop",
	 {DMI_MATCH(DMI_SYS_VENDOR, "Hewlett-Packard"), DMI_MATCH(DMI_PRODUCT_NAME, "HP Compaq nx6115")},
	 nullptr},
	{dmi_ignore_irq0_timer_override, "HP NX6125 laptop",
	 {DMI_MATCH(DMI_SYS_VENDOR, "Hewlett-Packard"), DMI_MATCH(DMI_PRODUCT_NAME, "HP Compaq nx6125")},
	 nullptr},
	{dmi_ignore_irq0_timer_override, "HP NX6325 laptop",
	 {DMI_MATCH(DMI_SYS_VENDOR, "Hewlett-Packard"), DMI_MATCH(DMI_PRODUCT_NAME, "HP Compaq nx6325")},
	 nullptr},
	{dmi_ignore_irq0_timer_override, "HP 6715b laptop",
	 {DMI_MATCH(DMI_SYS_VENDOR, "Hewlett-Packard"), DMI_MATCH(DMI_PRODUCT_NAME, "HP Compaq 6715b")},
	 nullptr},
	{dmi_ignore_irq0_timer_override, "FUJITSU SIEMENS",
	 {DMI_MATCH(DMI_SYS_VENDOR, "FUJITSU SIEMENS"), DMI_MATCH(DMI_PRODUCT_NAME, "AMILO PRO V2030")},
	 nullptr},
	{},
};

void acpi_boot_table_init(void)
{
	dmi_check_system(acpi_dmi_table);
	if (acpi_disabled)
		return;
	if (acpi_locate_initial_tables()) {
		disable_acpi();
		return;
	}
	acpi_reserve_initial_tables();
}

static int acpi_parse_sbf(acpi_table_header *table)
{
	sbf_port = reinterpret_cast<const u8 *>(table)[36];
	return 0;
}

static int acpi_parse_madt(acpi_table_header *table)
{
	if (!boot_cpu_has(X86_FEATURE_APIC))
		return -EINVAL;
	if (!table) {
		pr_warn("ACPI: Unable to map MADT\n");
		return -ENODEV;
	}
	auto *madt = reinterpret_cast<acpi_table_madt *>(table);
	default_acpi_madt_oem_check(madt->header.oem_id, madt->header.oem_table_id);
	if (madt->address) {
		acpi_lapic_addr = madt->address;
		printk(KERN_DEBUG "ACPI: Local APIC address 0x%08x\n", madt->address);
	}
	return 0;
}

static int acpi_parse_lapic_addr_ovr(acpi_subtable_header *header, const unsigned long end)
{
	auto *ovr = reinterpret_cast<acpi_madt_local_apic_override *>(header);
	if (bad_madt_entry(header, end, sizeof(*ovr)))
		return -EINVAL;
	acpi_lapic_addr = ovr->address;
	return 0;
}

int early_acpi_boot_init(void)
{
	if (acpi_disabled)
		return 1;
	acpi_table_parse(ACPI_SIG_BOOT, acpi_parse_sbf);
	if (acpi_blacklisted()) {
		if (acpi_force) {
			pr_warn("ACPI: acpi=force override\n");
		} else {
			pr_warn("ACPI: Disabling ACPI support\n");
			disable_acpi();
			return 1;
		}
	}
	if (!acpi_table_parse(ACPI_SIG_MADT, acpi_parse_madt) && boot_cpu_has(X86_FEATURE_APIC)) {
		int count = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC_OVERRIDE, acpi_parse_lapic_addr_ovr, 0);
		if (count < 0) {
			pr_err("ACPI: Error parsing LAPIC address override entry\n");
			if (count == -EINVAL) {
				pr_err("ACPI: Invalid BIOS MADT, disabling ACPI\n");
				disable_acpi();
			}
			return 0;
		}
		register_lapic_address(acpi_lapic_addr);
	}
	if (acpi_gbl_FADT.flags & ACPI_FADT_HW_REDUCED)
		x86_init.acpi.reduced_hw_early_init();
	return 0;
}


// Each processor's ACPI id, written through the early table until the
// per-CPU areas exist.
static constinit struct acpiid_table {
	u32 id[NR_CPUS];
	constexpr acpiid_table() : id{}
	{
		for (u32 &x : id)
			x = 0xffffffffu;
	}
} acpiid_early;
u32 *x86_cpu_to_acpiid_early_ptr = acpiid_early.id;
DEFINE_PER_CPU(u32, x86_cpu_to_acpiid) = 0xffffffffu;

// The processor number the APIC layer gives, or a negative error.
int acpi_register_lapic(u32 id, u32 acpiid, u8 enabled)
{
	if (id >= 32768) {
		pr_info("ACPI: skipped apicid that is too big\n");
		return -EINVAL;
	}
	if (!enabled) {
		++disabled_cpus;
		return -EINVAL;
	}
	if (num_processors < 64)
		acpi_cpu_apicids[num_processors] = static_cast<u32>(id);
	// The MADT has no version: every processor is taken to match the boot
	// processor, once its id is known.
	int ver = boot_cpu_physical_apicid != 0xffffffffu ? boot_cpu_apic_version : 0;
	int cpu = generic_processor_info(static_cast<int>(id), ver);
	if (cpu >= 0) {
		if (x86_cpu_to_acpiid_early_ptr)
			x86_cpu_to_acpiid_early_ptr[cpu] = acpiid;
		else
			per_cpu(x86_cpu_to_acpiid, static_cast<unsigned int>(cpu)) = acpiid;
	}
	return cpu;
}

static int acpi_parse_lapic(acpi_subtable_header *header, const unsigned long end)
{
	auto *p = reinterpret_cast<acpi_madt_local_apic *>(header);
	if (bad_madt_entry(header, end, sizeof(*p)))
		return -EINVAL;
	if (p->id == 0xff)
		return 0;
	acpi_register_lapic(p->id, p->processor_id, p->lapic_flags & ACPI_MADT_ENABLED);
	return 0;
}

static int acpi_parse_x2apic(acpi_subtable_header *header, const unsigned long end)
{
	auto *p = reinterpret_cast<acpi_madt_local_x2apic *>(header);
	if (bad_madt_entry(header, end, sizeof(*p)))
		return -EINVAL;
	if (p->local_apic_id == 0xffffffffu)
		return 0;
	if (apic->apic_id_valid && !apic->apic_id_valid(p->local_apic_id)) {
		if (p->lapic_flags & ACPI_MADT_ENABLED)
			pr_warn("ACPI: x2apic entry ignored\n");
		return 0;
	}
	acpi_register_lapic(p->local_apic_id, p->uid, p->lapic_flags & ACPI_MADT_ENABLED);
	return 0;
}

static int acpi_parse_sapic(acpi_subtable_header *header, const unsigned long end)
{
	auto *p = reinterpret_cast<acpi_madt_local_sapic *>(header);
	if (bad_madt_entry(header, end, sizeof(*p)))
		return -EINVAL;
	acpi_table_print_madt_entry(header);
	acpi_register_lapic(static_cast<u32>(p->id << 8 | p->eid), p->processor_id, p->lapic_flags & ACPI_MADT_ENABLED);
	return 0;
}

static int acpi_parse_x2apic_nmi(acpi_subtable_header *header, const unsigned long end)
{
	auto *p = reinterpret_cast<acpi_madt_local_x2apic_nmi *>(header);
	if (bad_madt_entry(header, end, sizeof(*p)))
		return -EINVAL;
	acpi_table_print_madt_entry(header);
	if (p->lint != 1)
		pr_warn("ACPI: NMI not connected to LINT 1!\n");
	return 0;
}

static int acpi_parse_nmi_src(acpi_subtable_header *header, const unsigned long end)
{
	auto *p = reinterpret_cast<acpi_madt_nmi_source *>(header);
	if (bad_madt_entry(header, end, sizeof(*p)))
		return -EINVAL;
	acpi_table_print_madt_entry(header);
	return 0;
}

static int acpi_parse_lapic_nmi(acpi_subtable_header *header, const unsigned long end)
{
	auto *p = reinterpret_cast<acpi_madt_local_apic_nmi *>(header);
	if (bad_madt_entry(header, end, sizeof(*p)))
		return -EINVAL;
	if (p->lint != 1)
		pr_warn("ACPI: NMI not connected to LINT 1!\n");
	return 0;
}

static int acpi_parse_ioapic(acpi_subtable_header *header, const unsigned long end)
{
	auto *p = reinterpret_cast<acpi_madt_io_apic *>(header);
	if (bad_madt_entry(header, end, sizeof(*p)))
		return -EINVAL;
	ioapic_domain_cfg cfg = {
		.type = p->global_irq_base < 16 ? IOAPIC_DOMAIN_LEGACY : IOAPIC_DOMAIN_DYNAMIC,
		.ops = nullptr, // the IO-APIC's own domain operations
		.dev = nullptr,
	};
	mp_register_ioapic(p->id, p->address, p->global_irq_base, &cfg);
	return 0;
}

static int mp_register_ioapic_irq(u8 bus_irq, u8 polarity, u8 trigger, u32 gsi)
{
	int ioapic = mp_find_ioapic(gsi);
	if (ioapic < 0) {
		pr_warn("Failed to find ioapic for gsi : %u\n", gsi);
		return ioapic;
	}
	int pin = mp_find_ioapic_pin(ioapic, gsi);
	mpc_intsrc m = {};
	m.type = MP_INTSRC;
	m.irqtype = mp_INT;
	m.irqflag = static_cast<unsigned short>((trigger << 2) | polarity);
	m.srcbus = MP_ISA_BUS;
	m.srcbusirq = bus_irq;
	m.dstapic = static_cast<unsigned char>(ioapics[ioapic].mp_config.apicid);
	m.dstirq = static_cast<unsigned char>(pin);
	mp_save_irq(&m);
	return 0;
}

static void mp_override_legacy_irq(u8 bus_irq, u8 polarity, u8 trigger, u32 gsi)
{
	if (bus_irq >= 16) {
		pr_warn("Invalid bus_irq %u for legacy override\n", bus_irq);
		return;
	}
	// The timer is always edge-triggered.
	if (bus_irq == 0 && trigger == 3)
		trigger = 1;
	if (mp_register_ioapic_irq(bus_irq, polarity, trigger, gsi) < 0)
		return;
	if (gsi < 16 && isa_irq_to_gsi[gsi] == gsi)
		isa_irq_to_gsi[gsi] = INVALID_GSI;
	isa_irq_to_gsi[bus_irq] = gsi;
}

static void acpi_sci_ioapic_setup(u8 bus_irq, u16 polarity, u16 trigger, u32 gsi)
{
	if (trigger == 0)
		trigger = 3;
	if (polarity == 0)
		polarity = 3;
	if (acpi_sci_flags & ACPI_MADT_TRIGGER_MASK)
		trigger = static_cast<u16>((acpi_sci_flags & ACPI_MADT_TRIGGER_MASK) >> 2);
	if (acpi_sci_flags & ACPI_MADT_POLARITY_MASK)
		polarity = static_cast<u16>(acpi_sci_flags & ACPI_MADT_POLARITY_MASK);
	if (bus_irq < 16)
		mp_override_legacy_irq(bus_irq, static_cast<u8>(polarity), static_cast<u8>(trigger), gsi);
	else
		mp_register_ioapic_irq(bus_irq, static_cast<u8>(polarity), static_cast<u8>(trigger), gsi);
	acpi_penalize_sci_irq(bus_irq, trigger, polarity);
	acpi_sci_override_gsi = gsi;
}

static int acpi_parse_int_src_ovr(acpi_subtable_header *header, const unsigned long end)
{
	auto *p = reinterpret_cast<acpi_madt_interrupt_override *>(header);
	if (bad_madt_entry(header, end, sizeof(*p)))
		return -EINVAL;
	u16 flags = p->inti_flags;
	if (p->source_irq == acpi_gbl_FADT.sci_interrupt) {
		acpi_sci_ioapic_setup(p->source_irq, flags & ACPI_MADT_POLARITY_MASK,
				      (flags & ACPI_MADT_TRIGGER_MASK) >> 2, p->global_irq);
		return 0;
	}
	if (p->source_irq == 0) {
		if (acpi_skip_timer_override) {
			pr_warn("ACPI: BIOS IRQ0 override ignored.\n");
			return 0;
		}
		if (p->global_irq == 2 && acpi_fix_pin2_polarity && (flags & ACPI_MADT_POLARITY_MASK)) {
			flags &= ~ACPI_MADT_POLARITY_MASK;
			pr_warn("ACPI: BIOS IRQ0 pin2 override: forcing polarity to high active.\n");
		}
	}
	mp_override_legacy_irq(p->source_irq, flags & ACPI_MADT_POLARITY_MASK, (flags & ACPI_MADT_TRIGGER_MASK) >> 2,
			       p->global_irq);
	return 0;
}

static void mp_config_acpi_legacy_irqs(void)
{
	int ioapic = mp_find_ioapic(0);
	if (ioapic < 0)
		return;
	set_bit(MP_ISA_BUS, mp_bus_not_pci);
	printk(KERN_DEBUG "Bus #%d is ISA (nIRQs: %d)\n", MP_ISA_BUS, 16);
	for (int i = 0; i < 16; i++) {
		u32 gsi = isa_irq_to_gsi[i];
		if (gsi == INVALID_GSI)
			continue;
		ioapic = mp_find_ioapic(gsi);
		if (ioapic < 0)
			continue;
		int pin = mp_find_ioapic_pin(ioapic, gsi);
		int dstapic = ioapics[ioapic].mp_config.apicid;
		bool used = false;
		for (int idx = 0; idx < mp_irq_entries; idx++) {
			const mpc_intsrc &irq = mp_irqs[idx];
			if ((irq.srcbus == MP_ISA_BUS && irq.srcbusirq == i) ||
			    (irq.dstapic == dstapic && irq.dstirq == pin)) {
				used = true;
				break;
			}
		}
		if (used) {
			printk(KERN_DEBUG "ACPI: IRQ%d used by override.\n", i);
			continue;
		}
		mpc_intsrc m = {};
		m.type = MP_INTSRC;
		m.irqtype = mp_INT;
		m.srcbus = MP_ISA_BUS;
		m.srcbusirq = static_cast<unsigned char>(i);
		m.dstapic = static_cast<unsigned char>(dstapic);
		m.dstirq = static_cast<unsigned char>(pin);
		mp_save_irq(&m);
	}
}

static int acpi_parse_madt_lapic_entries(void)
{
	if (!boot_cpu_has(X86_FEATURE_APIC))
		return -ENODEV;
	int count = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_SAPIC, acpi_parse_sapic, 32768);
	int x2count = 0;
	if (!count) {
		// Both kinds in one walk, so processors are numbered in table order.
		acpi_subtable_proc proc[2] = {{ACPI_MADT_TYPE_LOCAL_APIC, acpi_parse_lapic, 0},
					      {ACPI_MADT_TYPE_LOCAL_X2APIC, acpi_parse_x2apic, 0}};
		int ret = acpi_table_parse_entries_array(ACPI_SIG_MADT, sizeof(acpi_table_madt), proc, 2, 32768);
		if (ret < 0) {
			pr_err("ACPI: Error parsing LAPIC/X2APIC entries\n");
			return ret;
		}
		count = proc[0].count;
		x2count = proc[1].count;
	}
	if (!count && !x2count) {
		pr_err("ACPI: No LAPIC entries present\n");
		return -ENODEV;
	}
	if (count < 0) {
		pr_err("ACPI: Error parsing LAPIC entry\n");
		return count;
	}
	int x2nmi = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_X2APIC_NMI, acpi_parse_x2apic_nmi, 0);
	int nmi = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC_NMI, acpi_parse_lapic_nmi, 0);
	if (nmi < 0) {
		pr_err("ACPI: Error parsing LAPIC NMI entry\n");
		return nmi;
	}
	// A failed x2APIC NMI walk alone leaves the processors as parsed.
	(void)x2nmi;
	return 0;
}

static int acpi_parse_madt_ioapic_entries(void)
{
	if (acpi_disabled || acpi_noirq || !boot_cpu_has(X86_FEATURE_APIC))
		return -ENODEV;
	if (skip_ioapic_setup) {
		pr_info("ACPI: Skipping IOAPIC probe due to 'noapic' option.\n");
		return -ENODEV;
	}
	int count = acpi_table_parse_madt(ACPI_MADT_TYPE_IO_APIC, acpi_parse_ioapic, MAX_IO_APICS);
	if (!count) {
		pr_err("ACPI: No IOAPIC entries present\n");
		return -ENODEV;
	}
	if (count < 0) {
		pr_err("ACPI: Error parsing IOAPIC entry\n");
		return count;
	}
	count = acpi_table_parse_madt(ACPI_MADT_TYPE_INTERRUPT_OVERRIDE, acpi_parse_int_src_ovr, 0);
	if (count < 0) {
		pr_err("ACPI: Error parsing interrupt source overrides entry\n");
		return count;
	}
	if (acpi_sci_override_gsi == INVALID_GSI && !(acpi_gbl_FADT.flags & ACPI_FADT_HW_REDUCED))
		acpi_sci_ioapic_setup(static_cast<u8>(acpi_gbl_FADT.sci_interrupt), 0, 0, acpi_gbl_FADT.sci_interrupt);
	mp_config_acpi_legacy_irqs();
	count = acpi_table_parse_madt(ACPI_MADT_TYPE_NMI_SOURCE, acpi_parse_nmi_src, 0);
	if (count < 0) {
		pr_err("ACPI: Error parsing NMI SRC entry\n");
		return count;
	}
	return 0;
}

static int acpi_parse_fadt(acpi_table_header *)
{
	const acpi_table_fadt &f = acpi_gbl_FADT;
	x86_legacy_features &legacy = x86_platform.legacy;
	constexpr u16 ACPI_FADT_LEGACY_DEVICES = 1 << 0, ACPI_FADT_8042 = 1 << 1, ACPI_FADT_NO_VGA = 1 << 2,
		      ACPI_FADT_NO_CMOS_RTC = 1 << 5;
	if (!(f.boot_flags & ACPI_FADT_LEGACY_DEVICES)) {
		printk(KERN_DEBUG "ACPI: no legacy devices present\n");
		legacy.devices.pnpbios = 0;
	}
	if (f.header.revision >= 3 && !(f.boot_flags & ACPI_FADT_8042) &&
	    legacy.i8042 != X86_LEGACY_I8042_PLATFORM_ABSENT) {
		printk(KERN_DEBUG "ACPI: i8042 controller is absent\n");
		legacy.i8042 = X86_LEGACY_I8042_FIRMWARE_ABSENT;
	}
	if (f.boot_flags & ACPI_FADT_NO_CMOS_RTC) {
		printk(KERN_DEBUG "ACPI: not registering RTC platform device\n");
		legacy.rtc = 0;
	}
	if (f.boot_flags & ACPI_FADT_NO_VGA) {
		printk(KERN_DEBUG "ACPI: probing for VGA not safe\n");
		legacy.no_vga = 1;
	}
	if (f.header.revision >= 3) {
		if (f.xpm_timer_block.space_id != 1)
			return 0;
		pmtmr_ioport = static_cast<u32>(f.xpm_timer_block.address);
		if (!pmtmr_ioport)
			pmtmr_ioport = f.pm_timer_block;
	} else {
		pmtmr_ioport = f.pm_timer_block;
	}
	if (pmtmr_ioport)
		pr_info("ACPI: PM-Timer IO Port: %#x\n", pmtmr_ioport);
	acpi_century = f.century;
	return 0;
}

static int acpi_parse_hpet(acpi_table_header *table)
{
	auto *hpet_tbl = reinterpret_cast<acpi_table_hpet *>(table);
	if (hpet_tbl->address.space_id != 0) {
		pr_warn("ACPI: HPET timers must be located in memory.\n");
		return -1;
	}
	hpet_address = hpet_tbl->address.address;
	hpet_blockid = hpet_tbl->sequence;
	if (!hpet_address) {
		pr_warn("ACPI: HPET id: %#x base: %#lx is invalid\n", hpet_tbl->id, hpet_address);
		return 0;
	}
	if (hpet_address == 0xfed0000000000000ul) {
		if (!hpet_force_user) {
			pr_warn("ACPI: HPET id: %#x base: 0xfed0000000000000 is bogus\n try hpet=force on the kernel command line to fix it up to 0xfed00000.\n",
				hpet_tbl->id);
			hpet_address = 0;
			return 0;
		}
		pr_info("ACPI: HPET id: %#x base: 0xfed0000000000000 fixed up to 0xfed00000.\n", hpet_tbl->id);
		hpet_address >>= 32;
	}
	pr_info("ACPI: HPET id: %#x base: %#lx\n", hpet_tbl->id, hpet_address);

	// The register block, for the I/O memory tree once it takes entries.
	// Kept in static storage rather than boot memory, and made once: the
	// tests parse the tables again after start-up, when it may be in the
	// tree.
	static char hpet_res_name[9];
	static resource hpet_resource;
	if (hpet_res)
		return 0;
	snprintf(hpet_res_name, sizeof(hpet_res_name), "HPET %u", hpet_blockid);
	hpet_resource = {};
	hpet_resource.name = hpet_res_name;
	hpet_resource.flags = IORESOURCE_MEM | IORESOURCE_BUSY;
	hpet_resource.start = hpet_address;
	hpet_resource.end = hpet_address + 1024 - 1;
	hpet_res = &hpet_resource;
	return 0;
}

// Late, when the resource tree takes entries: 1 without an HPET.
static int __init hpet_insert_resource(void)
{
	if (!hpet_res || hpet_res->parent)
		return 1;
	return insert_resource(&iomem_resource, hpet_res);
}
late_initcall(hpet_insert_resource);

int acpi_boot_init(void)
{
	dmi_check_system(acpi_dmi_table_late);
	if (acpi_disabled)
		return 1;
	acpi_table_parse(ACPI_SIG_BOOT, acpi_parse_sbf);
	acpi_table_parse(ACPI_SIG_FADT, acpi_parse_fadt);

	if (!acpi_table_parse(ACPI_SIG_MADT, acpi_parse_madt)) {
		int error = acpi_parse_madt_lapic_entries();
		if (!error) {
			acpi_lapic = 1;
			error = acpi_parse_madt_ioapic_entries();
			if (!error) {
				acpi_irq_model = ACPI_IRQ_MODEL_IOAPIC;
				acpi_set_irq_model_ioapic();
				acpi_ioapic = 1;
				smp_found_config = true;
			}
		}
		if (error == -EINVAL) {
			pr_err("ACPI: Invalid BIOS MADT, disabling ACPI\n");
			disable_acpi();
		}
	} else if (smp_found_config) {
		pr_warn("ACPI: No APIC-table, disabling MPS\n");
		smp_found_config = false;
	}
	if (acpi_lapic && acpi_ioapic)
		pr_info("Using ACPI (MADT) for SMP configuration information\n");
	else if (acpi_lapic)
		pr_info("Using ACPI for processor (LAPIC) configuration information\n");

	acpi_table_parse(ACPI_SIG_HPET, acpi_parse_hpet);
	acpi_parse_spcr(earlycon_acpi_spcr_enable, true);
	return 0;
}

// There is no MP-table parser: without ACPI interrupt routing the machine
// may not find its interrupts.
int acpi_mps_check(void)
{
	if (acpi_disabled || acpi_noirq) {
		pr_warn("MPS support code is not built-in.\nUsing acpi=off or acpi=noirq or pci=noacpi may have problem\n");
		return 1;
	}
	return 0;
}

int __init parse_acpi(char *arg)
{
	if (!arg)
		return -EINVAL;
	if (strcmp(arg, "off") == 0) {
		disable_acpi();
	} else if (strcmp(arg, "force") == 0) {
		acpi_force = 1;
		acpi_disabled = 0;
	} else if (strcmp(arg, "strict") == 0) {
		acpi_strict = 1;
	} else if (strcmp(arg, "rsdt") == 0) {
		acpi_gbl_do_not_use_xsdt = true;
	} else if (strcmp(arg, "noirq") == 0) {
		acpi_noirq = 1;
	} else if (strcmp(arg, "copy_dsdt") == 0) {
		acpi_gbl_copy_dsdt_locally = 1;
	} else if (strcmp(arg, "nocmcff") == 0) {
		acpi_disable_cmcff = 1;
	} else {
		return -EINVAL;
	}
	return 0;
}
early_param("acpi", parse_acpi);

// Other "pci=" values belong to the PCI core.
int __init parse_pci(char *arg)
{
	if (arg && !strcmp(arg, "noacpi")) {
		acpi_pci_disabled = 1;
		acpi_noirq = 1;
	}
	return 0;
}
early_param("pci", parse_pci);

// Polarity and trigger of the SCI, in the MADT's encoding; each value
// replaces one field and keeps the other.
int __init setup_acpi_sci(char *s)
{
	if (!s)
		return -EINVAL;
	if (!strcmp(s, "edge"))
		acpi_sci_flags = (acpi_sci_flags & ~ACPI_MADT_TRIGGER_MASK) | ACPI_MADT_TRIGGER_EDGE;
	else if (!strcmp(s, "level"))
		acpi_sci_flags = (acpi_sci_flags & ~ACPI_MADT_TRIGGER_MASK) | ACPI_MADT_TRIGGER_LEVEL;
	else if (!strcmp(s, "high"))
		acpi_sci_flags = (acpi_sci_flags & ~ACPI_MADT_POLARITY_MASK) | ACPI_MADT_POLARITY_ACTIVE_HIGH;
	else if (!strcmp(s, "low"))
		acpi_sci_flags = (acpi_sci_flags & ~ACPI_MADT_POLARITY_MASK) | ACPI_MADT_POLARITY_ACTIVE_LOW;
	else
		return -EINVAL;
	return 0;
}
early_param("acpi_sci", setup_acpi_sci);

static int __init parse_acpi_skip_timer_override(char *)
{
	acpi_skip_timer_override = 1;
	return 0;
}
early_param("acpi_skip_timer_override", parse_acpi_skip_timer_override);

static int __init parse_acpi_use_timer_override(char *)
{
	acpi_use_timer_override = 1;
	return 0;
}
early_param("acpi_use_timer_override", parse_acpi_use_timer_override);

static int __init parse_noapic(char *)
{
	skip_ioapic_setup = true;
	return 0;
}
early_param("noapic", parse_noapic);

