// The delay between accesses to slow legacy ports: a write to an unused
// port by default, another port on boards where 0x80 is taken, a short
// busy-wait, or nothing.
#include "smpboot_internal.h"
#include <asm/io.h>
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

struct io_delay_quirk {
	const char *ident;
	const char *board_vendor;
	const char *board_name;
};

// Boards whose firmware uses port 0x80 itself.
static const io_delay_quirk io_delay_0xed_port_dmi_table[] = {
	{"Compaq Presario V6000", "Quanta", "30B7"}, {"HP Pavilion dv9000z", "Quanta", "30B9"},
	{"HP Pavilion dv6000", "Quanta", "30B8"},    {"HP Pavilion tx1000", "Quanta", "30BF"},
	{"Presario F700", "Quanta", "30D3"},
};

// INTERIM (docs/interim.md): no DMI tables are read yet, so no board
// matches.
__weak bool dmi_board_matches_interim(const char *, const char *) { return false; }

static void dmi_io_delay_0xed_port(const io_delay_quirk *q)
{
	if (io_delay_type == IO_DELAY_TYPE_0X80) {
		pr_notice("%s: using 0xed I/O delay port\n", q->ident);
		io_delay_type = IO_DELAY_TYPE_0XED;
	}
}

void __init io_delay_init(void)
{
	if (io_delay_override)
		return;
	for (const io_delay_quirk &q : io_delay_0xed_port_dmi_table)
		if (dmi_board_matches_interim(q.board_vendor, q.board_name))
			dmi_io_delay_0xed_port(&q);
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
