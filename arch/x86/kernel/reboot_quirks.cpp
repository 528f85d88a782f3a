// Machines whose firmware restarts only through one particular method.
#include <korva/dmi.h>
#include <korva/init.h>
#include <korva/printk.h>
#include <korva/reboot.h>

#undef pr_fmt
#define pr_fmt(fmt) "reboot: " fmt


namespace {
// INTERIM (docs/interim.md): EFI runtime services do not exist, so they
// count as disabled.
bool efi_runtime_disabled_interim() { return true; }

int select_method(const dmi_system_id *d, reboot_type_t type, const char *name)
{
	if (reboot_type != type) {
		reboot_type = type;
		pr_info("%s series board detected. Selecting %s-method for reboots.\n", d->ident, name);
	}
	return 0;
}
} // namespace

int set_acpi_reboot(const dmi_system_id *d) { return select_method(d, BOOT_ACPI, "ACPI"); }
int set_bios_reboot(const dmi_system_id *d) { return select_method(d, BOOT_BIOS, "BIOS"); }
int set_pci_reboot(const dmi_system_id *d) { return select_method(d, BOOT_CF9_FORCE, "PCI"); }

int set_kbd_reboot(const dmi_system_id *d)
{
	if (reboot_type != BOOT_KBD) {
		reboot_type = BOOT_KBD;
		pr_info("%s series board detected. Selecting %s-method for reboot.\n", d->ident, "KBD");
	}
	return 0;
}

int set_efi_reboot(const dmi_system_id *d)
{
	if (reboot_type != BOOT_EFI && !efi_runtime_disabled_interim()) {
		reboot_type = BOOT_EFI;
		pr_info("%s series board detected. Selecting EFI-method for reboot.\n", d->ident);
	}
	return 0;
}

#define SYS(v, p) {DMI_MATCH(DMI_SYS_VENDOR, v), DMI_MATCH(DMI_PRODUCT_NAME, p)}
#define SYS_BOARD(v, p, b) {DMI_MATCH(DMI_SYS_VENDOR, v), DMI_MATCH(DMI_PRODUCT_NAME, p), DMI_MATCH(DMI_BOARD_NAME, b)}
#define BOARD(v, b) {DMI_MATCH(DMI_BOARD_VENDOR, v), DMI_MATCH(DMI_BOARD_NAME, b)}

const dmi_system_id reboot_dmi_table[] = {
	{set_kbd_reboot, "Acer Aspire One A110", SYS("Acer", "AOA110"), nullptr},
	{set_efi_reboot, "Acer TravelMate X514-51T", SYS("Acer", "TravelMate X514-51T"), nullptr},
	{set_pci_reboot, "Apple MacBook5", SYS("Apple Inc.", "MacBook5"), nullptr},
	{set_pci_reboot, "Apple MacBook6,1", SYS("Apple Inc.", "MacBook6,1"), nullptr},
	{set_pci_reboot, "Apple MacBookPro5", SYS("Apple Inc.", "MacBookPro5"), nullptr},
	{set_pci_reboot, "Apple Macmini3,1", SYS("Apple Inc.", "Macmini3,1"), nullptr},
	{set_pci_reboot, "Apple iMac9,1", SYS("Apple Inc.", "iMac9,1"), nullptr},
	{set_pci_reboot, "Apple iMac10,1", SYS("Apple Inc.", "iMac10,1"), nullptr},
	{set_pci_reboot, "ASRock Q1900DC-ITX", BOARD("ASRock", "Q1900DC-ITX"), nullptr},
	{set_bios_reboot, "ASUS P4S800", BOARD("ASUSTeK Computer INC.", "P4S800"), nullptr},
	{set_acpi_reboot, "ASUS EeeBook X205TA", SYS("ASUSTeK COMPUTER INC.", "X205TA"), nullptr},
	{set_acpi_reboot, "ASUS EeeBook X205TAW", SYS("ASUSTeK COMPUTER INC.", "X205TAW"), nullptr},
	{set_pci_reboot, "Certec BPC600", SYS("Certec", "BPC600"), nullptr},
	{set_bios_reboot, "Dell DXP061", SYS("Dell Inc.", "Dell DXP061"), nullptr},
	{set_bios_reboot, "Dell E520", SYS("Dell Inc.", "Dell DM061"), nullptr},
	{set_pci_reboot, "Dell Latitude E5410", SYS("Dell Inc.", "Latitude E5410"), nullptr},
	{set_pci_reboot, "Dell Latitude E5420", SYS("Dell Inc.", "Latitude E5420"), nullptr},
	{set_pci_reboot, "Dell Latitude E6320", SYS("Dell Inc.", "Latitude E6320"), nullptr},
	{set_pci_reboot, "Dell Latitude E6420", SYS("Dell Inc.", "Latitude E6420"), nullptr},
	{set_bios_reboot, "Dell OptiPlex 330", SYS_BOARD("Dell Inc.", "OptiPlex 330", "0KP561"), nullptr},
	{set_bios_reboot, "Dell OptiPlex 360", SYS_BOARD("Dell Inc.", "OptiPlex 360", "0T656F"), nullptr},
	{set_bios_reboot, "Dell OptiPlex 745", SYS("Dell Inc.", "OptiPlex 745"), nullptr},
	{set_bios_reboot, "Dell OptiPlex 745", SYS_BOARD("Dell Inc.", "OptiPlex 745", "0MM599"), nullptr},
	{set_bios_reboot, "Dell OptiPlex 745", SYS_BOARD("Dell Inc.", "OptiPlex 745", "0KW626"), nullptr},
	{set_bios_reboot, "Dell OptiPlex 760", SYS_BOARD("Dell Inc.", "OptiPlex 760", "0G919G"), nullptr},
	{set_pci_reboot, "Dell OptiPlex 990 BIOS A0x",
	 {DMI_MATCH(DMI_SYS_VENDOR, "Dell Inc."), DMI_MATCH(DMI_PRODUCT_NAME, "OptiPlex 990"),
	  DMI_MATCH(DMI_BIOS_VERSION, "A0")},
	 nullptr},
	{set_bios_reboot, "Dell PowerEdge 300", SYS("Dell Computer Corporation", "PowerEdge 300/"), nullptr},
	{set_bios_reboot, "Dell PowerEdge 1300", SYS("Dell Computer Corporation", "PowerEdge 1300/"), nullptr},
	{set_bios_reboot, "Dell PowerEdge 2400", SYS("Dell Computer Corporation", "PowerEdge 2400"), nullptr},
	{set_pci_reboot, "Dell PowerEdge C6100", SYS("Dell", "C6100"), nullptr},
	{set_pci_reboot, "Dell Precision M6600", SYS("Dell Inc.", "Precision M6600"), nullptr},
	{set_bios_reboot, "Dell Precision T5400", SYS("Dell Inc.", "Precision WorkStation T5400"), nullptr},
	{set_bios_reboot, "Dell Precision T7400", SYS("Dell Inc.", "Precision WorkStation T7400"), nullptr},
	{set_bios_reboot, "Dell XPS710", SYS("Dell Inc.", "Dell XPS710"), nullptr},
	{set_acpi_reboot, "Dell OptiPlex 7450 AIO", SYS("Dell Inc.", "OptiPlex 7450 AIO"), nullptr},
	{set_bios_reboot, "HP Compaq Laptop", SYS("Hewlett-Packard", "HP Compaq"), nullptr},
	{set_pci_reboot, "Zotac ZBOX CI327 nano", SYS("NA", "ZBOX-CI327NANO-GS-01"), nullptr},
	{set_bios_reboot, "Sony VGN-Z540N", SYS("Sony Corporation", "VGN-Z540N"), nullptr},
	{},
};
static_assert(sizeof(reboot_dmi_table) / sizeof(reboot_dmi_table[0]) == 38 + 1);

// INTERIM (docs/interim.md): without EFI a hardware-reduced platform never
// picks the EFI method.
static int __init reboot_init(void)
{
	if (!reboot_default)
		return 0;
	dmi_check_system(reboot_dmi_table);
	return 0;
}
core_initcall(reboot_init);
