// reboot(2)'s guard values, privilege and command checks, the "reboot="
// option, and (only when a system test asks for it with "reboot_test_end=")
// the real restart, halt and power-off paths that end the machine.
#include <korva/errno.h>
#include <korva/init.h>
#include "cred_guard.h"
#include <korva/ktest.h>
#include <korva/reboot.h>
#include <korva/sched.h>
#include <korva/string.h>

namespace {
struct reboot_state_guard {
	reboot_mode_t mode = reboot_mode;
	reboot_type_t type = reboot_type;
	int def = reboot_default, cpu = reboot_cpu, force = reboot_force, cad = C_A_D;
	~reboot_state_guard()
	{
		reboot_mode = mode;
		reboot_type = type;
		reboot_default = def;
		reboot_cpu = cpu;
		reboot_force = force;
		C_A_D = cad;
	}
};
} // namespace

KTEST(reboot, guard_values_privilege_and_commands)
{
	reboot_state_guard g;
	user_ptr<const char> none = user_ptr<const char>::from_addr(0);
	// Without the privilege even correct guard values are refused.
	{
		without_capabilities unprivileged;
		KEXPECT_EQ(do_reboot(REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_CAD_ON, none), -EPERM);
	}

	struct {
		unsigned int magic1, magic2, cmd;
		long result;
	} cases[] = {
		{REBOOT_MAGIC1, 0x12345678u, REBOOT_CMD_CAD_ON, -EINVAL},
		{0xdeadbeefu, REBOOT_MAGIC2, REBOOT_CMD_CAD_ON, -EINVAL},
		{REBOOT_MAGIC1, REBOOT_MAGIC2, 0xd000fce2u, -EINVAL}, // suspend to disk
		{REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_KEXEC, -EINVAL},
		{REBOOT_MAGIC1, REBOOT_MAGIC2, 0x11111111u, -EINVAL},
		{REBOOT_MAGIC1, REBOOT_MAGIC2A, REBOOT_CMD_CAD_OFF, 0},
		{REBOOT_MAGIC1, REBOOT_MAGIC2B, REBOOT_CMD_CAD_ON, 0},
		{REBOOT_MAGIC1, REBOOT_MAGIC2C, REBOOT_CMD_CAD_OFF, 0},
	};
	for (auto &c : cases)
		KEXPECT_EQ(do_reboot(c.magic1, c.magic2, c.cmd, none), c.result);
	KEXPECT_EQ(C_A_D, 0);
	KEXPECT_EQ(do_reboot(REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_CAD_ON, none), 0);
	KEXPECT_EQ(C_A_D, 1);
}

KTEST(reboot, option_items)
{
	reboot_state_guard g;
	char buf[32];
	strscpy(buf, "w,s1", sizeof(buf));
	KEXPECT_EQ(reboot_setup(buf), 1);
	KEXPECT_EQ(reboot_mode, REBOOT_WARM);
	KEXPECT_EQ(reboot_default, 0);
	// Only as many processors as are possible can be named.
	KEXPECT_EQ(reboot_cpu, cpumask_weight(cpu_possible_mask) > 1 ? 1 : 0);

	strscpy(buf, "s9999", sizeof(buf));
	reboot_setup(buf);
	KEXPECT_EQ(reboot_cpu, 0);

	strscpy(buf, "s,k,t,p", sizeof(buf));
	reboot_setup(buf);
	KEXPECT_EQ(reboot_mode, REBOOT_SOFT);
	KEXPECT_EQ(reboot_type, BOOT_CF9_FORCE);

	strscpy(buf, "c,f,smp0,b", sizeof(buf));
	reboot_setup(buf);
	KEXPECT_EQ(reboot_mode, REBOOT_COLD);
	KEXPECT_EQ(reboot_force, 1);
	KEXPECT_EQ(reboot_type, BOOT_BIOS);
	KEXPECT_EQ(reboot_cpu, 0);
}

static char reboot_test_end[16];
static int __init reboot_test_end_setup(char *s)
{
	strscpy(reboot_test_end, s, sizeof(reboot_test_end));
	return 1;
}
__setup("reboot_test_end=", reboot_test_end_setup);

// Ends the machine the way the option says; skipped in every other boot.
KTEST(reboot_end, machine_ends)
{
	user_ptr<const char> none = user_ptr<const char>::from_addr(0);
	if (!strcmp(reboot_test_end, "power_off"))
		do_reboot(REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_POWER_OFF, none);
	else if (!strcmp(reboot_test_end, "halt"))
		do_reboot(REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_HALT, none);
	else if (!strcmp(reboot_test_end, "restart"))
		do_reboot(REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_RESTART, none);
	else if (!strcmp(reboot_test_end, "emergency"))
		emergency_restart();
	else
		KTEST_SKIP("no reboot_test_end= given");
}
