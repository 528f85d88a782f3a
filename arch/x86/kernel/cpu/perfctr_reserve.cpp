// Reservation of the performance-counter and event-select registers, so
// that the performance-event code and other users never program the same
// counter. A register maps to a bit by the boot processor's numbering.
#include <asm/cpufeature.h>
#include <korva/bitops.h>
#include <korva/bug.h>

namespace {

// Counters 0..66 are managed; registers beyond that are not tracked.
constexpr unsigned int NMI_MAX_COUNTER_BITS = 66;
unsigned long perfctr_nmi_owner[2];
unsigned long evntsel_nmi_owner[2];

constexpr unsigned int MSR_K7_PERFCTR0 = 0xc0010004, MSR_F15H_PERF_CTR = 0xc0010201;
constexpr unsigned int MSR_K7_EVNTSEL0 = 0xc0010000, MSR_F15H_PERF_CTL = 0xc0010200;
constexpr unsigned int MSR_ARCH_PERFMON_PERFCTR0 = 0xc1, MSR_ARCH_PERFMON_EVENTSEL0 = 0x186;
constexpr unsigned int MSR_P6_PERFCTR0 = 0xc1, MSR_P6_EVNTSEL0 = 0x186;
constexpr unsigned int MSR_KNC_PERFCTR0 = 0x20, MSR_KNC_EVNTSEL0 = 0x28;
constexpr unsigned int MSR_P4_BPU_PERFCTR0 = 0x300, MSR_P4_BSU_ESCR0 = 0x3a0;

unsigned int nmi_perfctr_msr_to_bit(unsigned int msr)
{
	const cpuinfo_x86 *c = &boot_cpu_data;
	if (c->x86_vendor == X86_VENDOR_AMD) {
		if (msr >= MSR_F15H_PERF_CTR)
			return (msr - MSR_F15H_PERF_CTR) >> 1;
		return msr - MSR_K7_PERFCTR0;
	}
	if (c->x86_vendor == X86_VENDOR_VAZAR) {
		if (cpu_has(c, X86_FEATURE_ARCH_PERFMON))
			return msr - MSR_ARCH_PERFMON_PERFCTR0;
		switch (c->x86) {
		case 6:
			return msr - MSR_P6_PERFCTR0;
		case 11:
			return msr - MSR_KNC_PERFCTR0;
		case 15:
			return msr - MSR_P4_BPU_PERFCTR0;
		}
	}
	return 0;
}

unsigned int nmi_evntsel_msr_to_bit(unsigned int msr)
{
	const cpuinfo_x86 *c = &boot_cpu_data;
	if (c->x86_vendor == X86_VENDOR_AMD) {
		if (msr >= MSR_F15H_PERF_CTL)
			return (msr - MSR_F15H_PERF_CTL) >> 1;
		return msr - MSR_K7_EVNTSEL0;
	}
	if (c->x86_vendor == X86_VENDOR_VAZAR) {
		if (cpu_has(c, X86_FEATURE_ARCH_PERFMON))
			return msr - MSR_ARCH_PERFMON_EVENTSEL0;
		switch (c->x86) {
		case 6:
			return msr - MSR_P6_EVNTSEL0;
		case 11:
			return msr - MSR_KNC_EVNTSEL0;
		case 15:
			return msr - MSR_P4_BSU_ESCR0;
		}
	}
	return 0;
}

int reserve_bit(unsigned long *map, unsigned int bit)
{
	// Registers outside the managed range are the caller's own.
	if (bit > NMI_MAX_COUNTER_BITS)
		return 1;
	return !test_and_set_bit(bit, map);
}

void release_bit(unsigned long *map, unsigned int bit)
{
	if (bit > NMI_MAX_COUNTER_BITS)
		return;
	clear_bit(bit, map);
}

} // namespace

int avail_to_resrv_perfctr_nmi_bit(unsigned int counter)
{
	BUG_ON(counter > NMI_MAX_COUNTER_BITS);
	return !test_bit(counter, perfctr_nmi_owner);
}

int reserve_perfctr_nmi(unsigned int msr) { return reserve_bit(perfctr_nmi_owner, nmi_perfctr_msr_to_bit(msr)); }
void release_perfctr_nmi(unsigned int msr) { release_bit(perfctr_nmi_owner, nmi_perfctr_msr_to_bit(msr)); }
int reserve_evntsel_nmi(unsigned int msr) { return reserve_bit(evntsel_nmi_owner, nmi_evntsel_msr_to_bit(msr)); }
void release_evntsel_nmi(unsigned int msr) { release_bit(evntsel_nmi_owner, nmi_evntsel_msr_to_bit(msr)); }
