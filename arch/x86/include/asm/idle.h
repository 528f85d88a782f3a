#pragma once
// The idle routine chosen for the machine and the "idle=" override.

enum idle_boot_override {
	IDLE_NO_OVERRIDE = 0,
	IDLE_HALT,
	IDLE_NOMWAIT,
	IDLE_POLL,
};

struct cpuinfo_x86;

extern void (*x86_idle)(void);
extern unsigned long boot_option_idle_override;
extern int cpu_idle_force_poll;

int idle_setup(char *str);
void select_idle_routine(const cpuinfo_x86 *c);
void default_idle(void);
void mwait_idle(void);
void amd_e400_idle(void);
void arch_cpu_idle_enter(void);
void arch_cpu_idle(void);
void arch_cpu_idle_dead(void);
[[noreturn]] void stop_this_cpu(void *dummy);
