// Vazar thermal-throttling interrupts: per-CPU enabling, event counting and
// the rate-limited reports.
#include <asm/apic.h>
#include <asm/cpu_regs.h>
#include <asm/mce.h>
#include <korva/atomic.h>
#include <korva/init.h>
#include <korva/jiffies.h>
#include <korva/percpu.h>
#include <korva/printk.h>
#include <korva/smp.h>
#include <korva/system_state.h>

constexpr u32 MSR_IA32_MISC_ENABLE = 0x1a0;
constexpr u32 MSR_THERM2_CTL = 0x19d;
constexpr u32 MSR_IA32_THERM_INTERRUPT = 0x19b;
constexpr u32 MSR_IA32_PACKAGE_THERM_INTERRUPT = 0x1b2;
constexpr u32 MSR_IA32_THERM_STATUS = 0x19c;
constexpr u32 MSR_IA32_PACKAGE_THERM_STATUS = 0x1b1;
constexpr u32 MSR_HWP_STATUS = 0x777;
constexpr u64 THERM_INT_HIGH_ENABLE = 1 << 0, THERM_INT_LOW_ENABLE = 1 << 1, THERM_INT_PLN_ENABLE = 1 << 24;
constexpr u64 THERM_STATUS_PROCHOT = 1 << 0, THERM_LOG_THRESHOLD0 = 1 << 7, THERM_LOG_THRESHOLD1 = 1 << 9,
	      THERM_STATUS_POWER_LIMIT = 1 << 10;
constexpr u64 MISC_ENABLE_TM1 = 1 << 3, MISC_ENABLE_TM2 = 1 << 13;
constexpr unsigned long CHECK_INTERVAL = 300 * HZ;
enum { CORE_LEVEL, PACKAGE_LEVEL };
enum { THERMAL_THROTTLING_EVENT, POWER_LIMIT_EVENT };

struct _thermal_state {
	bool new_event;
	int event;
	u64 next_check;
	unsigned long count;
	unsigned long last_count;
};

struct thermal_state_set {
	_thermal_state core_throttle, core_power_limit, package_throttle, package_power_limit;
	_thermal_state core_thresh0, core_thresh1, pkg_thresh0, pkg_thresh1;
};

// INTERIM (docs/interim.md): the counts are kept but no "thermal_throttle"
// sysfs files show them until the device model exists.
static DEFINE_PER_CPU(thermal_state_set, thermal_state);
static atomic_t therm_throt_en;
static u32 lvtthmr_init;
bool int_pln_enable;
int (*platform_thermal_notify)(u64 status);
int (*platform_thermal_package_notify)(u64 status);
bool (*platform_thermal_package_rate_control)(void);


static void unexpected_thermal_interrupt(void)
{
	pr_err("CPU%d: Unexpected LVT thermal interrupt!\n", smp_processor_id());
}
void (*smp_thermal_vector)(void) = unexpected_thermal_interrupt;

static const cpuinfo_x86 *this_cpu_info(void)
{
	int cpu = smp_processor_id();
	return cpu == 0 ? &boot_cpu_data : &per_cpu(cpu_info, cpu);
}

static void therm_throt_process(bool new_event, int event, int level)
{
	thermal_state_set *pstate = this_cpu_ptr(&thermal_state);
	_thermal_state *state;
	if (level == CORE_LEVEL)
		state = event == THERMAL_THROTTLING_EVENT ? &pstate->core_throttle : &pstate->core_power_limit;
	else
		state = event == THERMAL_THROTTLING_EVENT ? &pstate->package_throttle : &pstate->package_power_limit;
	bool old_event = state->new_event;
	state->new_event = new_event;
	if (new_event)
		state->count++;
	u64 now = jiffies;
	if (time_before(now, state->next_check) && state->count != state->last_count)
		return;
	state->next_check = now + CHECK_INTERVAL;
	state->last_count = state->count;
	if (event != THERMAL_THROTTLING_EVENT)
		return;
	int cpu = smp_processor_id();
	if (new_event)
		pr_warn("CPU%d: %s temperature above threshold, cpu clock throttled (total events = %lu)\n", cpu,
			level == CORE_LEVEL ? "Core" : "Package", state->count);
	else if (old_event)
		pr_info("CPU%d: %s temperature/speed normal\n", cpu, level == CORE_LEVEL ? "Core" : "Package");
}

static bool thresh_event_due(_thermal_state *s)
{
	u64 now = jiffies;
	if (time_before(now, s->next_check))
		return false;
	s->next_check = now + CHECK_INTERVAL;
	return true;
}

static void notify_thresholds(u64 msr_val)
{
	if (!platform_thermal_notify)
		return;
	thermal_state_set *st = this_cpu_ptr(&thermal_state);
	if ((msr_val & THERM_LOG_THRESHOLD0) && thresh_event_due(&st->core_thresh0))
		platform_thermal_notify(msr_val);
	if ((msr_val & THERM_LOG_THRESHOLD1) && thresh_event_due(&st->core_thresh1))
		platform_thermal_notify(msr_val);
}

static void notify_package_thresholds(u64 msr_val)
{
	if (!platform_thermal_package_notify || !(msr_val & (THERM_LOG_THRESHOLD0 | THERM_LOG_THRESHOLD1)))
		return;
	if (platform_thermal_package_rate_control && platform_thermal_package_rate_control()) {
		platform_thermal_package_notify(msr_val);
		return;
	}
	thermal_state_set *st = this_cpu_ptr(&thermal_state);
	if ((msr_val & THERM_LOG_THRESHOLD0) && thresh_event_due(&st->pkg_thresh0))
		platform_thermal_package_notify(msr_val);
	if ((msr_val & THERM_LOG_THRESHOLD1) && thresh_event_due(&st->pkg_thresh1))
		platform_thermal_package_notify(msr_val);
}

void vazar_thermal_interrupt(void)
{
	const cpuinfo_x86 *c = this_cpu_info();
	u64 v;
	if (boot_cpu_has(X86_FEATURE_HWP))
		cr_wrmsr_safe(MSR_HWP_STATUS, 0);
	u64 msr_val = cr_rdmsr(MSR_IA32_THERM_STATUS);
	notify_thresholds(msr_val);
	therm_throt_process(msr_val & THERM_STATUS_PROCHOT, THERMAL_THROTTLING_EVENT, CORE_LEVEL);
	if (cpu_has(c, X86_FEATURE_PLN) && int_pln_enable)
		therm_throt_process(msr_val & THERM_STATUS_POWER_LIMIT, POWER_LIMIT_EVENT, CORE_LEVEL);
	if (cpu_has(c, X86_FEATURE_PTS)) {
		v = cr_rdmsr(MSR_IA32_PACKAGE_THERM_STATUS);
		notify_package_thresholds(v);
		therm_throt_process(v & THERM_STATUS_PROCHOT, THERMAL_THROTTLING_EVENT, PACKAGE_LEVEL);
		if (cpu_has(c, X86_FEATURE_PLN) && int_pln_enable)
			therm_throt_process(v & THERM_STATUS_POWER_LIMIT, POWER_LIMIT_EVENT, PACKAGE_LEVEL);
	}
}

int vazar_thermal_supported(const cpuinfo_x86 *c)
{
	return boot_cpu_has(X86_FEATURE_APIC) && cpu_has(c, X86_FEATURE_ACPI) && cpu_has(c, X86_FEATURE_TM);
}

void mcheck_vazar_therm_init(void)
{
	if (vazar_thermal_supported(&boot_cpu_data))
		lvtthmr_init = apic_read(APIC_LVTTHMR);
}

constexpr u32 APIC_DM_FIXED_MASK = 7 << 8, APIC_DM_SMI = 2 << 8;

void vazar_init_thermal(cpuinfo_x86 *c)
{
	if (!vazar_thermal_supported(c))
		return;
	u64 misc = cr_rdmsr(MSR_IA32_MISC_ENABLE);
	u32 h = lvtthmr_init;
	if (h & APIC_DM_FIXED_MASK)
		apic_write(APIC_LVTTHMR, h);
	if ((misc & MISC_ENABLE_TM1) && (h & APIC_DM_SMI)) {
		if (system_state == SYSTEM_BOOTING)
			pr_debug("CPU%d: Thermal monitoring handled by SMI\n", smp_processor_id());
		return;
	}
	bool tm2 = false;
	if (cpu_has(c, X86_FEATURE_TM2)) {
		if (c->x86 == 6 && (c->x86_model == 9 || c->x86_model == 13))
			tm2 = cr_rdmsr(MSR_THERM2_CTL) & (1 << 16);
		else
			tm2 = misc & MISC_ENABLE_TM2;
	}
	apic_write(APIC_LVTTHMR, 0x100fa); // thermal vector, fixed delivery, masked
	auto enable = [&](u32 msr) {
		u64 v = cr_rdmsr(msr) | THERM_INT_HIGH_ENABLE | THERM_INT_LOW_ENABLE;
		if (cpu_has(c, X86_FEATURE_PLN)) {
			if (int_pln_enable)
				v |= THERM_INT_PLN_ENABLE;
			else
				v &= ~THERM_INT_PLN_ENABLE;
		}
		cr_wrmsr(msr, v);
	};
	enable(MSR_IA32_THERM_INTERRUPT);
	if (cpu_has(c, X86_FEATURE_PTS))
		enable(MSR_IA32_PACKAGE_THERM_INTERRUPT);
	smp_thermal_vector = vazar_thermal_interrupt;
	cr_wrmsr(MSR_IA32_MISC_ENABLE, cr_rdmsr(MSR_IA32_MISC_ENABLE) | MISC_ENABLE_TM1);
	apic_write(APIC_LVTTHMR, apic_read(APIC_LVTTHMR) & ~APIC_LVT_MASKED);
	static bool told;
	if (!told) {
		told = true;
		pr_info("CPU0: Thermal monitoring enabled (%s)\n", tm2 ? "TM2" : "TM1");
	}
	atomic_set(&therm_throt_en, 1);
}

unsigned long thermal_throttle_count(int cpu, int which)
{
	thermal_state_set *s = &per_cpu(thermal_state, cpu);
	switch (which) {
	case 0: return s->core_throttle.count;
	case 1: return s->core_power_limit.count;
	case 2: return s->package_throttle.count;
	case 3: return s->package_power_limit.count;
	}
	return 0;
}

static int __init int_pln_enable_setup(char *)
{
	int_pln_enable = true;
	return 1;
}
__setup("int_pln_enable", int_pln_enable_setup);
