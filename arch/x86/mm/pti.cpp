// Page-table isolation: the start-up choice and the mirroring of user-half
// top-level entries, which need no hardware.
#include <asm/cmdline.h>
#include <asm/pti.h>
#include <korva/string.h>

namespace {
constexpr const char *DISABLED_ON_CMDLINE = "disabled on command line.";
constexpr u64 PGD_PRESENT_USER = 0x5;
constexpr u64 NX = 1ull << 63;
} // namespace

pti_choice pti_choose(const char *cmdline, bool insecure, bool xen_pv, bool mitigations_off)
{
	if (xen_pv)
		return {PTI_FORCE_OFF, false, insecure ? "disabled on XEN PV." : nullptr};
	char arg[5];
	int len = cmdline_find_option(cmdline, "pti", arg, sizeof(arg));
	if (len == 3 && !strncmp(arg, "off", 3))
		return {PTI_FORCE_OFF, false, insecure ? DISABLED_ON_CMDLINE : nullptr};
	if (len == 2 && !strncmp(arg, "on", 2))
		return {PTI_FORCE_ON, true, insecure ? nullptr : "force enabled on command line."};
	// "auto" is the automatic choice whatever else the line says.
	if (!(len == 4 && !strncmp(arg, "auto", 4)) &&
	    (cmdline_find_option_bool(cmdline, "nopti") > 0 || mitigations_off))
		return {PTI_FORCE_OFF, false, insecure ? DISABLED_ON_CMDLINE : nullptr};
	return {PTI_AUTO, insecure, nullptr};
}

u64 pti_user_pgtbl_entry(u64 *pgdp, u64 pgd, bool nx_supported)
{
	// Slots in the upper half of the table map the kernel: they are not
	// copied here.
	if ((reinterpret_cast<unsigned long>(pgdp) & 4095) >= 2048)
		return pgd;
	pgdp[512] = pgd;
	if ((pgd & PGD_PRESENT_USER) == PGD_PRESENT_USER && nx_supported)
		pgd |= NX;
	return pgd;
}
