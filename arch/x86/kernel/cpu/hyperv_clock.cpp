// Hyper-V's clocks in 100 ns units: the partition reference counter read
// through its register, and the page the hypervisor keeps so that the
// same time can be computed from the TSC without leaving the guest.
#include <asm/cpu_regs.h>
#include <asm/hyperv.h>
#include <asm/processor.h>
#include <korva/clocksource.h>
#include <korva/mm_types.h>
#include <korva/mm_types.h>

ms_hyperv_tsc_page *tsc_pg;
clocksource *hyperv_cs;

static u64 rdtsc_ordered_default(void)
{
	asm volatile("lfence" ::: "memory");
	return rdtsc();
}
u64 (*hv_read_tsc)(void) = rdtsc_ordered_default;

ms_hyperv_tsc_page *hv_get_tsc_page(void) { return tsc_pg; }

u64 hv_read_reference_counter(void) { return cr_rdmsr(HV_X64_MSR_TIME_REF_COUNT); }

// The hypervisor rewrites the page under a sequence number; 0 means the
// page is not valid at the moment (for example during a migration).
u64 hv_read_tsc_page(const ms_hyperv_tsc_page *pg)
{
	u32 sequence;
	u64 scale, tsc;
	s64 offset;
	do {
		sequence = pg->tsc_sequence;
		if (!sequence)
			return U64_MAX;
		__atomic_thread_fence(__ATOMIC_ACQUIRE);
		scale = pg->tsc_scale;
		offset = pg->tsc_offset;
		tsc = hv_read_tsc();
		__atomic_thread_fence(__ATOMIC_ACQUIRE);
	} while (pg->tsc_sequence != sequence);
	u64 high = static_cast<u64>((static_cast<unsigned __int128>(tsc) * scale) >> 64);
	return high + static_cast<u64>(offset);
}

static u64 read_hv_clock_msr(clocksource *) { return hv_read_reference_counter(); }

static u64 read_hv_clock_tsc(clocksource *)
{
	u64 now = hv_read_tsc_page(tsc_pg);
	if (now == U64_MAX)
		now = hv_read_reference_counter();
	return now;
}

clocksource hyperv_cs_tsc = {
	.read = read_hv_clock_tsc,
	.mask = CLOCKSOURCE_MASK(64),
	.archdata = {VCLOCK_HVCLOCK},
	.name = "hyperv_clocksource_tsc_page",
	.rating = 400,
	.flags = CS_CONTINUOUS,
};

clocksource hyperv_cs_msr = {
	.read = read_hv_clock_msr,
	.mask = CLOCKSOURCE_MASK(64),
	.name = "hyperv_clocksource_msr",
	.rating = 400,
	.flags = CS_CONTINUOUS,
};

// A clock the tests' reset could not take back (it is the one in use)
// stays registered; it is never put on the list twice.
static void hv_register_clock(clocksource *cs)
{
	hyperv_cs = cs;
	if (!cs->list.next || list_empty(&cs->list))
		clocksource_register_hz(cs, HV_CLOCK_HZ);
}

void hyperv_setup_clocksource(void)
{
	if (ms_hyperv.features & HV_MSR_REFERENCE_TSC_AVAILABLE) {
		// Written only by the hypervisor; a page failing here leaves the
		// register clock.
		tsc_pg = reinterpret_cast<ms_hyperv_tsc_page *>(get_zeroed_page(GFP_KERNEL));
		if (tsc_pg) {
			hv_enable_page_msr(HV_X64_MSR_REFERENCE_TSC, hv_virt_to_phys(tsc_pg));
			hv_register_clock(&hyperv_cs_tsc);
			return;
		}
	}
	if (!(ms_hyperv.features & HV_MSR_TIME_REF_COUNT_AVAILABLE))
		return;
	hv_register_clock(&hyperv_cs_msr);
}

void hv_clocks_reset(void)
{
	if (hyperv_cs)
		clocksource_unregister(hyperv_cs);
	hyperv_cs = nullptr;
	free_page(reinterpret_cast<unsigned long>(tsc_pg));
	tsc_pg = nullptr;
	hv_read_tsc = rdtsc_ordered_default;
}
