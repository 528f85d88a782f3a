// Processors taken off line and brought back many times while the rest of
// the machine keeps working: after each return the processor answers a
// cross-call, runs a task pinned to it and is seen by stop_machine; after
// each departure no cross-call reaches it.
#include <korva/completion.h>
#include <korva/cpu.h>
#include <korva/cpuhotplug.h>
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/jiffies.h>
#include <korva/kstrtox.h>
#include <korva/kthread.h>
#include <korva/ktest.h>
#include <korva/sched.h>
#include <korva/smp.h>
#include <korva/smp_call.h>
#include <korva/stop_machine.h>
#include <korva/timer.h>

namespace {

// Cycles per processor; the boot option "cpuhp_cycles=" asks for more in a
// long run.
unsigned long cycles = 25;

int __init set_cycles(char *s)
{
	unsigned long n = simple_strtoul(s, nullptr, 0);
	if (n)
		cycles = n;
	return 1;
}
__setup("cpuhp_cycles=", set_cycles);

void note_cpu(void *arg) { *static_cast<int *>(arg) = smp_processor_id(); }

struct pinned {
	completion done;
	int ran_on;
};

int pinned_fn(void *arg)
{
	auto *p = static_cast<pinned *>(arg);
	p->ran_on = raw_smp_processor_id();
	complete(&p->done);
	return 0;
}

int count_cpus(void *arg)
{
	__atomic_add_fetch(static_cast<int *>(arg), 1, __ATOMIC_RELAXED);
	return 0;
}

// Stays runnable until told to stop, noting where it runs; it passes
// through the scheduler on every round so that grace periods go on.
struct spinner {
	completion done;
	int where;
	bool stop;
};

int spinner_fn(void *arg)
{
	auto *s = static_cast<spinner *>(arg);
	while (!READ_ONCE(s->stop)) {
		WRITE_ONCE(s->where, raw_smp_processor_id());
		schedule();
	}
	complete(&s->done);
	return 0;
}

// Waits up to about two seconds for the spinner to run on (or off) cpu.
bool spinner_seen(spinner *s, int cpu, bool on)
{
	for (int i = 0; i < 200; i++) {
		if ((READ_ONCE(s->where) == cpu) == on)
			return true;
		msleep(10);
	}
	return false;
}

} // namespace

// A task that is running on a processor when it goes off line carries on
// elsewhere; left on the dead processor's queue it would wait for its
// return, and whoever waits for the task with it.
KTEST(cpuhp_cycle, running_task_leaves_dying_cpu)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP("one processor");
	int cpu = -1;
	unsigned int c;
	for_each_online_cpu(c)
		cpu = static_cast<int>(c);
	static spinner s;
	init_completion(&s.done);
	s.where = -1;
	s.stop = false;
	task_struct *t = kthread_create(spinner_fn, &s, "spinner");
	KASSERT_TRUE(!IS_ERR(t));
	KASSERT_EQ(set_cpus_allowed_ptr(t, cpumask_of(static_cast<unsigned int>(cpu))), 0);
	wake_up_process(t);
	KEXPECT_TRUE(spinner_seen(&s, cpu, true));
	// Free to run anywhere, but nothing moves it while its processor lives.
	KEXPECT_EQ(set_cpus_allowed_ptr(t, cpu_possible_mask), 0);

	KEXPECT_EQ(cpu_down(static_cast<unsigned int>(cpu)), 0);
	KEXPECT_TRUE(spinner_seen(&s, cpu, false));
	WRITE_ONCE(s.stop, true);
	bool stopped = wait_for_completion_timeout(&s.done, 5 * HZ) > 0;
	KEXPECT_TRUE(stopped);
	KEXPECT_EQ(cpu_up(static_cast<unsigned int>(cpu)), 0);
	// Stopped at the latest once its processor is back.
	if (!stopped)
		wait_for_completion(&s.done);
}

KTEST(cpuhp_cycle, down_and_up_many_times)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP("one processor");
	unsigned int all = num_online_cpus();
	for (unsigned long round = 0; round < cycles; round++) {
		unsigned int cpu;
		for_each_present_cpu(cpu) {
			if (cpu == 0)
				continue;
			KASSERT_EQ(cpu_down(cpu), 0);
			KEXPECT_FALSE(cpu_online(cpu));
			KEXPECT_EQ(num_online_cpus(), all - 1);
			int where = -1;
			KEXPECT_EQ(smp_call_function_single(static_cast<int>(cpu), note_cpu, &where, 1), -ENXIO);

			KASSERT_EQ(cpu_up(cpu), 0);
			KEXPECT_TRUE(cpumask_test_cpu(cpu, cpu_active_mask));
			KEXPECT_EQ(smp_call_function_single(static_cast<int>(cpu), note_cpu, &where, 1), 0);
			KEXPECT_EQ(where, static_cast<int>(cpu));

			static pinned p;
			init_completion(&p.done);
			p.ran_on = -1;
			task_struct *t = kthread_create_on_cpu(pinned_fn, &p, cpu, "cycle/%u");
			KASSERT_TRUE(!IS_ERR(t));
			wake_up_process(t);
			wait_for_completion(&p.done);
			KEXPECT_EQ(p.ran_on, static_cast<int>(cpu));
		}
		if (round % 8 == 0) {
			int seen = 0;
			KEXPECT_EQ(stop_machine(count_cpus, &seen, cpu_online_mask), 0);
			KEXPECT_EQ(seen, static_cast<int>(all));
		}
		if (ktest_current.failed)
			break;
	}
	KEXPECT_EQ(num_online_cpus(), all);
}
