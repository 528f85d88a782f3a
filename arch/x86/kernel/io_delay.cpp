// The delay between accesses to slow legacy ports: a write to an unused
// port by default, another port on boards where 0x80 is taken, a short
// busy-wait, or nothing.
#include "smpboot_internal.h"
#include <asm/io.h>
#include <korva/dmi.h>
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/printk.h>
#include <korva/string.h>

enum { IO_DELAY_TYPE_0X80, IO_DELAY_TYPE_0XED, IO_DELAY_TYPE_UDELAY, IO_DELAY_TYPE_NONE };

int io_delay_type = IO_DELAY_TYPE_0X80;
static bool io_delay_override;

void native_io_delay(void)
{
	switch (io_delay_type) {
	default:
	case IO_DELAY_TYPE_0X80:
		asm volatile("outb %al, $0x80");
		break;
	case IO_DELAY_TYPE_0XED:
		asm volatile("outb %al, $0xed");
		break;
	case IO_DELAY_TYPE_UDELAY:
		// 2 µs is twice what the slowest ISA cycle needs.
		smp_udelay(2);
		break;
	case IO_DELAY_TYPE_NONE:
		break;
	}
}

static int dmi_io_delay_0xed_port(const dmi_system_id *id)
{
	if (io_delay_type == IO_DELAY_TYPE_0X80) {
		pr_notice("%s: using 0xed I/O delay port\n", id->ident);
		io_delay_type = IO_DELAY_TYPE_0XED;
	}
	return 0;
}

#define QUANTA(ident, board)                                                                        \
	{dmi_io_delay_0xed_port, ident, {DMI_MATCH(DMI_BOARD_VENDOR, "Quanta"), DMI_MATCH(DMI_BOARD_NAME, board)}, nullptr}

// Boards whose firmware uses port 0x80 itself.
static const dmi_system_id io_delay_0xed_port_dmi_table[] = {
	QUANTA("Compaq Presario V6000", "30B7"), QUANTA("HP Pavilion dv9000z", "30B9"),
	QUANTA("HP Pavilion dv6000", "30B8"),    QUANTA("HP Pavilion tx1000", "30BF"),
	QUANTA("Presario F700", "30D3"),         {},
};

void __init io_delay_init(void)
{
	if (!io_delay_override)
		dmi_check_system(io_delay_0xed_port_dmi_table);
}

int io_delay_param(char *s)
{
	if (!s)
		return -EINVAL;
	if (!strcmp(s, "0x80"))
		io_delay_type = IO_DELAY_TYPE_0X80;
	else if (!strcmp(s, "0xed"))
		io_delay_type = IO_DELAY_TYPE_0XED;
	else if (!strcmp(s, "udelay"))
		io_delay_type = IO_DELAY_TYPE_UDELAY;
	else if (!strcmp(s, "none"))
		io_delay_type = IO_DELAY_TYPE_NONE;
	else
		return -EINVAL;
	io_delay_override = true;
	return 0;
}
early_param("io_delay", io_delay_param);
