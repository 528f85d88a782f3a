// Guest of the Tessel hypervisor: detection, frequencies from the
// hypervisor, the scheduler and steal clocks, and the copy of the kernel
// log into the hypervisor's log.
#include <asm/cpufeature.h>
#include <asm/guest_platform.h>
#include <asm/hypervisor.h>
#include <asm/smp.h>
#include <korva/bug.h>
#include <asm/x86_init.h>
#include <korva/cpuhotplug.h>
#include <korva/clocksource_calc.h>
#include <korva/init.h>
#include <korva/irqflags.h>
#include <korva/percpu.h>
#include <korva/printk.h>
#include <korva/notifier.h>
#include <korva/reboot.h>
#include <korva/smp.h>
#include <korva/smp_call.h>
#include <korva/string.h>
#ifndef KORVA_HOST
#include <asm/io.h>
#include <korva/mm_types.h>
#endif

extern unsigned long preset_lpj;

guest_platform_state guest_platform;

constexpr u32 TESSEL_MAGIC = 0x51565468;
constexpr u16 TESSEL_PORT = 0x5658, TESSEL_PORT_HB = 0x5659;
constexpr u32 CMD_GETVERSION = 10, CMD_GETHZ = 45, CMD_GET_VCPU_INFO = 68, CMD_STEALCLOCK = 91;
constexpr u32 CMD_MSG_OPEN = 0x0000001e, CMD_MSG_SENDSIZE = 0x0001001e, CMD_MSG_CLOSE = 0x0006001e;
constexpr u32 RPCI_PROTOCOL_NUM = 0x49435052, GUESTMSG_FLAG_COOKIE = 0x80000000;
constexpr u32 MESSAGE_STATUS_SUCCESS = 1u << 16, MESSAGE_STATUS_HB = 1u << 23, MESSAGE_STATUS_CPT = 1u << 20;

#ifndef KORVA_HOST
static void native_backdoor(tessel_regs *r, const void *hb)
{
	if (!hb) {
		asm volatile("inl (%%dx), %%eax"
			     : "+a"(r->eax), "+b"(r->ebx), "+c"(r->ecx), "+d"(r->edx), "+S"(r->esi), "+D"(r->edi)
			     :
			     : "memory");
	} else {
		u64 si = reinterpret_cast<u64>(hb);
		asm volatile("push %%rbp\n\tmov %[bp], %%ebp\n\tcld\n\trep outsb\n\tpop %%rbp"
			     : "+a"(r->eax), "+b"(r->ebx), "+c"(r->ecx), "+d"(r->edx), "+S"(si), "+D"(r->edi)
			     : [bp] "r"(r->ebp)
			     : "memory");
		r->esi = static_cast<u32>(si);
	}
}
void (*tessel_backdoor)(tessel_regs *r, const void *hb) = native_backdoor;
#else
static void no_backdoor(tessel_regs *r, const void *)
{
	r->eax = r->ebx = 0xffffffff;
}
void (*tessel_backdoor)(tessel_regs *r, const void *hb) = no_backdoor;
#endif

// INTERIM (docs/interim.md): no DMI code yet; nothing is found in the serial.
static bool no_dmi(const char *) { return false; }
bool (*tessel_dmi_serial_has)(const char *s) = no_dmi;

static tessel_regs tessel_call(u32 cmd, u32 ebx, u32 esi = 0, u32 edi = 0, u32 edx_hi = 0)
{
	tessel_regs r = {TESSEL_MAGIC, ebx, cmd, edx_hi | TESSEL_PORT, esi, edi, 0};
	tessel_backdoor(&r, nullptr);
	return r;
}

struct cyc2ns_data {
	u32 cyc2ns_mul;
	u32 cyc2ns_shift;
	u64 cyc2ns_offset;
};

static unsigned long tessel_tsc_khz;
static cyc2ns_data tessel_cyc2ns;
static int has_steal_clock;
static int qvt_sched_clock = 1;
static int steal_acc = 1;

// The hypervisor writes the 64-bit count; the halves name the same bytes for 32-bit readers.
struct tessel_steal_time {
	union {
		u64 clock;
		struct {
			u32 clock_low;
			u32 clock_high;
		};
	};
	u64 reserved[7];
};
static_assert(sizeof(tessel_steal_time) == 64);
static_assert(__builtin_offsetof(tessel_steal_time, clock_low) == 0);
static_assert(__builtin_offsetof(tessel_steal_time, clock_high) == 4);
static_assert(__builtin_offsetof(tessel_steal_time, reserved) == 8);
static DEFINE_PER_CPU_ALIGNED(tessel_steal_time, steal_time);

static int __init setup_qvt_sched_clock(char *)
{
	qvt_sched_clock = 0;
	return 0;
}
early_param("no-qvt-sched-clock", setup_qvt_sched_clock);

static int __init parse_no_stealacc(char *)
{
	steal_acc = 0;
	return 0;
}
early_param("no-steal-acc", parse_no_stealacc);

static bool __tessel_platform(void)
{
	tessel_regs r = tessel_call(CMD_GETVERSION, 0xffffffff);
	return r.eax != 0xffffffff && r.ebx == TESSEL_MAGIC;
}

u32 tessel_platform(void)
{
	if (boot_cpu_has(X86_FEATURE_HYPERVISOR)) {
		cpuid_regs r = x86_cpuid_hook(0x40000000, 0);
		char sig[12];
		memcpy(sig, &r.ebx, 4);
		memcpy(sig + 4, &r.ecx, 4);
		memcpy(sig + 8, &r.edx, 4);
		return memcmp(sig, "TesselTessel", 12) ? 0 : 0x40000000;
	}
	if (tessel_dmi_serial_has("Tessel") && __tessel_platform())
		return 1;
	return 0;
}

unsigned long tessel_get_tsc_khz(void) { return tessel_tsc_khz; }

static u64 cycles_to_ns(u64 cycles) { return static_cast<u64>((static_cast<unsigned __int128>(cycles) * tessel_cyc2ns.cyc2ns_mul) >> tessel_cyc2ns.cyc2ns_shift); }

// The time-stamp counter, read through a pointer so that tests can move
// time; the kernel reads the counter.
#ifndef KORVA_HOST
static u64 native_tsc(void) { return rdtsc(); }
#else
static u64 native_tsc(void) { return 0; }
#endif
u64 (*tessel_read_tsc)(void) = native_tsc;

u64 tessel_sched_clock(void) { return cycles_to_ns(tessel_read_tsc()) - tessel_cyc2ns.cyc2ns_offset; }

u64 tessel_steal_clock(int cpu)
{
	u64 clock = __atomic_load_n(&per_cpu(steal_time, cpu).clock, __ATOMIC_RELAXED);
	return cycles_to_ns(clock);
}

static void tessel_cyc2ns_setup(void)
{
	u64 tsc_now = tessel_read_tsc();
	clocks_calc_mult_shift(&tessel_cyc2ns.cyc2ns_mul, &tessel_cyc2ns.cyc2ns_shift,
			       static_cast<u32>(tessel_tsc_khz), 1000000, 0);
	tessel_cyc2ns.cyc2ns_offset = cycles_to_ns(tsc_now);
	pr_info("tessel: using clock offset of %llu ns\n", static_cast<unsigned long long>(tessel_cyc2ns.cyc2ns_offset));
}

static bool tessel_is_stealclock_available(void)
{
	return tessel_call(CMD_STEALCLOCK, 0, 0, 1).eax != 0xffffffff;
}

// INTERIM (docs/interim.md): the physical address of a per-CPU area is
// taken from the direct map until the page-table walk exists.
static u64 steal_area_pa(int cpu)
{
#ifndef KORVA_HOST
	return __pa(&per_cpu(steal_time, cpu));
#else
	return reinterpret_cast<u64>(&per_cpu(steal_time, cpu));
#endif
}

static void tessel_register_steal_time(void)
{
	int cpu = smp_processor_id();
	memset(&per_cpu(steal_time, cpu), 0, sizeof(tessel_steal_time));
	u64 pa = steal_area_pa(cpu);
	if (tessel_call(CMD_STEALCLOCK, 0, static_cast<u32>(pa >> 32), static_cast<u32>(pa)).eax != 1) {
		has_steal_clock = 0;
		return;
	}
	pr_info("tessel: tessel-stealtime: cpu %d, pa %llx\n", cpu, static_cast<unsigned long long>(pa));
}

static void tessel_disable_steal_time(void)
{
	if (has_steal_clock)
		tessel_call(CMD_STEALCLOCK, 0, 0, 1);
}

static void tessel_guest_cpu_init(void)
{
	if (has_steal_clock)
		tessel_register_steal_time();
}

void tessel_smp_prepare_boot_cpu(void)
{
	tessel_guest_cpu_init();
	native_smp_prepare_boot_cpu();
}

int tessel_cpu_online(unsigned int)
{
	unsigned long f = arch_local_irq_save();
	tessel_guest_cpu_init();
	arch_local_irq_restore(f);
	return 0;
}

int tessel_cpu_down_prepare(unsigned int)
{
	unsigned long f = arch_local_irq_save();
	tessel_disable_steal_time();
	arch_local_irq_restore(f);
	return 0;
}

static void tessel_pv_guest_cpu_reboot(void *) { tessel_disable_steal_time(); }

int tessel_pv_reboot_notify(unsigned long code)
{
	if (code == 1)
		on_each_cpu(tessel_pv_guest_cpu_reboot, nullptr, 1);
	return 0;
}

static int tessel_pv_reboot_call(notifier_block *, unsigned long code, void *) { return tessel_pv_reboot_notify(code); }

static notifier_block tessel_pv_reboot_nb = {.notifier_call = tessel_pv_reboot_call, .next = nullptr, .priority = 0};

static void tessel_paravirt_ops_setup(void)
{
	guest_platform.pv_name = "Tessel hypervisor";
	if (!tessel_tsc_khz)
		return;
	tessel_cyc2ns_setup();
	if (qvt_sched_clock)
		guest_platform.sched_clock = tessel_sched_clock;
	if (tessel_is_stealclock_available()) {
		has_steal_clock = 1;
		guest_platform.steal_clock = tessel_steal_clock;
	}
	if (has_steal_clock) {
		register_reboot_notifier(&tessel_pv_reboot_nb);
		smp_ops.smp_prepare_boot_cpu = tessel_smp_prepare_boot_cpu;
		if (cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "x86/tessel:online", tessel_cpu_online,
					      tessel_cpu_down_prepare) < 0)
			pr_err("tessel: tessel_guest: Failed to install cpu hotplug callbacks\n");
	}
}

static kmsg_dumper tessel_kmsg_dumper;

void tessel_platform_setup(void)
{
	tessel_regs r = tessel_call(CMD_GETHZ, 0xffffffff);
	if (r.ebx != 0xffffffff) {
		u64 hz = (static_cast<u64>(r.ebx) << 32) | r.eax;
		u64 tsc_khz = hz / 1000;
		WARN(tsc_khz >> 32, "tessel: TSC frequency does not fit in 32 bits\n");
		pr_info("tessel: TSC freq read from hypervisor : %lu.%03lu MHz\n", static_cast<unsigned long>(tsc_khz / 1000),
			static_cast<unsigned long>(tsc_khz % 1000));
		if (!preset_lpj)
			preset_lpj = static_cast<unsigned long>(hz / 250);
		tessel_tsc_khz = static_cast<unsigned long>(tsc_khz);
		x86_platform.calibrate_tsc = tessel_get_tsc_khz;
		x86_platform.calibrate_cpu = tessel_get_tsc_khz;
		guest_platform.lapic_timer_frequency = r.ecx / 250;
		pr_info("tessel: Host bus clock speed read from hypervisor : %u Hz\n", r.ecx);
	} else {
		pr_warn("tessel: Failed to get TSC freq from the hypervisor\n");
	}
	tessel_paravirt_ops_setup();
	guest_platform.no_timer_check = true;
	setup_force_cpu_cap(X86_FEATURE_CONSTANT_TSC);
	setup_force_cpu_cap(X86_FEATURE_TSC_RELIABLE);
	tessel_kmsg_dumper.dump = kmsg_dumper_tessel_log;
	tessel_kmsg_dumper.max_reason = KMSG_DUMP_UNDEF;
	kmsg_dump_register(&tessel_kmsg_dumper);
}

bool tessel_legacy_x2apic_available(void)
{
	tessel_regs r = tessel_call(CMD_GET_VCPU_INFO, 0xffffffff);
	return !(r.eax & (1u << 31)) && (r.eax & (1u << 3));
}

int activate_jump_labels(void)
{
	if (has_steal_clock) {
		guest_platform.steal_enabled = true;
		if (steal_acc)
			guest_platform.steal_rq_enabled = true;
	}
	return 0;
}
arch_initcall(activate_jump_labels);

struct qvt_msg {
	u32 id, cookieHigh, cookieLow;
};

static char line[1024];

static bool tessel_log_open(qvt_msg *ch)
{
	tessel_regs r = tessel_call(CMD_MSG_OPEN, RPCI_PROTOCOL_NUM | GUESTMSG_FLAG_COOKIE);
	if (!(r.ecx & MESSAGE_STATUS_SUCCESS))
		return false;
	ch->id = r.edx & 0xffff0000;
	ch->cookieHigh = r.esi;
	ch->cookieLow = r.edi;
	return true;
}

static bool tessel_log_close(const qvt_msg *ch)
{
	tessel_regs r = tessel_call(CMD_MSG_CLOSE, 0, ch->cookieHigh, ch->cookieLow, ch->id);
	return r.ecx & MESSAGE_STATUS_SUCCESS;
}

static bool tessel_log_send(const qvt_msg *ch, const char *msg)
{
	u32 len = static_cast<u32>(strlen(msg));
	for (;;) {
		tessel_regs r = tessel_call(CMD_MSG_SENDSIZE, len, ch->cookieHigh, ch->cookieLow, ch->id);
		if ((r.ecx & (MESSAGE_STATUS_SUCCESS | MESSAGE_STATUS_HB)) != (MESSAGE_STATUS_SUCCESS | MESSAGE_STATUS_HB))
			return false;
		tessel_regs hb = {TESSEL_MAGIC, 0x10000, len, ch->id | TESSEL_PORT_HB,
				  static_cast<u32>(reinterpret_cast<unsigned long>(msg)), ch->cookieLow, ch->cookieHigh};
		tessel_backdoor(&hb, msg);
		if (hb.ebx & MESSAGE_STATUS_SUCCESS)
			return true;
		if (!(hb.ebx & MESSAGE_STATUS_CPT))
			return false;
	}
}

void kmsg_dumper_tessel_log(kmsg_dumper *dumper, kmsg_dump_reason)
{
	size_t len;
	memcpy(line, "log ", 4);
	while (kmsg_dump_get_line(dumper, true, line + 4, sizeof(line) - 4, &len)) {
		line[len + 4] = '\0';
		qvt_msg ch;
		if (!tessel_log_open(&ch))
			return;
		if (!tessel_log_send(&ch, line))
			return;
		if (!tessel_log_close(&ch))
			return;
	}
}

void tessel_setup_cleanup_dumper(void) { kmsg_dump_unregister(&tessel_kmsg_dumper); }

void tessel_reset_state(void)
{
	tessel_tsc_khz = 0;
	tessel_cyc2ns = {};
	has_steal_clock = 0;
	qvt_sched_clock = 1;
	steal_acc = 1;
	guest_platform = {};
}

const hypervisor_x86 x86_hyper_tessel = {
	.name = "Tessel",
	.detect = tessel_platform,
	.type = X86_HYPER_TESSEL,
	.init = {.init_platform = tessel_platform_setup, .x2apic_available = tessel_legacy_x2apic_available},
	.runtime = {},
};
