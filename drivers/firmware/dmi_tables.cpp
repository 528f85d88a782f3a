// Finding the firmware's SMBIOS tables at start-up.
#include <asm/pgtable.h>
#include <korva/dmi.h>
#include <korva/init.h>

// INTERIM (docs/interim.md): only the legacy firmware segment is searched
// (no EFI configuration table) and only the identification strings are
// kept (no memory devices, no stack-dump description, no sysfs).
void __init dmi_setup(void)
{
	constexpr u32 SEG = 0xf0000, SEGLEN = 0x10000;
	const u8 *seg = static_cast<const u8 *>(early_memremap(SEG, SEGLEN));
	if (!seg)
		return;
	u64 addr;
	u32 len, num;
	int err = dmi_find_entry(seg, SEGLEN, &addr, &len, &num);
	early_memunmap(const_cast<u8 *>(seg), SEGLEN);
	if (err || !len)
		return;
	// The early slots hold 1 MiB; a table is a few KiB.
	if (len > 0x10000)
		len = 0x10000;
	const u8 *table = static_cast<const u8 *>(early_memremap(addr, len));
	if (!table)
		return;
	if (dmi_decode_table(&dmi_machine, table, len, num) == 0)
		dmi_available = 1;
	early_memunmap(const_cast<u8 *>(table), len);
}
