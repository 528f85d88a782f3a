#pragma once
// Guest drivers for the hypervisors the kernel may run under, and the one
// chosen at boot.
#include <asm/x86_init.h>
#include <korva/types.h>

enum x86_hypervisor_type : int {
	X86_HYPER_NATIVE = 0,
	X86_HYPER_TESSEL = 1,
	X86_HYPER_MS_HYPERV = 2,
	X86_HYPER_XEN_PV = 3,
	X86_HYPER_XEN_HVM = 4,
	X86_HYPER_KVM = 5,
	X86_HYPER_JAILHOUSE = 6,
};

struct hypervisor_x86 {
	const char *name;
	// Priority of this driver for the running hypervisor; 0 = not this one.
	u32 (*detect)(void);
	x86_hypervisor_type type;
	x86_hyper_init init;
	x86_hyper_runtime runtime;
};

// The guest drivers define these; a driver not built in leaves its slot empty.
extern const hypervisor_x86 x86_hyper_tessel;
extern const hypervisor_x86 x86_hyper_ms_hyperv;

extern x86_hypervisor_type x86_hyper_type;

void init_hypervisor_platform(void);
// The detector list, in order; entries of drivers not built in are null.
const hypervisor_x86 *detect_hypervisor_vendor(void);

// The steps of detection over a given list, for the detection itself and tests.
const hypervisor_x86 *select_hypervisor(const hypervisor_x86 *const *list, unsigned int n);
void install_hypervisor(const hypervisor_x86 *h);

inline bool hypervisor_is_type(x86_hypervisor_type type) { return type == x86_hyper_type; }

// Asks the hypervisor to keep this virtual processor on physical processor
// cpu (-1: release it); nothing where the hypervisor cannot.
inline void hypervisor_pin_vcpu(int cpu)
{
	if (x86_platform.hyper.pin_vcpu)
		x86_platform.hyper.pin_vcpu(cpu);
}
