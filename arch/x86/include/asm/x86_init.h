#pragma once
// Platform operation tables: machine-specific behaviour is reached through
// these, so that a platform or hypervisor can replace a member before use.
#include <korva/types.h>

enum x86_legacy_i8042_state {
	X86_LEGACY_I8042_PLATFORM_ABSENT,
	X86_LEGACY_I8042_FIRMWARE_ABSENT,
	X86_LEGACY_I8042_EXPECTED_PRESENT,
};

struct x86_legacy_devices {
	int pnpbios;
};

struct x86_legacy_features {
	x86_legacy_i8042_state i8042;
	int rtc;
	int warm_reset;
	int no_vga;
	int reserve_bios_regions;
	x86_legacy_devices devices;
};

struct x86_platform_ops {
	x86_legacy_features legacy;
	void (*set_legacy_features)(void);
};

extern x86_platform_ops x86_platform;

void x86_early_init_platform_quirks(void);
bool x86_pnpbios_disabled(void);
