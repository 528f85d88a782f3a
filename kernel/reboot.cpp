// Reboot, halt and power-off: the reboot(2) call, the restart, halt and
// power-off operations with their notifier chains, and the "reboot=" option
// that chooses how the machine is reset.
#include <asm/ptrace.h>
#include <korva/cpu.h>
#include <korva/cpumask.h>
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/kmsg_dump.h>
#include <korva/kstrtox.h>
#include <korva/mutex.h>
#include <korva/notifier.h>
#include <korva/printk.h>
#include <korva/reboot.h>
#include <korva/sched.h>
#include <korva/string.h>
#include <korva/system_state.h>
#include <korva/uaccess.h>
#include <korva/workqueue.h>

#undef pr_fmt
#define pr_fmt(fmt) "reboot: " fmt

reboot_mode_t reboot_mode = REBOOT_COLD;
reboot_type_t reboot_type = BOOT_ACPI;
int reboot_default = 1;
int reboot_cpu;
int reboot_force;
int C_A_D = 1;

void (*pm_power_off)(void);
void (*pm_power_off_prepare)(void);

BLOCKING_NOTIFIER_HEAD(reboot_notifier_list);
ATOMIC_NOTIFIER_HEAD(restart_handler_list);
DEFINE_MUTEX(system_transition_mutex);

int register_reboot_notifier(notifier_block *nb) { return blocking_notifier_chain_register(&reboot_notifier_list, nb); }
int unregister_reboot_notifier(notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&reboot_notifier_list, nb);
}
int register_restart_handler(notifier_block *nb) { return atomic_notifier_chain_register(&restart_handler_list, nb); }
int unregister_restart_handler(notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&restart_handler_list, nb);
}

void do_kernel_restart(char *cmd) { atomic_notifier_call_chain(&restart_handler_list, reboot_mode, cmd); }

// INTERIM (docs/interim.md): no device model, user-mode helpers or
// system-core operations yet: their shutdown steps are weak no-ops, and the
// programs of the orderly variants can never be started.
__weak void usermodehelper_disable(void) {}
__weak void device_shutdown(void) {}
__weak void syscore_shutdown(void) {}
__weak void emergency_sync(void) {}

char poweroff_cmd[256] = "/sbin/poweroff";
static const char reboot_cmd[] = "/sbin/reboot";

static int run_cmd(const char *)
{
	return -ENOENT;
}

void emergency_restart(void)
{
	kmsg_dump(KMSG_DUMP_EMERG);
	machine_emergency_restart();
}

void migrate_to_reboot_cpu(void)
{
	cpu_hotplug_disable();
	unsigned int cpu = static_cast<unsigned int>(reboot_cpu);
	if (!cpu_online(cpu))
		cpu = cpumask_first(cpu_online_mask);
	current->flags |= PF_NO_SETAFFINITY;
	set_cpus_allowed_ptr(current, cpumask_of(cpu));
}

void kernel_restart_prepare(char *cmd)
{
	blocking_notifier_call_chain(&reboot_notifier_list, SYS_RESTART, cmd);
	system_state = SYSTEM_RESTART;
	usermodehelper_disable();
	device_shutdown();
}

void kernel_restart(char *cmd)
{
	kernel_restart_prepare(cmd);
	migrate_to_reboot_cpu();
	syscore_shutdown();
	if (!cmd)
		pr_emerg("Restarting system\n");
	else
		pr_emerg("Restarting system with command '%s'\n", cmd);
	kmsg_dump(KMSG_DUMP_RESTART);
	machine_restart(cmd);
}

static void kernel_shutdown_prepare(system_states state)
{
	blocking_notifier_call_chain(&reboot_notifier_list, state == SYSTEM_HALT ? SYS_HALT : SYS_POWER_OFF,
				     nullptr);
	system_state = state;
	usermodehelper_disable();
	device_shutdown();
}

void kernel_halt(void)
{
	kernel_shutdown_prepare(SYSTEM_HALT);
	migrate_to_reboot_cpu();
	syscore_shutdown();
	pr_emerg("System halted\n");
	kmsg_dump(KMSG_DUMP_HALT);
	machine_halt();
}

void kernel_power_off(void)
{
	kernel_shutdown_prepare(SYSTEM_POWER_OFF);
	if (pm_power_off_prepare)
		pm_power_off_prepare();
	migrate_to_reboot_cpu();
	syscore_shutdown();
	pr_emerg("Power down\n");
	kmsg_dump(KMSG_DUMP_POWEROFF);
	machine_power_off();
}

// The orderly variants ask user space to shut down first; callers may hold
// locks or run in atomic context, so the work runs from the system queue.
static bool poweroff_force;

static int __orderly_poweroff(bool force)
{
	int ret = run_cmd(poweroff_cmd);
	if (ret && force) {
		pr_warn("Failed to start orderly shutdown: forcing the issue\n");
		emergency_sync();
		kernel_power_off();
	}
	return ret;
}

static void poweroff_work_func(work_struct *) { __orderly_poweroff(poweroff_force); }
static DECLARE_WORK(poweroff_work, poweroff_work_func);

void orderly_poweroff(bool force)
{
	if (force)
		poweroff_force = true;
	schedule_work(&poweroff_work);
}

static int __orderly_reboot(void)
{
	int ret = run_cmd(reboot_cmd);
	if (ret) {
		pr_warn("Failed to start orderly reboot: forcing the issue\n");
		emergency_sync();
		kernel_restart(nullptr);
	}
	return ret;
}

static void reboot_work_func(work_struct *) { __orderly_reboot(); }
static DECLARE_WORK(reboot_work, reboot_work_func);

void orderly_reboot(void) { schedule_work(&reboot_work); }

// Ctrl-Alt-Del arrives in interrupt context: the restart runs from a work
// item. INTERIM (docs/interim.md): no signals, so with the restart switched
// off nothing is sent to PID 1.
static void deferred_cad(work_struct *) { kernel_restart(nullptr); }
static DECLARE_WORK(cad_work, deferred_cad);

void ctrl_alt_del(void)
{
	if (C_A_D)
		schedule_work(&cad_work);
}

long do_reboot(unsigned int magic1, unsigned int magic2, unsigned int cmd, user_ptr<const char> arg)
{
	if (!capable(CAP_SYS_BOOT))
		return -EPERM;
	if (magic1 != REBOOT_MAGIC1 ||
	    (magic2 != REBOOT_MAGIC2 && magic2 != REBOOT_MAGIC2A &&
	     magic2 != REBOOT_MAGIC2B && magic2 != REBOOT_MAGIC2C))
		return -EINVAL;

	// INTERIM (docs/interim.md): one PID namespace; nothing to hand the
	// command to.
	if (cmd == REBOOT_CMD_POWER_OFF && !pm_power_off)
		cmd = REBOOT_CMD_HALT;

	long ret = 0;
	mutex_lock(&system_transition_mutex);
	switch (cmd) {
	case REBOOT_CMD_RESTART:
		kernel_restart(nullptr);
		break;
	case REBOOT_CMD_CAD_ON:
		C_A_D = 1;
		break;
	case REBOOT_CMD_CAD_OFF:
		C_A_D = 0;
		break;
	case REBOOT_CMD_HALT:
		kernel_halt();
		do_exit(0);
	case REBOOT_CMD_POWER_OFF:
		kernel_power_off();
		do_exit(0);
	case REBOOT_CMD_RESTART2: {
		char buffer[256];
		long n = strncpy_from_user(buffer, arg, sizeof(buffer) - 1);
		if (n < 0) {
			ret = -EFAULT;
			break;
		}
		buffer[sizeof(buffer) - 1] = '\0';
		kernel_restart(buffer);
		break;
	}
	default:
		// No kernel image can be loaded for execution here, and suspend
		// to disk is not supported.
		ret = -EINVAL;
		break;
	}
	mutex_unlock(&system_transition_mutex);
	return ret;
}

extern "C" long __x64_sys_reboot(const pt_regs *regs)
{
	return do_reboot(static_cast<unsigned int>(regs->di), static_cast<unsigned int>(regs->si),
			 static_cast<unsigned int>(regs->dx), user_ptr<const char>::from_addr(regs->r10));
}

int reboot_setup(char *str)
{
	reboot_default = 0;
	for (;;) {
		switch (*str) {
		case 'w':
			reboot_mode = REBOOT_WARM;
			break;
		case 'c':
			reboot_mode = REBOOT_COLD;
			break;
		case 'h':
			reboot_mode = REBOOT_HARD;
			break;
		case 'g':
			reboot_mode = REBOOT_GPIO;
			break;
		case 's': {
			const char *num = nullptr;
			if (str[1] >= '0' && str[1] <= '9')
				num = str + 1;
			else if (!strncmp(str, "smp", 3) && str[3] >= '0' && str[3] <= '9')
				num = str + 3;
			if (num) {
				reboot_cpu = static_cast<int>(simple_strtoul(num, nullptr, 0));
			} else {
				reboot_mode = REBOOT_SOFT;
			}
			int possible = static_cast<int>(cpumask_weight(cpu_possible_mask));
			if (reboot_cpu >= possible) {
				pr_err("Ignoring the CPU number in reboot= option. CPU %d exceeds possible cpu number %d\n",
				       reboot_cpu, possible);
				reboot_cpu = 0;
			}
			break;
		}
		case 'b':
		case 'a':
		case 'k':
		case 't':
		case 'e':
		case 'p':
			reboot_type = static_cast<reboot_type_t>(*str);
			break;
		case 'f':
			reboot_force = 1;
			break;
		}
		str = strchr(str, ',');
		if (!str)
			break;
		str++;
	}
	return 1;
}
__setup("reboot=", reboot_setup);
