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

// Hooks a hypervisor guest driver installs at detection time.
struct x86_hyper_init {
	void (*init_platform)(void);
	void (*guest_late_init)(void);
	bool (*x2apic_available)(void);
	void (*init_mem_mapping)(void);
	void (*init_after_bootmem)(void);
};

struct x86_hyper_runtime {
	void (*pin_vcpu)(int cpu);
};

struct x86_init_ops {
	x86_hyper_init hyper;
};

extern x86_init_ops x86_init;

struct x86_platform_ops {
	x86_legacy_features legacy;
	void (*set_legacy_features)(void);
	// Run last once the APIC driver has been chosen.
	void (*apic_post_init)(void);
	x86_hyper_runtime hyper;
};

extern x86_platform_ops x86_platform;

void x86_early_init_platform_quirks(void);
bool x86_pnpbios_disabled(void);
