// The option-ROM scan of the legacy window 0xc0000-0xfffff: the video BIOS,
// the system BIOS, an extension ROM and up to six adapter ROMs, each checked
// for its signature and checksum and claimed in the I/O-memory tree.
#include "setup_interim.h"
#include <asm/setup.h>
#include <korva/init.h>
#include <korva/ioport.h>
#include <korva/kernel.h>

constexpr unsigned long ROM_FLAGS = 0x80004200; // memory, read-only, busy

static resource system_rom_resource = {0xf0000, 0xfffff, "System ROM", ROM_FLAGS, 0,
				       nullptr, nullptr, nullptr};
static resource extension_rom_resource = {0xe0000, 0xeffff, "Extension ROM", ROM_FLAGS, 0,
					  nullptr, nullptr, nullptr};
resource adapter_rom_resources[6] = {
	{0xc8000, 0, "Adapter ROM", ROM_FLAGS, 0, nullptr, nullptr, nullptr},
	{0, 0, "Adapter ROM", ROM_FLAGS, 0, nullptr, nullptr, nullptr},
	{0, 0, "Adapter ROM", ROM_FLAGS, 0, nullptr, nullptr, nullptr},
	{0, 0, "Adapter ROM", ROM_FLAGS, 0, nullptr, nullptr, nullptr},
	{0, 0, "Adapter ROM", ROM_FLAGS, 0, nullptr, nullptr, nullptr},
	{0, 0, "Adapter ROM", ROM_FLAGS, 0, nullptr, nullptr, nullptr},
};
static resource video_rom_resource = {0xc0000, 0xc7fff, "Video ROM", ROM_FLAGS, 0,
				      nullptr, nullptr, nullptr};

// The window below 1 MiB is always in the direct map, so the reads cannot
// fault.
static const volatile u8 *rom_ptr(unsigned long phys)
{
	return static_cast<const volatile u8 *>(__va(phys));
}

static bool romsignature(unsigned long phys)
{
	const volatile u8 *p = rom_ptr(phys);
	return (p[0] | p[1] << 8) == 0xaa55;
}

static bool romchecksum(unsigned long phys, unsigned long length)
{
	const volatile u8 *p = rom_ptr(phys);
	u8 sum = 0;
	for (unsigned long i = 0; i < length; i++)
		sum = static_cast<u8>(sum + p[i]);
	return length && sum == 0;
}

void __init probe_roms(void)
{
	unsigned long start, length, upper;

	upper = adapter_rom_resources[0].start;
	for (start = video_rom_resource.start; start < upper; start += 2048) {
		if (!romsignature(start))
			continue;
		video_rom_resource.start = start;
		length = rom_ptr(start)[2] * 512ul;
		if (length && romchecksum(start, length))
			video_rom_resource.end = start + length - 1;
		request_resource(&iomem_resource, &video_rom_resource);
		break;
	}

	start = (video_rom_resource.end + 1 + 2047) & ~2047ul;
	if (start < upper)
		start = upper;

	request_resource(&iomem_resource, &system_rom_resource);
	upper = system_rom_resource.start;

	// The extension ROM's length byte is not trusted: it is 64 KiB.
	if (romsignature(extension_rom_resource.start) &&
	    romchecksum(extension_rom_resource.start, resource_size(&extension_rom_resource))) {
		request_resource(&iomem_resource, &extension_rom_resource);
		upper = extension_rom_resource.start;
	}

	unsigned i = 0;
	for (; start < upper && i < ARRAY_SIZE(adapter_rom_resources); start += 2048) {
		if (!romsignature(start))
			continue;
		length = rom_ptr(start)[2] * 512ul;
		if (!length || start + length > upper || !romchecksum(start, length))
			continue;
		adapter_rom_resources[i].start = start;
		adapter_rom_resources[i].end = start + length - 1;
		request_resource(&iomem_resource, &adapter_rom_resources[i]);
		start = adapter_rom_resources[i++].end & ~2047ul;
	}
}
