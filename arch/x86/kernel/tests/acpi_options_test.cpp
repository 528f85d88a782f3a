// The ACPI start-up options: every "acpi=" value, "pci=noacpi", the SCI
// polarity and trigger, the timer-override switches.
#include <korva/acpi.h>
#include <korva/ktest.h>
#include <korva/string.h>

extern int acpi_strict, acpi_force, acpi_sci_flags;
extern int acpi_skip_timer_override, acpi_use_timer_override;
int parse_acpi(char *arg);
int parse_pci(char *arg);
int setup_acpi_sci(char *s);

namespace {
// Every flag the options touch, saved and restored around each case.
struct acpi_flags {
	int disabled, pci_disabled, noirq, strict, force, cmcff, sci;
	bool no_xsdt;
	u8 copy_dsdt;

	static acpi_flags now()
	{
		return {acpi_disabled, acpi_pci_disabled, acpi_noirq, acpi_strict, acpi_force,
			acpi_disable_cmcff, acpi_sci_flags, acpi_gbl_do_not_use_xsdt,
			acpi_gbl_copy_dsdt_locally};
	}
	bool operator==(const acpi_flags &o) const
	{
		return disabled == o.disabled && pci_disabled == o.pci_disabled && noirq == o.noirq &&
		       strict == o.strict && force == o.force && cmcff == o.cmcff && sci == o.sci &&
		       no_xsdt == o.no_xsdt && copy_dsdt == o.copy_dsdt;
	}
	void apply() const
	{
		acpi_disabled = disabled;
		acpi_pci_disabled = pci_disabled;
		acpi_noirq = noirq;
		acpi_strict = strict;
		acpi_force = force;
		acpi_disable_cmcff = cmcff;
		acpi_sci_flags = sci;
		acpi_gbl_do_not_use_xsdt = no_xsdt;
		acpi_gbl_copy_dsdt_locally = copy_dsdt;
	}
};

int call(int (*handler)(char *), const char *value)
{
	if (!value)
		return handler(nullptr);
	char buf[32];
	strscpy(buf, value, sizeof(buf));
	return handler(buf);
}
} // namespace

KTEST(acpi_options, acpi_values)
{
	const acpi_flags saved = acpi_flags::now();
	static const struct {
		const char *value;
		int ret;
		acpi_flags after;
	} cases[] = {
		{"off", 0, {1, 1, 1, 0, 0, 0, 0, false, 0}},
		{"force", 0, {0, 0, 0, 0, 1, 0, 0, false, 0}},
		{"strict", 0, {0, 0, 0, 1, 0, 0, 0, false, 0}},
		{"rsdt", 0, {0, 0, 0, 0, 0, 0, 0, true, 0}},
		{"noirq", 0, {0, 0, 1, 0, 0, 0, 0, false, 0}},
		{"copy_dsdt", 0, {0, 0, 0, 0, 0, 0, 0, false, 1}},
		{"nocmcff", 0, {0, 0, 0, 0, 0, 1, 0, false, 0}},
		{"junk", -22, {0, 0, 0, 0, 0, 0, 0, false, 0}},
		{"", -22, {0, 0, 0, 0, 0, 0, 0, false, 0}},
		{nullptr, -22, {0, 0, 0, 0, 0, 0, 0, false, 0}},
	};
	for (const auto &t : cases) {
		acpi_flags{}.apply();
		KEXPECT_EQ(call(parse_acpi, t.value), t.ret);
		KEXPECT_TRUE(acpi_flags::now() == t.after);
	}
	acpi_flags{}.apply();
	KEXPECT_EQ(call(parse_pci, "noacpi"), 0);
	KEXPECT_EQ(acpi_pci_disabled, 1);
	KEXPECT_EQ(acpi_noirq, 1);
	KEXPECT_EQ(acpi_disabled, 0);
	acpi_flags{}.apply();
	KEXPECT_EQ(call(parse_pci, "nommconf"), 0); // the PCI core's
	KEXPECT_EQ(acpi_pci_disabled, 0);
	saved.apply();
}

KTEST(acpi_options, sci_flags_keep_the_other_field)
{
	const acpi_flags saved = acpi_flags::now();
	static const struct {
		const char *seq[3];
		int last_ret;
		int flags;
	} cases[] = {
		{{"level", nullptr, nullptr}, 0, 0xc},
		{{"level", "edge", nullptr}, 0, 0x4},
		{{"edge", "level", nullptr}, 0, 0xc},
		{{"low", "level", nullptr}, 0, 0xf},
		{{"high", "edge", "low"}, 0, 0x7},
		{{"level", "sideways", nullptr}, -22, 0xc},
	};
	for (const auto &t : cases) {
		acpi_sci_flags = 0;
		int ret = 0;
		for (const char *v : t.seq)
			if (v)
				ret = call(setup_acpi_sci, v);
		KEXPECT_EQ(ret, t.last_ret);
		KEXPECT_EQ(acpi_sci_flags, t.flags);
	}
	KEXPECT_EQ(call(setup_acpi_sci, nullptr), -22);
	saved.apply();
}

#include <korva/dmi.h>
extern const dmi_system_id acpi_dmi_table[], acpi_dmi_table_late[];

// The machine quirk lists act on the machines they name, and "acpi=force"
// overrides the early ones.
KTEST(acpi_options, machine_quirk_lists)
{
	const acpi_flags saved = acpi_flags::now();
	const int saved_skip = acpi_skip_timer_override;
	static dmi_ident_set hp, ibm, other;
	hp.ident[DMI_SYS_VENDOR] = "Hewlett-Packard";
	hp.ident[DMI_PRODUCT_NAME] = "HP Compaq nx6125";
	ibm.ident[DMI_BOARD_VENDOR] = "IBM";
	ibm.ident[DMI_BOARD_NAME] = "2629H1G";
	other.ident[DMI_SYS_VENDOR] = "QEMU";

	acpi_skip_timer_override = 0;
	KEXPECT_EQ(dmi_check_system_in(&hp, acpi_dmi_table_late), 1);
	KEXPECT_EQ(acpi_skip_timer_override, 1);
	KEXPECT_EQ(dmi_check_system_in(&other, acpi_dmi_table_late), 0);
	KEXPECT_EQ(dmi_check_system_in(&hp, acpi_dmi_table), 0);

	acpi_flags{}.apply();
	KEXPECT_EQ(dmi_check_system_in(&ibm, acpi_dmi_table), 1);
	KEXPECT_EQ(acpi_disabled, 1);
	KEXPECT_EQ(acpi_noirq, 1);
	acpi_flags{}.apply();
	acpi_force = 1;
	KEXPECT_EQ(dmi_check_system_in(&ibm, acpi_dmi_table), 1);
	KEXPECT_EQ(acpi_disabled, 0);

	acpi_skip_timer_override = saved_skip;
	saved.apply();
}
