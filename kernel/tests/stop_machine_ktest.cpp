// Cross-calls in process context and to chosen processors, and the stopper:
// refusals of an offline processor, two processors held at once, and a stop
// function that leaks a preemption level.
#include "../../lib/tests/log_capture.h"
#include <asm/delay.h>
#include <asm/hypervisor.h>
#include <asm/processor.h>
#include <korva/cpu.h>
#include <korva/errno.h>
#include <korva/interrupt.h>
#include <korva/irqflags.h>
#include <korva/ktest.h>
#include <korva/mmzone.h>
#include <korva/nmi.h>
#include <korva/nodemask.h>
#include <korva/preempt.h>
#include <korva/printk.h>
#include <korva/sched.h>
#include <korva/smp.h>
#include <korva/smp_call.h>
#include <korva/stop_machine.h>
#include <korva/string.h>
#include <korva/timer.h>
#include "../sched/sched.h"

namespace {
int ran_on[NR_CPUS];
int pins[4], npins;

void count_here(void *) { __atomic_fetch_add(&ran_on[smp_processor_id()], 1, __ATOMIC_RELAXED); }

void record_pin(int cpu)
{
	if (npins < 4)
		pins[npins++] = cpu;
}

struct on_cpu_call {
	int cpu, in_irq, preempt;
};

int where_am_i(void *arg)
{
	auto *c = static_cast<on_cpu_call *>(arg);
	c->cpu = raw_smp_processor_id();
	c->in_irq = in_interrupt() != 0;
	c->preempt = preempt_count();
	return 42;
}

bool odd_cpu(int cpu, void *) { return cpu & 1; }

// The highest-numbered online processor other than the caller's, or -1.
int other_online_cpu()
{
	int me = raw_smp_processor_id(), found = -1;
	unsigned int cpu;
	for_each_online_cpu(cpu)
		if (static_cast<int>(cpu) != me)
			found = static_cast<int>(cpu);
	return found;
}
} // namespace

KTEST(cross_call, call_on_cpu_in_process_context)
{
	int target = other_online_cpu();
	if (target < 0)
		target = raw_smp_processor_id();
	on_cpu_call c = {-1, -1, -1};
	KEXPECT_EQ(smp_call_on_cpu(static_cast<unsigned int>(target), where_am_i, &c, false), 42);
	KEXPECT_EQ(c.cpu, target);
	KEXPECT_EQ(c.in_irq, 0);
	KEXPECT_EQ(c.preempt, 0);
	// Pinning the virtual processor brackets the call when asked for.
	auto saved = x86_platform.hyper.pin_vcpu;
	x86_platform.hyper.pin_vcpu = record_pin;
	npins = 0;
	KEXPECT_EQ(smp_call_on_cpu(static_cast<unsigned int>(target), where_am_i, &c, true), 42);
	KEXPECT_EQ(smp_call_on_cpu(static_cast<unsigned int>(target), where_am_i, &c, false), 42);
	x86_platform.hyper.pin_vcpu = saved;
	KEXPECT_EQ(npins, 2);
	KEXPECT_EQ(pins[0], target);
	KEXPECT_EQ(pins[1], -1);
	KEXPECT_EQ(smp_call_on_cpu(nr_cpu_ids, where_am_i, &c, false), -ENXIO);
}

KTEST(cross_call, each_cpu_cond_picks_processors)
{
	memset(ran_on, 0, sizeof(ran_on));
	on_each_cpu_cond(odd_cpu, count_here, nullptr, true, GFP_KERNEL);
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		KEXPECT_EQ(ran_on[cpu], (cpu_online(cpu) && (cpu & 1)) ? 1 : 0);
	memset(ran_on, 0, sizeof(ran_on));
	on_each_cpu_cond([](int, void *) { return true; }, count_here, nullptr, true, GFP_KERNEL);
	for_each_online_cpu(cpu)
		KEXPECT_EQ(ran_on[cpu], 1);
	// Idle processors are only nudged: nothing to see but that it returns.
	wake_up_all_idle_cpus();
}

// The caller's processor is not in the mask: one of its own memory node is
// preferred to a lower-numbered one elsewhere.
KTEST(cross_call, any_prefers_the_callers_node)
{
	if (nr_online_nodes < 2)
		KTEST_SKIP("one memory node");
	int me = -1, remote = -1, local = -1;
	unsigned int cpu;
	// A caller with a node-mate that has a lower-numbered remote processor.
	for_each_online_cpu(cpu) {
		for (unsigned int mate = 0; mate < nr_cpu_ids && local < 0; mate++) {
			if (mate == cpu || !cpu_online(mate) || cpu_to_node(int(mate)) != cpu_to_node(int(cpu)))
				continue;
			for (unsigned int r = 0; r < mate; r++)
				if (cpu_online(r) && cpu_to_node(int(r)) != cpu_to_node(int(cpu))) {
					me = int(cpu), local = int(mate), remote = int(r);
					break;
				}
		}
		if (local >= 0)
			break;
	}
	if (local < 0)
		KTEST_SKIP("no processor layout to tell the nodes apart");
	cpumask mask;
	cpumask_clear(&mask);
	cpumask_set_cpu(unsigned(local), &mask);
	cpumask_set_cpu(unsigned(remote), &mask);
	cpumask saved = current->cpus_mask;
	KASSERT_EQ(set_cpus_allowed_ptr(current, cpumask_of(unsigned(me))), 0);
	memset(ran_on, 0, sizeof(ran_on));
	KEXPECT_EQ(smp_call_function_any(&mask, count_here, nullptr, 1), 0);
	set_cpus_allowed_ptr(current, &saved);
	KEXPECT_EQ(ran_on[local], 1);
	KEXPECT_EQ(ran_on[remote], 0);
}

// With an oops in progress, calls with interrupts off are let through
// without the deadlock warning.
KTEST(cross_call, oops_in_progress_may_call_with_interrupts_off)
{
	static log_capture cap;
	cap.start();
	oops_in_progress++;
	memset(ran_on, 0, sizeof(ran_on));
	preempt_disable();
	local_irq_disable();
	int me = smp_processor_id();
	smp_call_function_single(me, count_here, nullptr, 1);
	smp_call_function_many(cpu_online_mask, count_here, nullptr, true);
	local_irq_enable();
	preempt_enable();
	oops_in_progress--;
	cap.stop();
	unsigned int cpu;
	for_each_online_cpu(cpu)
		KEXPECT_EQ(ran_on[cpu], 1);
	KEXPECT_FALSE(cap.warned_in("smp.cpp"));
}

namespace {
struct two_cpus_seen {
	int cpu;
	bool irqs_off;
	char other_comm[TASK_COMM_LEN];
};
unsigned int held_cpu;

int note_two(void *arg)
{
	auto *s = static_cast<two_cpus_seen *>(arg);
	s->cpu = smp_processor_id();
	s->irqs_off = irqs_disabled();
	memcpy(s->other_comm, READ_ONCE(cpu_rq(static_cast<int>(held_cpu))->curr)->comm, TASK_COMM_LEN);
	return 9;
}

int leaks_a_level(void *)
{
	preempt_disable();
	return 3;
}

int count_levels(void *) { return preempt_count(); }

int never_runs(void *)
{
	__atomic_store_n(&ran_on[0], 1, __ATOMIC_RELAXED);
	return 1;
}
} // namespace

KTEST(stop_machine, two_cpus_and_offline_refusals)
{
	unsigned int a = static_cast<unsigned int>(raw_smp_processor_id());
	int other = other_online_cpu();
	if (other < 0)
		KTEST_SKIP("one processor");
	unsigned int b = static_cast<unsigned int>(other);
	// The function runs on the first processor named, with interrupts off,
	// while the second spins in its stopper; either order of numbers.
	unsigned int order[2][2] = {{a, b}, {b, a}};
	for (auto &o : order) {
		two_cpus_seen s = {};
		held_cpu = o[1];
		KEXPECT_EQ(stop_two_cpus(o[0], o[1], note_two, &s), 9);
		KEXPECT_EQ(s.cpu, int(o[0]));
		KEXPECT_TRUE(s.irqs_off);
		char want[TASK_COMM_LEN];
		snprintf(want, sizeof(want), "migration/%u", o[1]);
		KEXPECT_STREQ(s.other_comm, want);
	}
	// An offline processor's stopper refuses at once.
	KASSERT_EQ(cpu_down(b), 0);
	memset(ran_on, 0, sizeof(ran_on));
	KEXPECT_EQ(stop_one_cpu(b, never_runs, nullptr), -ENOENT);
	KEXPECT_EQ(stop_two_cpus(a, b, never_runs, nullptr), -ENOENT);
	KEXPECT_EQ(stop_two_cpus(b, a, never_runs, nullptr), -ENOENT);
	KEXPECT_EQ(stop_cpus(cpumask_of(b), never_runs, nullptr), -ENOENT);
	cpu_stop_work w;
	KEXPECT_FALSE(stop_one_cpu_nowait(b, never_runs, nullptr, &w));
	KEXPECT_TRUE(w.disabled);
	KEXPECT_EQ(ran_on[0], 0);
	KEXPECT_EQ(cpu_up(b), 0);
	KEXPECT_EQ(stop_one_cpu(b, count_levels, nullptr), 1);
}

// A stop function that returns with a preemption level still taken: one
// warning, and the stopper goes on with a clean count.
KTEST(stop_machine, leaked_preempt_count)
{
	unsigned int cpu = static_cast<unsigned int>(raw_smp_processor_id());
	static log_capture cap;
	cap.start();
	KEXPECT_EQ(stop_one_cpu(cpu, leaks_a_level, nullptr), 3);
	KEXPECT_EQ(stop_one_cpu(cpu, leaks_a_level, nullptr), 3);
	cap.stop();
	KEXPECT_EQ(cap.count("leaked preempt count"), 1ul);
	// The stopper's own level only.
	KEXPECT_EQ(stop_one_cpu(cpu, count_levels, nullptr), 1);
	KEXPECT_EQ(stop_machine(count_levels, nullptr, cpumask_of(cpu)), 1);
}

namespace {
// Holds the machine stopped for ms milliseconds, touching its own watchdog.
int hold_stopped(void *arg)
{
	unsigned long ms = *static_cast<unsigned long *>(arg);
	for (unsigned long i = 0; i < ms; i++) {
		mdelay(1);
		touch_nmi_watchdog();
	}
	return 0;
}
} // namespace

// The processors that only spin while one runs a long stop function are
// not locked up ("watchdog_thresh=1": two seconds make a soft lock-up).
KTEST(stop_machine_watchdog, spinning_participants_are_not_locked_up)
{
	if (watchdog_thresh != 1)
		KTEST_SKIP("needs watchdog_thresh=1");
	if (num_online_cpus() < 2)
		KTEST_SKIP("one processor");
	unsigned long ms = 3500;
	static log_capture cap;
	cap.start();
	KEXPECT_EQ(stop_machine(hold_stopped, &ms, cpumask_of(cpumask_first(cpu_online_mask))), 0);
	// Every processor's watchdog timer looks once interrupts are back.
	msleep(1500);
	cap.stop();
	KEXPECT_FALSE(cap.has("soft lockup"));
}
