// Loader stage: turns the emulator's start-of-day record into the kernel's
// boot-parameter block. Runs identity-mapped below 16 MiB, before the kernel.
#include "start_info.h"

#include <asm/bootparam.h>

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

	if (si->magic != PVH_START_MAGIC)
		return &params;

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
	return &params;
}
