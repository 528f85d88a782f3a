// The early console's option parsing, checked against the emulated UARTs.
#include <asm/early_console.h>
#include <asm/io.h>
#include <korva/ktest.h>

namespace {
// Reads the divisor latch back from the UART at base.
unsigned read_divisor(unsigned long base)
{
	u8 lcr = inb(base + 3);
	outb(lcr | 0x80, base + 3);
	unsigned d = inb(base + 0) | (inb(base + 1) << 8);
	outb(lcr, base + 3);
	return d;
}

// A UART answers through its scratch register; with no device there the
// bus reads back all ones.
bool uart_present(unsigned long base)
{
	u8 saved = inb(base + 7);
	outb(0x5a, base + 7);
	bool present = inb(base + 7) == 0x5a;
	outb(saved, base + 7);
	return present;
}

struct uart_case {
	const char *option;
	unsigned long base;
	unsigned divisor;
};

constexpr uart_case cases[] = {
	{"ttyS1,115200", 0x2f8, 1},
	{",0x3e8,9600", 0x3e8, 12},
	{"ttyS5", 0x3f8, 12},
	{"0,38400", 0x3f8, 3},
	{",ttyS1,0", 0x2f8, 12},
	{"", 0x3f8, 12},
};
} // namespace

KTEST(early_printk, serial_options_program_the_uart)
{
	for (const uart_case &c : cases)
		if (!uart_present(c.base))
			KTEST_SKIP("needs the second and third serial ports (--serial-ports 3)");
	unsigned long saved = early_serial_base;
	for (const uart_case &c : cases) {
		early_serial_base = 0x3f8;
		early_serial_init(c.option);
		unsigned long base = early_serial_base;
		unsigned d = read_divisor(base);
		early_serial_base = saved;
		early_serial_init(",0x3f8,9600");
		if (base != c.base || d != c.divisor)
			KTEST_INFO("option \"%s\"\n", c.option);
		KEXPECT_EQ(base, c.base);
		KEXPECT_EQ(d, c.divisor);
	}
	early_serial_base = saved;
}

KTEST(early_printk, second_registration_is_refused)
{
	// The serial console is registered by the harness's earlyprintk=serial.
	short index = early_serial_console.index;
	KEXPECT_NE(index, -1);
	early_console_register(&early_serial_console, 0);
	KEXPECT_EQ(early_serial_console.index, index);
	// A second option is ignored altogether once an early console exists.
	char opt[] = "ttyS1";
	unsigned long saved = early_serial_base;
	KEXPECT_EQ(setup_early_printk(opt), 0);
	KEXPECT_EQ(early_serial_base, saved);
}

extern console *early_console;

KTEST(early_printk, keep_clears_the_boot_flag)
{
	// A console registered without the boot flag drops the boot consoles,
	// the harness's serial console among them: put the list back after.
	console *saved = early_console, *saved_list = console_drivers;
	for (int keep = 0; keep < 2; keep++) {
		console c = early_serial_console;
		c.index = -1;
		c.flags &= ~CON_PRINTBUFFER; // no replay of the log to the UART
		c.next = nullptr;
		early_console_register(&c, keep);
		KEXPECT_EQ(early_console, &c);
		KEXPECT_EQ((c.flags & CON_BOOT) != 0, keep == 0);
		KEXPECT_NE(c.index, -1);
		KEXPECT_EQ(unregister_console(&c), 0);
		console_drivers = saved_list;
	}
	early_console = saved;
}
