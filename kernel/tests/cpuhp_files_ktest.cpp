// The operations behind the hot-plug control files, called directly: SMT
// switching, a processor's target and fail states, and the state listing.
#include <korva/cpu.h>
#include <korva/cpuhotplug.h>
#include <korva/cpuhp_files.h>
#include <korva/cpumask.h>
#include <korva/errno.h>
#include <korva/ktest.h>
#include <korva/kstrtox.h>
#include <korva/slab.h>
#include <korva/sprintf.h>
#include <korva/string.h>

bool topology_is_primary_thread(unsigned int cpu);
int cpuhp_cpu_state_of(unsigned int cpu);

namespace {
ssize_t store(unsigned int cpu, ssize_t (*fn)(unsigned int, const char *, size_t), const char *s)
{
	return fn(cpu, s, strlen(s));
}
int read_int(unsigned int cpu, ssize_t (*fn)(unsigned int, char *))
{
	char buf[16];
	fn(cpu, buf);
	return static_cast<int>(simple_strtol(buf, nullptr, 10));
}
unsigned int secondary_threads_online(void)
{
	unsigned int n = 0, cpu;
	for_each_online_cpu(cpu) n += !topology_is_primary_thread(cpu);
	return n;
}
} // namespace

KTEST(cpuhp_files, states_listing)
{
	char *buf = static_cast<char *>(kzalloc(4096, GFP_KERNEL));
	KASSERT_TRUE(buf != nullptr);
	ssize_t n = show_cpuhp_states(buf);
	KEXPECT_GT(n, 0);
	KEXPECT_LE(n, 4096);
	KEXPECT_TRUE(!strncmp(buf, "  0: offline\n", 13));
	KEXPECT_TRUE(strstr(buf, "\n 43: slab:prepare\n") != nullptr);
	KEXPECT_TRUE(strstr(buf, "\n201: online\n") != nullptr);
	kfree(buf);
}

KTEST(cpuhp_files, target_and_fail)
{
	unsigned int cpu = 0, c;
	for_each_online_cpu(c) cpu = c;
	KEXPECT_EQ(store(cpu, write_cpuhp_target, "5"), -EINVAL);
	KEXPECT_EQ(store(cpu, write_cpuhp_target, "x"), -EINVAL);
	KEXPECT_EQ(store(cpu, write_cpuhp_fail, "100"), -EINVAL); // an atomic state
	KEXPECT_EQ(store(cpu, write_cpuhp_fail, "43"), -EINVAL);  // no callbacks
	KEXPECT_EQ(store(cpu, write_cpuhp_fail, "202"), -EINVAL);
	KEXPECT_EQ(read_int(cpu, show_cpuhp_fail), -1);
	KEXPECT_EQ(read_int(cpu, show_cpuhp_state), CPUHP_ONLINE);
	KEXPECT_EQ(read_int(cpu, show_cpuhp_target), CPUHP_ONLINE);
	if (num_online_cpus() < 2)
		KTEST_SKIP("one processor: nothing to take down");

	KEXPECT_EQ(store(cpu, write_cpuhp_target, "0\n"), 2);
	KEXPECT_FALSE(cpu_online(cpu));
	KEXPECT_EQ(read_int(cpu, show_cpuhp_state), CPUHP_OFFLINE);
	// A step with a callback fails once, the bring-up rolls back, and the
	// injection is used up.
	char state[8];
	int len = snprintf(state, sizeof(state), "%d", static_cast<int>(CPUHP_TIMERS_PREPARE));
	KEXPECT_EQ(store(cpu, write_cpuhp_fail, state), len);
	KEXPECT_EQ(read_int(cpu, show_cpuhp_fail), static_cast<int>(CPUHP_TIMERS_PREPARE));
	KEXPECT_EQ(store(cpu, write_cpuhp_target, "201"), -EAGAIN);
	KEXPECT_FALSE(cpu_online(cpu));
	KEXPECT_EQ(read_int(cpu, show_cpuhp_fail), -1);
	KEXPECT_EQ(store(cpu, write_cpuhp_target, "201"), 3);
	KEXPECT_TRUE(cpu_online(cpu));
	KEXPECT_EQ(read_int(cpu, show_cpuhp_state), CPUHP_ONLINE);
}

KTEST(cpuhp_files, smt_control)
{
	char buf[32];
	if (cpu_smt_control == CPU_SMT_NOT_SUPPORTED) {
		show_smt_control(buf);
		KEXPECT_STREQ(buf, "notsupported\n");
		show_smt_active(buf);
		KEXPECT_STREQ(buf, "0\n");
		KEXPECT_EQ(store_smt_control("off", 3), -ENODEV);
		KEXPECT_EQ(store_smt_control("on\n", 3), -ENODEV);
		KEXPECT_EQ(store_smt_control("bogus", 5), -EINVAL);
		return;
	}
	KASSERT_EQ(cpu_smt_control, CPU_SMT_ENABLED);
	show_smt_active(buf);
	KEXPECT_STREQ(buf, "1\n");
	unsigned int threads = secondary_threads_online();
	KTEST_INFO("%u secondary threads online\n", threads);
	KEXPECT_GT(threads, 0u);

	KEXPECT_EQ(store_smt_control("off\n", 4), 4);
	KEXPECT_EQ(secondary_threads_online(), 0u);
	show_smt_control(buf);
	KEXPECT_STREQ(buf, "off\n");
	KEXPECT_EQ(store_smt_control("off", 3), 3); // already off: nothing to do
	// Bringing a secondary thread up by hand is refused while SMT is off.
	unsigned int cpu;
	for_each_present_cpu(cpu) if (!cpu_online(cpu)) KEXPECT_EQ(cpu_up(cpu), -EPERM);

	KEXPECT_EQ(store_smt_control("on", 2), 2);
	KEXPECT_EQ(secondary_threads_online(), threads);
	show_smt_control(buf);
	KEXPECT_STREQ(buf, "on\n");

	KEXPECT_EQ(store_smt_control("forceoff", 8), 8);
	KEXPECT_EQ(secondary_threads_online(), 0u);
	KEXPECT_EQ(store_smt_control("on", 2), -EPERM);
	// Forced off is for good; the test puts the machine back as it was.
	cpu_smt_control = CPU_SMT_DISABLED;
	KEXPECT_EQ(cpuhp_smt_enable(), 0);
	KEXPECT_EQ(secondary_threads_online(), threads);
}
