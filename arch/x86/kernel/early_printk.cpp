// The early console: a polled 16550 UART or the VGA text screen, usable from
// the first early option on, before any console driver exists.
#include <asm/early_console.h>
#include <asm/io.h>
#include <asm/pci.h>
#include <asm/processor.h>
#include <asm/pgtable.h>
#include <asm/setup.h>
#include <korva/console.h>
#include <korva/init.h>
#include <korva/kstrtox.h>
#include <korva/printk.h>
#include <korva/string.h>

extern console *early_console;

constexpr unsigned XMTRDY = 0x20;
constexpr unsigned TXR = 0, RXR = 0, IER = 1, FCR = 2, LCR = 3, MCR = 4, LSR = 5, DLL = 0,
		   DLH = 1;
constexpr unsigned DLAB = 0x80;
constexpr unsigned DEFAULT_BAUD = 9600;

unsigned long early_serial_base = 0x3f8;

static unsigned int io_serial_in(unsigned long addr, int offset)
{
	return inb(static_cast<u16>(addr + offset));
}
static void io_serial_out(unsigned long addr, int offset, int value)
{
	outb(static_cast<u8>(value), static_cast<u16>(addr + offset));
}
static unsigned int mem32_serial_in(unsigned long addr, int offset)
{
	return readl(reinterpret_cast<volatile u32 *>(addr + (offset << 2)));
}
static void mem32_serial_out(unsigned long addr, int offset, int value)
{
	writel(value, reinterpret_cast<volatile u32 *>(addr + (offset << 2)));
}

static unsigned int (*serial_in)(unsigned long, int) = io_serial_in;
static void (*serial_out)(unsigned long, int, int) = io_serial_out;

int early_serial_putc(unsigned char ch)
{
	unsigned timeout = 0xffff;
	while ((serial_in(early_serial_base, LSR) & XMTRDY) == 0 && --timeout)
		cpu_relax();
	serial_out(early_serial_base, TXR, ch);
	return timeout ? 0 : -1;
}

static void early_serial_write(console *, const char *s, unsigned n)
{
	while (*s && n-- > 0) {
		if (*s == '\n')
			early_serial_putc('\r');
		early_serial_putc(*s);
		s++;
	}
}

void early_serial_hw_init(unsigned divisor)
{
	serial_out(early_serial_base, LCR, 0x3); // 8n1
	serial_out(early_serial_base, IER, 0);
	serial_out(early_serial_base, FCR, 0);
	serial_out(early_serial_base, MCR, 0x3); // DTR + RTS
	unsigned c = serial_in(early_serial_base, LCR);
	serial_out(early_serial_base, LCR, c | DLAB);
	serial_out(early_serial_base, DLL, divisor & 0xff);
	serial_out(early_serial_base, DLH, (divisor >> 8) & 0xff);
	serial_out(early_serial_base, LCR, c & ~DLAB);
}

static unsigned parse_baud(const char *s)
{
	char *e;
	unsigned baud = static_cast<unsigned>(simple_strtoull(s, &e, 0));
	if (baud == 0 || s == e)
		baud = DEFAULT_BAUD;
	return baud;
}

void early_serial_init(const char *s)
{
	unsigned baud = DEFAULT_BAUD;
	char *e;

	if (*s == ',')
		++s;
	if (*s) {
		unsigned port;
		if (!strncmp(s, "0x", 2)) {
			early_serial_base = simple_strtoul(s, &e, 16);
		} else {
			static const int bases[] = {0x3f8, 0x2f8};
			if (!strncmp(s, "ttyS", 4))
				s += 4;
			port = static_cast<unsigned>(simple_strtoul(s, &e, 10));
			if (port > 1 || s == e)
				port = 0;
			early_serial_base = bases[port];
		}
		s += strcspn(s, ",");
		if (*s == ',')
			s++;
	}
	if (*s)
		baud = parse_baud(s);

	serial_in = io_serial_in;
	serial_out = io_serial_out;
	early_serial_hw_init(115200 / baud);
}

// Programs a UART found on the PCI bus: "[force,]bus:slot.func[,nocfg|,baud]".
static void early_pci_serial_init(const char *s)
{
	unsigned bus, slot, func, baud = DEFAULT_BAUD;
	bool force = false;
	char *e;

	if (*s == ',')
		++s;
	if (*s == 0)
		return;
	if (!strncmp(s, "force,", 6)) {
		force = true;
		s += 6;
	}

	bus = static_cast<u8>(simple_strtoul(s, &e, 16));
	s = e;
	if (*s != ':')
		return;
	slot = static_cast<u8>(simple_strtoul(++s, &e, 16));
	s = e;
	if (*s != '.')
		return;
	func = static_cast<u8>(simple_strtoul(++s, &e, 16));
	s = e;
	if (*s == ',')
		s++;

	u16 cmdreg = read_pci_config_16(bus, slot, func, PCI_COMMAND);
	u32 classcode = read_pci_config(bus, slot, func, PCI_CLASS_REVISION);
	u32 bar0 = read_pci_config(bus, slot, func, PCI_BASE_ADDRESS_0);

	unsigned cls = classcode >> 16, progif = (classcode >> 8) & 0xff;
	if ((cls != 0x0700 && cls != 0x0703) || progif != 0x02) {
		if (!force)
			return;
	}

	if (bar0 & 0x01) {
		early_serial_base = bar0 & 0xfffffffc;
		serial_in = io_serial_in;
		serial_out = io_serial_out;
		write_pci_config_16(bus, slot, func, PCI_COMMAND, cmdreg | PCI_COMMAND_IO);
	} else {
		// A fixed-address slot: the direct map holds only RAM.
		set_fixmap_nocache(FIX_EARLYCON_MEM_BASE, bar0 & 0xfffff000);
		early_serial_base = fix_to_virt(FIX_EARLYCON_MEM_BASE) + (bar0 & 0xff0);
		serial_in = mem32_serial_in;
		serial_out = mem32_serial_out;
		write_pci_config_16(bus, slot, func, PCI_COMMAND, cmdreg | PCI_COMMAND_MEMORY);
	}

	if (*s) {
		if (!strcmp(s, "nocfg"))
			return;
		baud = static_cast<unsigned>(simple_strtoull(s, &e, 0));
		if (baud == 0 || s == e)
			baud = DEFAULT_BAUD;
	}
	early_serial_hw_init(115200 / baud);
}

int max_xpos = 80, max_ypos = 25, current_ypos = 25, current_xpos;

static u16 *vga_cell(int x, int y)
{
	return static_cast<u16 *>(__va(0xb8000)) + y * max_xpos + x;
}

static void early_vga_write(console *, const char *str, unsigned n)
{
	char c;
	while ((c = *str++) != '\0' && n-- > 0) {
		if (current_ypos >= max_ypos) {
			for (int k = 1; k < max_ypos; k++)
				for (int j = 0; j < max_xpos; j++)
					*vga_cell(j, k - 1) = *vga_cell(j, k);
			for (int j = 0; j < max_xpos; j++)
				*vga_cell(j, max_ypos - 1) = 0x0720;
			current_ypos = max_ypos - 1;
		}
		if (c == '\n') {
			current_xpos = 0;
			current_ypos++;
		} else if (c != '\r') {
			*vga_cell(current_xpos, current_ypos) = static_cast<u16>((0x7 << 8) | static_cast<u8>(c));
			if (++current_xpos >= max_xpos) {
				current_xpos = 0;
				current_ypos++;
			}
		}
	}
}

console early_serial_console = {"earlyser", early_serial_write, CON_PRINTBUFFER, -1, nullptr, nullptr};
console early_vga_console = {"earlyvga", early_vga_write, CON_PRINTBUFFER, -1, nullptr, nullptr};

void early_console_register(console *con, int keep_early)
{
	if (con->index != -1) {
		printk(KERN_CRIT "ERROR: earlyprintk= %s already used\n", con->name);
		return;
	}
	early_console = con;
	if (keep_early)
		early_console->flags &= ~CON_BOOT;
	else
		early_console->flags |= CON_BOOT;
	register_console(early_console);
}

int setup_early_printk(char *buf)
{
	if (!buf)
		return 0;
	if (early_console)
		return 0;

	int keep = strstr(buf, "keep") != nullptr;
	while (*buf != '\0') {
		if (!strncmp(buf, "serial", 6)) {
			buf += 6;
			early_serial_init(buf);
			early_console_register(&early_serial_console, keep);
			if (!strncmp(buf, ",ttyS", 5))
				buf += 5;
		}
		if (!strncmp(buf, "ttyS", 4)) {
			early_serial_init(buf + 4);
			early_console_register(&early_serial_console, keep);
		}
		if (!strncmp(buf, "pciserial", 9)) {
			early_pci_serial_init(buf + 9);
			early_console_register(&early_serial_console, keep);
			buf += 9;
		}
		if (!strncmp(buf, "vga", 3) && boot_params.screen_info.orig_video_isVGA == 1) {
			max_xpos = boot_params.screen_info.orig_video_cols;
			max_ypos = boot_params.screen_info.orig_video_lines;
			current_ypos = boot_params.screen_info.orig_y;
			early_console_register(&early_vga_console, keep);
		}
		// A match may have consumed the whole value; never step past its
		// end into the next option.
		if (!*buf)
			break;
		buf++;
	}
	return 0;
}
early_param("earlyprintk", setup_early_printk);
