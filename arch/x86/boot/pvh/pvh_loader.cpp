// Loader stage: turns the emulator's start-of-day record into the kernel's
// boot-parameter block. Runs identity-mapped below 16 MiB, before the kernel.
#include "start_info.h"

#include <asm/bootparam.h>

// From the linker: where the kernel image is placed and how much memory it
// spans from there.
extern "C" char __kernel_load[], __kernel_mem_size[];

namespace {
boot_params params;

void zero(void *p, unsigned long n)
{
	auto *b = static_cast<volatile u8 *>(p);
	while (n--)
		*b++ = 0;
}

u8 inb(u16 port)
{
	u8 v;
	asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
	return v;
}

void outb(u8 v, u16 port) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }

// The first serial port, polled: the loader's only way to say why it stops.
constexpr u16 COM1 = 0x3f8;

void serial_putc(char c)
{
	for (int i = 0; i < 100000 && !(inb(COM1 + 5) & 0x20); i++)
		;
	outb(static_cast<u8>(c), COM1);
}

void serial_puts(const char *s)
{
	for (; *s; s++) {
		if (*s == '\n')
			serial_putc('\r');
		serial_putc(*s);
	}
}

void serial_putu(u64 v)
{
	char buf[24];
	int n = 0;
	do {
		buf[n++] = static_cast<char>('0' + v % 10);
		v /= 10;
	} while (v);
	while (n)
		serial_putc(buf[--n]);
}

void serial_puthex(u64 v)
{
	serial_puts("0x");
	for (int shift = 60; shift >= 0; shift -= 4) {
		unsigned d = (v >> shift) & 0xf;
		if (d || shift == 0 || v >> shift)
			serial_putc("0123456789abcdef"[d]);
	}
}

// INTERIM (docs/interim.md): like the kernel's own early stop, the loader
// ends the machine through the emulator's debug-exit port with the failure
// status (0x10 | 3), then halts for good where there is no such port.
[[noreturn]] void stop()
{
	outb(0x10 | 3, 0xf4);
	for (;;)
		asm volatile("cli; hlt");
}

unsigned long string_length(const char *s, unsigned long max)
{
	unsigned long n = 0;
	while (n < max && s[n])
		n++;
	return n;
}

// Where the emulator puts the command line and the record next to each other,
// a command line longer than the gap between them overwrites the record: its
// first field, the magic value, goes first. Continuing would boot with no
// command line, memory map or initial RAM disk and without a word why.
void check_record(const pvh_start_info *si)
{
	if (si->magic != PVH_START_MAGIC) {
		serial_puts("Korva loader: the start-of-day record is damaged (magic ");
		serial_puthex(si->magic);
		serial_puts("); a command line of more than 4 KiB overwrites it; stopping\n");
		stop();
	}
	u64 rec = reinterpret_cast<u64>(si), cmd = si->cmdline_paddr;
	if (cmd && cmd < rec) {
		unsigned long len = string_length(reinterpret_cast<const char *>(cmd), rec - cmd);
		if (len == rec - cmd) {
			serial_puts("Korva loader: the command line runs into the start-of-day record; "
				    "stopping\n");
			stop();
		}
	}
}

// The kernel image, its zero-initialised data and its early page-table and
// allocation areas lie in one range from the load address up: refuse to start
// the kernel where RAM does not hold all of it, rather than let it fault or
// hang on the first touch past the end.
void check_memory(const pvh_start_info *si)
{
	u64 start = reinterpret_cast<u64>(__kernel_load);
	u64 end = start + reinterpret_cast<u64>(__kernel_mem_size);
	if (si->version < 1 || !si->memmap_paddr)
		return; // no map to check against
	const pvh_memmap_entry *e = reinterpret_cast<const pvh_memmap_entry *>(si->memmap_paddr);
	u64 ram_end = 0;
	for (unsigned i = 0; i < si->memmap_entries; i++) {
		if (e[i].type != 1)
			continue;
		if (e[i].addr <= start && e[i].addr + e[i].size >= end)
			return;
		if (e[i].addr + e[i].size > ram_end)
			ram_end = e[i].addr + e[i].size;
	}
	serial_puts("Korva loader: too little RAM: the kernel and its working memory need ");
	serial_putu((end + (1 << 20) - 1) >> 20);
	serial_puts(" MiB (");
	serial_puthex(start);
	serial_puts("-");
	serial_puthex(end - 1);
	serial_puts("), RAM ends at ");
	serial_putu(ram_end >> 20);
	serial_puts(" MiB; stopping\n");
	stop();
}

// The firmware leaves the text-mode state in its data area at 0x400; it is
// believed only when a VGA adapter answers at its miscellaneous-output port.
void fill_screen_info(screen_info &si)
{
	if (inb(0x3cc) == 0xff)
		return;
	const volatile u8 *bda = reinterpret_cast<const volatile u8 *>(0x400);
	u8 mode = bda[0x49];
	u8 cols = bda[0x4a];
	u8 rows = bda[0x84];
	if ((mode == 3 || mode == 2 || mode == 7) && cols) {
		si.orig_video_mode = mode;
		si.orig_video_cols = cols;
		si.orig_video_lines = static_cast<u8>(rows ? rows + 1 : 25);
		si.orig_x = bda[0x50];
		si.orig_y = bda[0x51];
		si.orig_video_points = 16;
		si.orig_video_isVGA = 1;
	}
}
} // namespace

extern "C" boot_params *pvh_build_boot_params(const pvh_start_info *si)
{
	zero(&params, sizeof(params));
	setup_header &hdr = params.hdr;
	hdr.boot_flag = 0xaa55;
	hdr.header = 0x53726448; // "HdrS"
	hdr.version = 0x020f;
	hdr.type_of_loader = 0xff;
	hdr.cmdline_size = COMMAND_LINE_SIZE - 1;
	hdr.kernel_alignment = 0x200000;
	hdr.relocatable_kernel = 1;
	hdr.hardware_subarch = X86_SUBARCH_PC;

	check_record(si);
	check_memory(si);

	hdr.cmd_line_ptr = static_cast<u32>(si->cmdline_paddr);
	params.ext_cmd_line_ptr = static_cast<u32>(si->cmdline_paddr >> 32);

	if (si->nr_modules > 0 && si->modlist_paddr) {
		const pvh_module *m = reinterpret_cast<const pvh_module *>(si->modlist_paddr);
		hdr.ramdisk_image = static_cast<u32>(m->paddr);
		hdr.ramdisk_size = static_cast<u32>(m->size);
		params.ext_ramdisk_image = static_cast<u32>(m->paddr >> 32);
		params.ext_ramdisk_size = static_cast<u32>(m->size >> 32);
	}

	if (si->version >= 1 && si->memmap_paddr) {
		const pvh_memmap_entry *e = reinterpret_cast<const pvh_memmap_entry *>(si->memmap_paddr);
		unsigned n = si->memmap_entries;
		if (n > E820_MAX_ENTRIES_ZEROPAGE)
			n = E820_MAX_ENTRIES_ZEROPAGE;
		for (unsigned i = 0; i < n; i++) {
			params.e820_table[i].addr = e[i].addr;
			params.e820_table[i].size = e[i].size;
			params.e820_table[i].type = e[i].type;
		}
		params.e820_entries = static_cast<u8>(n);
	}

	fill_screen_info(params.screen_info);

	// A boot loader's set-up masks the 8259 pair (all but the cascade)
	// before it enters the kernel: the firmware leaves the timer's line
	// open on vector 8, where a kernel that takes interrupts before its
	// own interrupt set-up (a start-up panic waits with them on) would
	// read the tick as a double fault.
	outb(0xff, 0xa1);
	outb(0xfb, 0x21);
	return &params;
}
