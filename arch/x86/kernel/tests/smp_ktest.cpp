// Every processor that came up runs tasks: a task pinned to each one runs
// there, and the bring-up masks and topology agree with what is on line.
#include <asm/cpufeature.h>
#include <asm/smp.h>
#include <korva/completion.h>
#include <korva/ktest.h>
#include <korva/sched/signal.h>
#include <korva/percpu.h>
#include <korva/sched.h>
#include <korva/smp.h>

namespace {
DEFINE_PER_CPU(unsigned long, smp_test_runs);

struct pinned_run {
	completion done;
	int ran_on;
	bool go;
};

int pinned_fn(void *arg)
{
	auto *r = static_cast<pinned_run *>(arg);
	// Wait until the test has moved this task where it belongs.
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (__atomic_load_n(&r->go, __ATOMIC_ACQUIRE))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	preempt_disable();
	r->ran_on = smp_processor_id();
	this_cpu_inc(smp_test_runs);
	preempt_enable();
	complete(&r->done);
	return 0;
}
} // namespace

KTEST(smp, every_cpu_runs_a_pinned_task)
{
	static pinned_run runs[NR_CPUS / 64];
	unsigned int cpu, n = 0;
	unsigned long before[64] = {};
	for_each_online_cpu(cpu) {
		if (cpu >= 64)
			break;
		before[cpu] = per_cpu(smp_test_runs, cpu);
		pinned_run *r = &runs[cpu];
		init_completion(&r->done);
		r->ran_on = -1;
		r->go = false;
		int pid = kernel_thread(pinned_fn, r, SIGCHLD);
		KASSERT_GT(pid, 0);
		task_struct *t = find_task_by_pid_ns(pid, nullptr);
		KASSERT_TRUE(t != nullptr);
		KEXPECT_EQ(set_cpus_allowed_ptr(t, cpumask_of(cpu)), 0);
		__atomic_store_n(&r->go, true, __ATOMIC_RELEASE);
		wake_up_process(t);
		n++;
	}
	for_each_online_cpu(cpu) {
		if (cpu >= 64)
			break;
		wait_for_completion(&runs[cpu].done);
		KEXPECT_EQ(runs[cpu].ran_on, static_cast<int>(cpu));
		KEXPECT_EQ(per_cpu(smp_test_runs, cpu), before[cpu] + 1);
	}
	KEXPECT_EQ(n, num_online_cpus());
}

KTEST(smp, masks_and_topology_agree)
{
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		KEXPECT_TRUE(cpumask_test_cpu(cpu, &cpu_callin_mask));
		KEXPECT_TRUE(cpumask_test_cpu(cpu, &cpu_callout_mask));
		KEXPECT_TRUE(cpumask_test_cpu(cpu, cpu_present_mask));
		KEXPECT_TRUE(cpumask_test_cpu(cpu, cpu_possible_mask));
		KEXPECT_TRUE(cpumask_test_cpu(cpu, &cpu_sibling_setup_mask));
		KEXPECT_TRUE(cpumask_test_cpu(cpu, cpu_sibling_mask(static_cast<int>(cpu))));
		KEXPECT_TRUE(cpumask_test_cpu(cpu, cpu_core_mask(static_cast<int>(cpu))));
		KEXPECT_EQ(per_cpu(cpu_info, cpu).cpu_index, cpu);
		KEXPECT_TRUE(per_cpu(cpu_info, cpu).initialized);
		// Each processor's APIC id is a distinct present one.
		u32 id = per_cpu(x86_cpu_to_apicid, cpu);
		KEXPECT_TRUE(test_bit(id, phys_cpu_present_map));
		unsigned int other;
		for_each_online_cpu(other)
			if (other != cpu)
				KEXPECT_NE(per_cpu(x86_cpu_to_apicid, other), id);
	}
	KEXPECT_TRUE(cpumask_weight(cpu_online_mask) <= nr_cpu_ids);
}
