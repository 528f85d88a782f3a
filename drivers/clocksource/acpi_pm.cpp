// The ACPI PM timer as a clocksource, after checking that it runs and
// never steps backwards.
#include <asm/io.h>
#include <korva/acpi_pmtmr.h>
#include <korva/clocksource.h>
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/kstrtox.h>
#include <korva/printk.h>

int acpi_pm_good;

// INTERIM (docs/interim.md): without PCI device quirks no chipset is marked
// as latching badly, so the clocksource never switches to the verified read.
static u32 read_pmtmr(void) { return inl(static_cast<u16>(pmtmr_ioport)) & ACPI_PM_MASK; }

u32 acpi_pm_read_early(void) { return pmtmr_ioport ? read_pmtmr() : 0; }

// Some chipsets latch the counter badly: read until three values are in
// order.
u32 acpi_pm_read_verified(void)
{
	u32 v1, v2, v3;
	do {
		v1 = read_pmtmr();
		v2 = read_pmtmr();
		v3 = read_pmtmr();
	} while ((v1 > v2 && v1 < v3) || (v2 > v3 && v2 < v1) || (v3 > v1 && v3 < v2));
	return v2;
}

static u64 acpi_pm_read(clocksource *) { return read_pmtmr(); }

static clocksource clocksource_acpi_pm = {
	.read = acpi_pm_read,
	.mask = ACPI_PM_MASK,
	.name = "acpi_pm",
	.rating = 200,
	.flags = CS_CONTINUOUS,
};

static void udelay_pm(unsigned long us)
{
	// Busy-wait on the timer itself: 3.58 ticks per microsecond.
	u32 start = read_pmtmr();
	u64 ticks = us * PMTMR_TICKS_PER_SEC / 1000000;
	while (((read_pmtmr() - start) & ACPI_PM_MASK) < ticks)
		;
}

int init_acpi_pm_clocksource(void)
{
	if (!pmtmr_ioport)
		return -ENODEV;
	for (unsigned int j = 0; j < 10; j++) {
		udelay_pm(100 * j);
		u64 value1 = clocksource_acpi_pm.read(&clocksource_acpi_pm);
		unsigned int i;
		for (i = 0; i < 10000; i++) {
			u64 value2 = clocksource_acpi_pm.read(&clocksource_acpi_pm);
			if (value2 == value1)
				continue;
			if (value2 > value1 || value2 < 0xFFF)
				break;
			pr_info("PM-Timer had inconsistent results: %#llx, %#llx - aborting.\n",
				static_cast<unsigned long long>(value1), static_cast<unsigned long long>(value2));
			pmtmr_ioport = 0;
			return -EINVAL;
		}
		if (i == 10000) {
			pr_info("PM-Timer failed consistency check  (%#llx) - aborting.\n",
				static_cast<unsigned long long>(value1));
			pmtmr_ioport = 0;
			return -ENODEV;
		}
	}
	return clocksource_register_hz(&clocksource_acpi_pm, PMTMR_TICKS_PER_SEC);
}

static int init_acpi_pm_initcall(void)
{
	init_acpi_pm_clocksource();
	return 0;
}
fs_initcall(init_acpi_pm_initcall);

static int parse_pmtmr(char *arg)
{
	unsigned int base;
	if (kstrtouint(arg, 16, &base))
		return 1;
	pr_info("PMTMR IOPort override: 0x%04x -> 0x%04x\n", pmtmr_ioport, base);
	pmtmr_ioport = base;
	return 1;
}
__setup("pmtmr=", parse_pmtmr);

static int acpi_pm_good_setup(char *)
{
	acpi_pm_good = 1;
	return 1;
}
__setup("acpi_pm_good", acpi_pm_good_setup);
