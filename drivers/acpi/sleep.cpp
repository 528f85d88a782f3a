// Power-off and reset through the FADT: soft-off writes the \_S5 sleep type
// with the sleep-enable bit to the PM1 control blocks; the reset register
// takes its reset value.
#include <asm/delay.h>
#include <korva/sched_clock.h>
#include <asm/io.h>
#include <asm/processor.h>
#include <korva/acpi.h>
#include <korva/acpi_sleep.h>
#include <korva/init.h>
#include <korva/printk.h>
#include <korva/reboot.h>
#include <korva/sched_clock.h>

#undef pr_fmt
#define pr_fmt(fmt) "ACPI: " fmt


namespace {
u8 s5_typa, s5_typb;
constexpr u32 ACPI_FADT_RESET_REGISTER = 1u << 10;
constexpr u8 ACPI_ADR_SPACE_SYSTEM_MEMORY = 0, ACPI_ADR_SPACE_SYSTEM_IO = 1;

u64 pm1_control(bool b)
{
	const acpi_generic_address &x = b ? acpi_gbl_FADT.xpm1b_control_block : acpi_gbl_FADT.xpm1a_control_block;
	if (x.address && x.space_id == ACPI_ADR_SPACE_SYSTEM_IO)
		return x.address;
	return b ? acpi_gbl_FADT.pm1b_control_block : acpi_gbl_FADT.pm1a_control_block;
}

void acpi_power_off(void)
{
	pr_debug("%s called\n", __func__);
	local_irq_disable();
	u16 a = static_cast<u16>(pm1_control(false)), b = static_cast<u16>(pm1_control(true));
	// Type first, then the enable bit with it: some chipsets latch the
	// type on the first write.
	outw(static_cast<u16>(inw(a) & ~(7u << ACPI_SLP_TYP_SHIFT)) | (s5_typa << ACPI_SLP_TYP_SHIFT), a);
	if (b)
		outw(static_cast<u16>(inw(b) & ~(7u << ACPI_SLP_TYP_SHIFT)) | (s5_typb << ACPI_SLP_TYP_SHIFT), b);
	outw(static_cast<u16>(inw(a) | ACPI_SLP_EN), a);
	if (b)
		outw(static_cast<u16>(inw(b) | ACPI_SLP_EN), b);
	// The platform takes a moment to act on the write: wait for it, up to
	// a second, before the caller falls back to its other ways.
	mdelay(1000);
}

int __init acpi_poweroff_init(void)
{
	if (acpi_disabled || !pm1_control(false))
		return 0;
	u64 dsdt = acpi_gbl_FADT.Xdsdt ? acpi_gbl_FADT.Xdsdt : acpi_gbl_FADT.dsdt;
	if (!dsdt)
		return 0;
	auto *hdr = static_cast<const acpi_table_header *>(acpi_os_map_hook(dsdt, sizeof(acpi_table_header)));
	if (!hdr || hdr->length <= sizeof(acpi_table_header))
		return 0;
	u32 len = hdr->length;
	auto *aml = static_cast<const u8 *>(acpi_os_map_hook(dsdt, len));
	if (acpi_find_s5_sleep_type(aml + sizeof(acpi_table_header), len - sizeof(acpi_table_header), &s5_typa,
				    &s5_typb)) {
		pr_info("no \\_S5 package: no soft-off\n");
		return 0;
	}
	pm_power_off = acpi_power_off;
	return 0;
}
device_initcall(acpi_poweroff_init);
} // namespace

void acpi_reboot(void)
{
	if (acpi_disabled || !(acpi_gbl_FADT.flags & ACPI_FADT_RESET_REGISTER))
		return;
	const acpi_generic_address &r = acpi_gbl_FADT.reset_register;
	if (!r.address)
		return;
	if (r.space_id == ACPI_ADR_SPACE_SYSTEM_IO)
		outb(acpi_gbl_FADT.reset_value, static_cast<u16>(r.address));
	else if (r.space_id == ACPI_ADR_SPACE_SYSTEM_MEMORY)
		*static_cast<volatile u8 *>(acpi_os_map_hook(r.address, 1)) = acpi_gbl_FADT.reset_value;
}
