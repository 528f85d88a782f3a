// What boot learns from the ACPI tables: processors, I/O APICs and legacy
// interrupt overrides from the MADT, the SCI and PM timer from the FADT,
// and the HPET address.
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/hpet.h>
#include <asm/mp_config.h>
#include <asm/smp.h>
#include <korva/bitmap.h>
#include <korva/acpi.h>
#include <korva/dmi.h>
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/printk.h>
#include <korva/string.h>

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
	if (acpi_table_init()) {
		disable_acpi();
		return;
	}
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
	return 0;
}

static int acpi_register_lapic(u32 id, u32 acpiid, bool enabled)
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
		acpi_cpu_apicids[num_processors] = id;
	(void)acpiid;
	// The MADT has no version: every CPU is taken to match the boot CPU.
	return generic_processor_info(static_cast<int>(id), boot_cpu_apic_version);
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
	int count = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC, acpi_parse_lapic, 32768);
	int x2count = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_X2APIC, acpi_parse_x2apic, 32768);
	if (count < 0 || x2count < 0) {
		pr_err("ACPI: Error parsing LAPIC/X2APIC entries\n");
		return count < 0 ? count : x2count;
	}
	if (!count && !x2count) {
		pr_err("ACPI: No LAPIC entries present\n");
		return -ENODEV;
	}
	int nmi = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_X2APIC_NMI, acpi_parse_lapic_nmi, 0);
	int lnmi = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC_NMI, acpi_parse_lapic_nmi, 0);
	if (nmi < 0 || lnmi < 0) {
		pr_err("ACPI: Error parsing LAPIC NMI entry\n");
		return nmi < 0 ? nmi : lnmi;
	}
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
	return 0;
}

static int acpi_parse_fadt(acpi_table_header *)
{
	const acpi_table_fadt &f = acpi_gbl_FADT;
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
			pr_warn("ACPI: HPET id: %#x base: 0xfed0000000000000 is bogus\n try hpet=force on the kernel "
				"command line to fix it up to 0xfed00000.\n",
				hpet_tbl->id);
			hpet_address = 0;
			return 0;
		}
		pr_info("ACPI: HPET id: %#x base: 0xfed0000000000000 fixed up to 0xfed00000.\n", hpet_tbl->id);
		hpet_address >>= 32;
	}
	pr_info("ACPI: HPET id: %#x base: %#lx\n", hpet_tbl->id, hpet_address);
	return 0;
}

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
				acpi_irq_model = 1;
				acpi_ioapic = 1;
				smp_found_config = true;
			}
		}
		if (error == -EINVAL) {
			pr_err("ACPI: Invalid BIOS MADT, disabling ACPI\n");
			disable_acpi();
		}
	}
	if (acpi_lapic && acpi_ioapic)
		pr_info("Using ACPI (MADT) for SMP configuration information\n");
	else if (acpi_lapic)
		pr_info("Using ACPI for processor (LAPIC) configuration information\n");

	acpi_table_parse(ACPI_SIG_HPET, acpi_parse_hpet);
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

