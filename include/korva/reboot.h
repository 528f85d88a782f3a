#pragma once
// Reboot, halt and power-off: the machine-independent operations, the
// notifier chains drivers hook into, and the machine operations they end in.
#include <korva/compiler.h>
#include <korva/user_ptr.h>
#include <korva/reboot_magic.h>

struct notifier_block;
struct pt_regs;

// Ends the machine at once with a status for whoever runs it.
__noreturn void arch_emergency_exit(int code);

// Events of the reboot notifier chain.
constexpr unsigned long SYS_RESTART = 1, SYS_HALT = 2, SYS_POWER_OFF = 3;
constexpr int CAP_SYS_BOOT = 22;

enum reboot_mode_t { REBOOT_COLD = 0, REBOOT_WARM, REBOOT_HARD, REBOOT_SOFT, REBOOT_GPIO };
// The reset methods by their option letters.
enum reboot_type_t {
	BOOT_TRIPLE = 't',
	BOOT_KBD = 'k',
	BOOT_BIOS = 'b',
	BOOT_ACPI = 'a',
	BOOT_EFI = 'e',
	BOOT_CF9_FORCE = 'p',
	BOOT_CF9_SAFE = 'q',
};

extern reboot_mode_t reboot_mode;
extern reboot_type_t reboot_type;
extern int reboot_default, reboot_cpu, reboot_force, C_A_D;
extern void (*pm_power_off)(void);
extern void (*pm_power_off_prepare)(void);

int register_reboot_notifier(notifier_block *nb);
int unregister_reboot_notifier(notifier_block *nb);
int register_restart_handler(notifier_block *nb);
int unregister_restart_handler(notifier_block *nb);
void do_kernel_restart(char *cmd);
void migrate_to_reboot_cpu(void);
void kernel_restart_prepare(char *cmd);
void kernel_restart(char *cmd);
void kernel_halt(void);
void kernel_power_off(void);
void emergency_restart(void);
void ctrl_alt_del(void);
void orderly_poweroff(bool force);
void orderly_reboot(void);
extern char poweroff_cmd[256];
long do_reboot(unsigned int magic1, unsigned int magic2, unsigned int cmd, user_ptr<const char> arg);
int reboot_setup(char *str);

// Machine level (arch/x86/kernel/reboot.cpp).
struct machine_ops {
	void (*restart)(char *cmd);
	void (*halt)(void);
	void (*power_off)(void);
	void (*shutdown)(void);
	void (*crash_shutdown)(pt_regs *regs);
	void (*emergency_restart)(void);
};
extern struct machine_ops machine_ops;
void machine_restart(char *cmd);
void machine_halt(void);
void machine_power_off(void);
void machine_shutdown(void);
void machine_crash_shutdown(pt_regs *regs);
void machine_emergency_restart(void);
void nmi_shootdown_cpus(void (*callback)(int cpu, pt_regs *regs));
