// The start-up choice of page-table isolation from the command line and
// the processor's weakness, and the mirroring of top-level entries into
// the user half.
#include <asm/pti.h>
#include <korva/ktest.h>
#include <korva/string.h>

KTEST(pti_choice, command_line_table)
{
	constexpr const char *OFF = "disabled on command line.";
	constexpr const char *FORCED = "force enabled on command line.";
	struct {
		const char *cmdline;
		bool insecure, mitigations_off;
		enum pti_mode mode;
		bool enable;
		const char *reason;
	} cases[] = {
		{"", false, false, PTI_AUTO, false, nullptr},
		{"", true, false, PTI_AUTO, true, nullptr},
		{"pti=auto", true, false, PTI_AUTO, true, nullptr},
		{"pti=auto", false, false, PTI_AUTO, false, nullptr},
		{"pti=off", true, false, PTI_FORCE_OFF, false, OFF},
		{"pti=off", false, false, PTI_FORCE_OFF, false, nullptr},
		{"pti=on", false, false, PTI_FORCE_ON, true, FORCED},
		{"pti=on", true, false, PTI_FORCE_ON, true, nullptr},
		{"nopti", true, false, PTI_FORCE_OFF, false, OFF},
		{"nopti", false, false, PTI_FORCE_OFF, false, nullptr},
		{"quiet", true, true, PTI_FORCE_OFF, false, OFF},
		// "on" and "auto" win over the switches that turn it off.
		{"nopti pti=on", false, true, PTI_FORCE_ON, true, FORCED},
		{"pti=auto nopti", true, true, PTI_AUTO, true, nullptr},
		// Values that are not the three words are no choice at all.
		{"pti=onn", true, false, PTI_AUTO, true, nullptr},
		{"pti=offline nopti", true, false, PTI_FORCE_OFF, false, OFF},
		{"pti", false, false, PTI_AUTO, false, nullptr},
		// The last "pti=" counts.
		{"pti=on pti=off", true, false, PTI_FORCE_OFF, false, OFF},
	};
	for (const auto &c : cases) {
		KTEST_INFO("\"%s\" insecure %d mitigations off %d\n", c.cmdline, c.insecure, c.mitigations_off);
		pti_choice got = pti_choose(c.cmdline, c.insecure, false, c.mitigations_off);
		KEXPECT_EQ(got.mode, c.mode);
		KEXPECT_EQ(got.enable, c.enable);
		KEXPECT_STREQ(got.reason ? got.reason : "(none)", c.reason ? c.reason : "(none)");
	}
}

KTEST(pti_choice, never_on_a_xen_pv_guest)
{
	pti_choice got = pti_choose("pti=on", true, true, false);
	KEXPECT_EQ(got.mode, PTI_FORCE_OFF);
	KEXPECT_FALSE(got.enable);
	KEXPECT_STREQ(got.reason, "disabled on XEN PV.");
	KEXPECT_EQ(pti_choose("", false, true, false).reason, nullptr);
}

KTEST(pti_choice, user_half_entries)
{
	alignas(8192) static u64 pair[1024];
	constexpr u64 USER_ENTRY = 0x5000 | 0x67, KERNEL_ENTRY = 0x6000 | 0x63, NX = 1ull << 63;
	memset(pair, 0, sizeof(pair));
	// A user slot goes to the user half unchanged; the kernel's copy is
	// not executable when no-execute exists.
	KEXPECT_EQ(pti_user_pgtbl_entry(&pair[3], USER_ENTRY, true), USER_ENTRY | NX);
	KEXPECT_EQ(pair[512 + 3], USER_ENTRY);
	KEXPECT_EQ(pti_user_pgtbl_entry(&pair[4], USER_ENTRY, false), USER_ENTRY);
	KEXPECT_EQ(pair[512 + 4], USER_ENTRY);
	// Without the user bit (or not present) the kernel keeps it as given.
	KEXPECT_EQ(pti_user_pgtbl_entry(&pair[5], KERNEL_ENTRY, true), KERNEL_ENTRY);
	KEXPECT_EQ(pair[512 + 5], KERNEL_ENTRY);
	KEXPECT_EQ(pti_user_pgtbl_entry(&pair[6], 0, true), 0ull);
	// The last user slot, 255, still mirrors; the first kernel one does
	// not touch the user half.
	KEXPECT_EQ(pti_user_pgtbl_entry(&pair[255], USER_ENTRY, true), USER_ENTRY | NX);
	KEXPECT_EQ(pair[512 + 255], USER_ENTRY);
	KEXPECT_EQ(pti_user_pgtbl_entry(&pair[256], USER_ENTRY, true), USER_ENTRY);
	KEXPECT_EQ(pair[512 + 256], 0ull);
}
