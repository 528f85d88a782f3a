// Hypervisor selection: the highest rating wins, the earlier driver wins a
// tie, and the winner's non-null hooks replace the platform's.
#include "../../../../lib/tests/log_capture.h"
#include <asm/hypervisor.h>
#include <korva/ktest.h>

namespace {

u32 rate_3(void) { return 3; }
u32 rate_7(void) { return 7; }
u32 rate_0(void) { return 0; }
int platform_inits;
void count_init(void) { platform_inits++; }
bool yes(void) { return true; }
void pin(int) {}

const hypervisor_x86 first = {"First", rate_3, X86_HYPER_TESSEL, {count_init, nullptr, yes, nullptr, nullptr}, {pin}};
const hypervisor_x86 second = {"Second", rate_3, X86_HYPER_MS_HYPERV, {}, {}};
const hypervisor_x86 better = {"Better", rate_7, X86_HYPER_MS_HYPERV, {}, {}};
const hypervisor_x86 absent = {"Absent", rate_0, X86_HYPER_MS_HYPERV, {}, {}};

} // namespace

KTEST(hypervisor, selection)
{
	static const struct {
		const hypervisor_x86 *list[3];
		const hypervisor_x86 *want;
	} cases[] = {
		{{&first, &second, nullptr}, &first},
		{{&second, &first, nullptr}, &second},
		{{&first, &better, nullptr}, &better},
		{{&absent, nullptr, &absent}, nullptr},
	};
	static log_capture cap;
	for (const auto &k : cases) {
		cap.start();
		KEXPECT_EQ(select_hypervisor(k.list, 3), k.want);
		cap.stop();
		KEXPECT_EQ(cap.has("Hypervisor detected: "), k.want != nullptr);
		if (k.want)
			KEXPECT_TRUE(cap.has(k.want->name));
	}
}

KTEST(hypervisor, install_copies_only_set_hooks)
{
	x86_init_ops saved_init = x86_init;
	x86_hyper_runtime saved_rt = x86_platform.hyper;
	x86_hypervisor_type saved_type = x86_hyper_type;
	auto keep = [] {};
	x86_init.hyper.guest_late_init = keep;
	platform_inits = 0;
	install_hypervisor(&first);
	KEXPECT_EQ(platform_inits, 1);
	KEXPECT_EQ(x86_hyper_type, X86_HYPER_TESSEL);
	KEXPECT_TRUE(hypervisor_is_type(X86_HYPER_TESSEL));
	KEXPECT_EQ(x86_init.hyper.x2apic_available, &yes);
	KEXPECT_EQ(x86_init.hyper.guest_late_init, static_cast<void (*)(void)>(keep));
	KEXPECT_EQ(x86_platform.hyper.pin_vcpu, &pin);
	x86_init = saved_init;
	x86_platform.hyper = saved_rt;
	x86_hyper_type = saved_type;
}
