// Tasklets queued on a processor that goes off line: the survivors take
// them over and run them, so tasklet_kill on them returns; one removed
// with tasklet_kill_immediate before the take-over never runs.
#include <korva/cpu.h>
#include <korva/cpuhotplug.h>
#include <korva/timer.h>
#include <korva/interrupt.h>
#include <korva/jiffies.h>
#include <korva/ktest.h>
#include <korva/sched.h>
#include <korva/smp.h>

namespace {

constexpr int N = 3;
tasklet_struct queued[N], hi_queued, removed;
int ran[N], hi_ran, removed_ran;
int ran_on[N];
unsigned int victim;

void note_run(unsigned long i)
{
	__atomic_fetch_add(&ran[i], 1, __ATOMIC_RELAXED);
	ran_on[i] = static_cast<int>(smp_processor_id());
}
void note_hi(unsigned long) { __atomic_fetch_add(&hi_ran, 1, __ATOMIC_RELAXED); }
void note_removed(unsigned long) { __atomic_fetch_add(&removed_ran, 1, __ATOMIC_RELAXED); }

// On the dying processor, with interrupts off and its soft-interrupt
// threads already parked: nothing there runs these any more.
int queue_on_dying(unsigned int cpu)
{
	if (cpu != victim)
		return 0;
	for (int i = 0; i < N; i++)
		tasklet_schedule(&queued[i]);
	tasklet_hi_schedule(&hi_queued);
	tasklet_schedule(&removed);
	return 0;
}

// On a survivor, before the tasklets are taken over.
int remove_one(unsigned int cpu)
{
	if (cpu == victim)
		tasklet_kill_immediate(&removed, cpu);
	return 0;
}

} // namespace

KTEST(softirq_hotplug, tasklets_of_a_dead_cpu_run_elsewhere)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP("one processor");
	victim = 0;
	unsigned int cpu;
	for_each_online_cpu(cpu)
		victim = cpu;
	for (int i = 0; i < N; i++) {
		tasklet_init(&queued[i], note_run, static_cast<unsigned long>(i));
		ran[i] = 0;
		ran_on[i] = -1;
	}
	tasklet_init(&hi_queued, note_hi, 0);
	tasklet_init(&removed, note_removed, 0);
	hi_ran = removed_ran = 0;

	// A starting step and a dead step that nothing on this machine uses:
	// the first runs on the dying processor, the second on a survivor
	// ahead of "softirq:dead".
	KASSERT_EQ(cpuhp_setup_state_nocalls(CPUHP_AP_ARM_VFP_STARTING, "test:queue", nullptr, queue_on_dying), 0);
	static_assert(CPUHP_NET_MVNETA_DEAD > CPUHP_SOFTIRQ_DEAD);
	KASSERT_EQ(cpuhp_setup_state_nocalls(CPUHP_NET_MVNETA_DEAD, "test:remove", nullptr, remove_one), 0);
	int down = cpu_down(victim);
	cpuhp_remove_state_nocalls(CPUHP_AP_ARM_VFP_STARTING);
	cpuhp_remove_state_nocalls(CPUHP_NET_MVNETA_DEAD);
	KASSERT_EQ(down, 0);

	// tasklet_kill waits for each: without the take-over it never returns.
	unsigned long end = jiffies + 10 * HZ;
	for (int i = 0; i < N; i++) {
		while (!__atomic_load_n(&ran[i], __ATOMIC_RELAXED) && time_before(jiffies, end))
			msleep(1);
		KEXPECT_EQ(__atomic_load_n(&ran[i], __ATOMIC_RELAXED), 1);
		KEXPECT_NE(ran_on[i], static_cast<int>(victim));
		if (ran[i])
			tasklet_kill(&queued[i]);
	}
	while (!__atomic_load_n(&hi_ran, __ATOMIC_RELAXED) && time_before(jiffies, end))
		msleep(1);
	KEXPECT_EQ(__atomic_load_n(&hi_ran, __ATOMIC_RELAXED), 1);
	if (hi_ran)
		tasklet_kill(&hi_queued);
	msleep(20);
	KEXPECT_EQ(__atomic_load_n(&removed_ran, __ATOMIC_RELAXED), 0);
	KEXPECT_EQ(cpu_up(victim), 0);
}
