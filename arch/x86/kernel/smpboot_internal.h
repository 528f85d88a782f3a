#pragma once
// What bring-up calls in its neighbours: the interrupt, time, MTRR, hot-plug
// and idle code. Those not built yet have weak stand-ins in
// smpboot_interim.cpp and kernel/smp_bringup_interim.cpp.
#include <korva/compiler.h>
#include <korva/types.h>

struct cpuinfo_x86;
struct task_struct;

constexpr int CPUHP_AP_ONLINE_IDLE = 137;

enum smp_intr_mode { SMP_MODE_NONE, SMP_MODE_NO_ROUTING, SMP_MODE_FULL };
smp_intr_mode smp_interrupt_mode(void);
void smp_udelay(unsigned long usecs);

// Real-mode trampoline.
unsigned long real_mode_trampoline_start(void);
void real_mode_trampoline_status_clear(void);

// The processor's own set-up and its interrupt controller.
void cpu_init(void);
void apic_ap_setup(void);
void print_cpu_info(cpuinfo_x86 *c);
void disable_ioapic_support(void);
void lock_vector_lock(void);
void unlock_vector_lock(void);
void lapic_online(void);
void lapic_offline(void);
int lapic_can_unplug_cpu(void);
void fixup_irqs(void);
extern "C" void start_cpu0(void);

// Clocks and delay loop.
void check_tsc_sync_source(int cpu);
void check_tsc_sync_target(void);
unsigned long calibrate_delay_secondary(void);
void touch_nmi_watchdog(void);

// MTRRs and speculation state of sibling threads.
void mtrr_save_state(void);
void set_mtrr_aps_delayed_init(void);
void mtrr_aps_init(void);
void speculative_store_bypass_ht_init(void);

// Hot-plug state, scheduler idle and platform shutdown hooks.
int cpu_check_up_prepare(int cpu);
void cpu_set_state_online(int cpu);
bool cpu_wait_death(unsigned int cpu, int seconds);
bool cpu_report_death(void);
int notify_cpu_starting(unsigned int cpu);
void idle_task_exit(void);
__noreturn void cpu_startup_entry(int state);
void tboot_shutdown(u32 shutdown_type);
int cpuidle_play_dead(void);

// Stopping other processors (smp.cpp).
void native_stop_other_cpus(int wait);
