// The serial port the firmware names as its console (the SPCR table): it
// becomes the preferred console, with the port's address and speed.
#include <korva/acpi.h>
#include <korva/console.h>
#include <korva/errno.h>
#include <korva/sprintf.h>
#include <korva/printk.h>
#include <korva/string.h>

#undef pr_fmt
#define pr_fmt(fmt) "ACPI: SPCR: " fmt

struct acpi_table_spcr {
	acpi_table_header header;
	u8 interface_type;
	u8 reserved[3];
	acpi_generic_address serial_port;
	u8 interrupt_type;
	u8 pc_interrupt;
	u32 interrupt;
	u8 baud_rate;
	u8 parity;
	u8 stop_bits;
	u8 flow_control;
	u8 terminal_type;
	u8 reserved1;
	u16 pci_device_id;
	u16 pci_vendor_id;
	u8 pci_bus;
	u8 pci_device;
	u8 pci_function;
	u32 pci_flags;
	u8 pci_segment;
	u32 reserved2;
} __packed;
static_assert(sizeof(acpi_table_spcr) == 80);

// INTERIM (docs/interim.md): there is no "earlycon" option to ask for an
// early console on the SPCR port.
bool earlycon_acpi_spcr_enable;

int acpi_parse_spcr(bool enable_earlycon, bool enable_console)
{
	if (acpi_disabled)
		return -ENODEV;
	auto *table = reinterpret_cast<acpi_table_spcr *>(acpi_get_table("SPCR", 0));
	if (!table)
		return -ENOENT;
	if (table->header.revision < 2)
		pr_info("SPCR table version %d\n", table->header.revision);

	const char *iotype = "io";
	if (table->serial_port.space_id == 0) {
		switch (table->serial_port.bit_width) {
		default:
			pr_err("Unexpected SPCR Access Width.  Defaulting to byte size\n");
			[[fallthrough]];
		case 8:
			iotype = "mmio";
			break;
		case 16:
			iotype = "mmio16";
			break;
		case 32:
			iotype = "mmio32";
			break;
		}
	}
	// Only 16550-compatible ports and their subset are driven here.
	if (table->interface_type > 1)
		return -ENOENT;
	const char *uart = "uart";
	u32 baud;
	switch (table->baud_rate) {
	case 0:
		baud = 0; // as the firmware left it
		break;
	case 3:
		baud = 9600;
		break;
	case 4:
		baud = 19200;
		break;
	case 6:
		baud = 57600;
		break;
	case 7:
		baud = 115200;
		break;
	default:
		return -ENOENT;
	}
	char opts[64];
	unsigned long long address = table->serial_port.address;
	if (baud)
		snprintf(opts, sizeof(opts), "%s,%s,0x%llx,%u", uart, iotype, address, baud);
	else
		snprintf(opts, sizeof(opts), "%s,%s,0x%llx", uart, iotype, address);
	pr_info("console: %s\n", opts);
	(void)enable_earlycon;
	if (!enable_console)
		return 0;
	return add_preferred_console(uart, 0, opts + strlen(uart) + 1);
}
