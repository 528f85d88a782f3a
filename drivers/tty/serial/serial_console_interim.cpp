// INTERIM (docs/interim.md): a polled 16550 console named "ttyS" on the four
// legacy ports, registered at console set-up when a "console=" option is
// given, so that "console=ttyS<n>" selects it and output goes on once the
// boot consoles are dropped. The serial driver replaces it.
#include <asm/io.h>
#include <asm/processor.h>
#include <korva/console.h>
#include <korva/init.h>
#include <korva/kstrtox.h>

namespace {
constexpr u16 ports[] = {0x3f8, 0x2f8, 0x3e8, 0x2e8};
constexpr unsigned THR = 0, IER = 1, FCR = 2, LCR = 3, MCR = 4, LSR = 5, DLL = 0, DLM = 1;
constexpr unsigned LSR_THRE = 0x20, LCR_DLAB = 0x80;

u16 port_of(const console *con) { return ports[con->index & 3]; }

void putc(u16 base, char c)
{
	for (unsigned timeout = 0xffff; !(inb(base + LSR) & LSR_THRE) && --timeout;)
		cpu_relax();
	outb(static_cast<u8>(c), base + THR);
}

void serial_console_write(console *con, const char *s, unsigned n)
{
	u16 base = port_of(con);
	for (; n; n--, s++) {
		if (*s == '\n')
			putc(base, '\r');
		putc(base, *s);
	}
}

// Options are "<baud><parity><bits>", as in "115200n8"; only the rate is
// programmed, always with 8 data bits, no parity and one stop bit.
int serial_console_setup(console *con, char *options)
{
	if (con->index < 0 || con->index >= static_cast<short>(sizeof(ports) / sizeof(ports[0])))
		return -ENODEV;
	unsigned baud = 9600;
	if (options) {
		unsigned long b = simple_strtoul(options, nullptr, 10);
		if (b)
			baud = static_cast<unsigned>(b);
	}
	unsigned divisor = 115200 / baud;
	if (!divisor)
		divisor = 1;
	u16 base = port_of(con);
	outb(0x03, base + LCR);
	outb(0, base + IER);
	outb(0, base + FCR);
	outb(0x03, base + MCR);
	outb(0x03 | LCR_DLAB, base + LCR);
	outb(divisor & 0xff, base + DLL);
	outb((divisor >> 8) & 0xff, base + DLM);
	outb(0x03, base + LCR);
	return 0;
}

tty_driver *serial_console_device(console *, int *index)
{
	// No tty driver exists yet; the hook marks the console as one that can
	// stand behind /dev/console.
	*index = 0;
	return nullptr;
}

console serial_console = {
	.name = "ttyS",
	.write = serial_console_write,
	.device = serial_console_device,
	.setup = serial_console_setup,
	.flags = CON_PRINTBUFFER,
	.index = -1,
};
} // namespace

extern int console_set_on_cmdline;

// Only a "console=" option brings it up: without one the machine stays on
// its boot console, or silent, as the harness expects of a bare command line.
static int __init serial_console_init_interim(void)
{
	if (!console_set_on_cmdline)
		return 0;
	register_console(&serial_console);
	return 0;
}
console_initcall(serial_console_init_interim);
