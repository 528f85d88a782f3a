#pragma once
// What a hypervisor guest driver changes in the platform: clocks, the
// local APIC timer frequency and the timer check.
// INTERIM (docs/interim.md): the time, APIC and paravirtual code do not
// offer these slots yet; the guest drivers fill this record, which they
// will hand on once those slots exist.
#include <korva/kmsg_dump.h>
#include <korva/types.h>

struct guest_platform_state {
	u64 (*sched_clock)(void);
	u64 (*steal_clock)(int cpu);
	unsigned int lapic_timer_frequency;
	bool no_timer_check;
	const char *tsc_unstable_reason;
	const char *pv_name;
	bool steal_enabled;
	bool steal_rq_enabled;
};
extern guest_platform_state guest_platform;

// Tessel guest.
struct tessel_regs {
	u32 eax, ebx, ecx, edx, esi, edi, ebp;
};
// One backdoor call: IN from the low port (hb null) or the high-bandwidth
// REP OUTSB of the bytes at hb to the high port; all registers in and out.
extern void (*tessel_backdoor)(tessel_regs *r, const void *hb);
extern u64 (*tessel_read_tsc)(void);
u32 tessel_platform(void);
void tessel_platform_setup(void);
bool tessel_legacy_x2apic_available(void);
unsigned long tessel_get_tsc_khz(void);
u64 tessel_sched_clock(void);
u64 tessel_steal_clock(int cpu);
int tessel_cpu_online(unsigned int cpu);
int tessel_cpu_down_prepare(unsigned int cpu);
int tessel_pv_reboot_notify(unsigned long code);
void tessel_smp_prepare_boot_cpu(void);
int activate_jump_labels(void);
// Copies the kernel log into the hypervisor's log, one channel per line.
void kmsg_dumper_tessel_log(kmsg_dumper *dumper, kmsg_dump_reason reason);
// DMI serial-number test; a hook until the DMI code offers it.
extern bool (*tessel_dmi_serial_has)(const char *s);
void tessel_reset_state(void);
// Takes the log dumper that set-up registered away again.
void tessel_setup_cleanup_dumper(void);

// Hyper-V guest.
#include <asm/hyperv.h>
