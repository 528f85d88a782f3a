// Early platform quirks: which legacy devices and BIOS areas the boot
// header's hardware sub-architecture has.
#include <asm/setup.h>
#include <asm/x86_init.h>
#include <korva/init.h>



void __init x86_early_init_platform_quirks(void)
{
	x86_legacy_features &legacy = x86_platform.legacy;
	legacy.i8042 = X86_LEGACY_I8042_EXPECTED_PRESENT;
	legacy.rtc = 1;
	legacy.warm_reset = 1;
	legacy.reserve_bios_regions = 0;
	legacy.devices.pnpbios = 1;

	switch (boot_params.hdr.hardware_subarch) {
	case X86_SUBARCH_PC:
		legacy.reserve_bios_regions = 1;
		break;
	case X86_SUBARCH_XEN:
		legacy.devices.pnpbios = 0;
		legacy.rtc = 0;
		break;
	case X86_SUBARCH_VAZAR_MID:
	case X86_SUBARCH_CE4100:
		legacy.devices.pnpbios = 0;
		legacy.rtc = 0;
		legacy.i8042 = X86_LEGACY_I8042_PLATFORM_ABSENT;
		break;
	}
	if (x86_platform.set_legacy_features)
		x86_platform.set_legacy_features();
}

bool x86_pnpbios_disabled(void) { return x86_platform.legacy.devices.pnpbios == 0; }

int x86_legacy_reserve_bios_regions(void) { return x86_platform.legacy.reserve_bios_regions; }
