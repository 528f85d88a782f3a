// The "idle=" values and the routine choice.
#include <asm/cpufeature.h>
#include <asm/idle.h>
#include <korva/ktest.h>
#include <korva/printk.h>
#include <korva/string.h>
#include <korva/timer.h>

KTEST(idle, option_values)
{
	void (*saved_idle)(void) = x86_idle;
	unsigned long saved_override = boot_option_idle_override;
	int saved_poll = cpu_idle_force_poll;
	struct {
		const char *value;
		int result;
		unsigned long override;
		int poll_delta;
	} const cases[] = {
		{nullptr, -22, IDLE_NO_OVERRIDE, 0},
		{"poll", 0, IDLE_POLL, 1},
		{"halt", 0, IDLE_HALT, 0},
		{"nomwait", 0, IDLE_NOMWAIT, 0},
		{"mwait", -1, IDLE_NO_OVERRIDE, 0},
		{"", -1, IDLE_NO_OVERRIDE, 0},
	};
	for (auto &c : cases) {
		x86_idle = nullptr;
		boot_option_idle_override = IDLE_NO_OVERRIDE;
		cpu_idle_force_poll = 0;
		char buf[16] = {};
		if (c.value)
			strlcpy(buf, c.value, sizeof(buf));
		KEXPECT_EQ(idle_setup(c.value ? buf : nullptr), c.result);
		KEXPECT_EQ(boot_option_idle_override, c.override);
		KEXPECT_EQ(cpu_idle_force_poll, c.poll_delta);
		// "halt" fixes the routine before any choice; nothing else does.
		KEXPECT_EQ(x86_idle == default_idle, c.override == IDLE_HALT);
	}
	// "nomwait" leaves the choice to the processor; "poll" keeps it unset.
	x86_idle = nullptr;
	boot_option_idle_override = IDLE_NOMWAIT;
	select_idle_routine(&boot_cpu_data);
	KEXPECT_TRUE(x86_idle == default_idle || x86_idle == mwait_idle || x86_idle == amd_e400_idle);
	x86_idle = nullptr;
	boot_option_idle_override = IDLE_POLL;
	select_idle_routine(&boot_cpu_data);
	KEXPECT_EQ(x86_idle, nullptr);

	x86_idle = saved_idle;
	boot_option_idle_override = saved_override;
	cpu_idle_force_poll = saved_poll;
}

// Every processor idle for a while, announced on the console, so that the
// emulator's own view of them (halted or running) can be taken meanwhile.
KTEST(idle, quiet_machine_for_the_monitor)
{
	pr_info("idle: quiet for 5 s\n");
	msleep(5000);
}
