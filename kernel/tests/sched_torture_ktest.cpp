// Scheduler torture: a ring of kernel threads, two per CPU, passes as many
// tokens as there are CPUs; each holder wakes the next one while it, and
// the threads around it, keep changing policy (fair with a random nice
// value, or FIFO at a random priority) and affinity (one CPU or all). A
// thread that narrows its own affinity must be running on that CPU once it
// has slept; no token may be lost or doubled, and every thread must get
// tokens.
//
// Length: "schedtorture.seconds=N" (default 3); tools/torture runs it for
// longer.
#include <korva/atomic.h>
#include <korva/completion.h>
#include <korva/cpumask.h>
#include <korva/init.h>
#include <korva/jiffies.h>
#include <korva/kstrtox.h>
#include <korva/ktest.h>
#include <korva/kthread.h>
#include <korva/nodemask.h>
#include <korva/prandom.h>
#include <korva/printk.h>
#include <korva/sched.h>
#include <korva/sched_attr.h>
#include <korva/smp.h>

static unsigned long schedtorture_seconds = 3;

static int __init schedtorture_seconds_setup(char *arg)
{
	unsigned long n;
	if (arg && !kstrtoul(arg, 0, &n) && n)
		schedtorture_seconds = n;
	return 0;
}
early_param("schedtorture.seconds", schedtorture_seconds_setup);

namespace {

constexpr int MAX_RING = 16;

struct ring_task {
	task_struct *task;
	completion go; // one count per token waiting for this thread
	int index;
	unsigned long passes;
	bool exited;
};

struct sched_counts {
	atomic_t passes, policy_changes, affinity_changes;
	atomic_t wrong_cpu;
	atomic_t retired; // tokens a thread held when the run stopped
	atomic_t stopped;
	volatile bool stop;
};

ring_task ring[MAX_RING];
int ring_len;
sched_counts sc;

void change_policy(task_struct *p, u32 r)
{
	sched_param param = {};
	if (r & 1) {
		param.sched_priority = 1 + static_cast<int>((r >> 1) % 50);
		sched_setscheduler_nocheck(p, static_cast<int>(SCHED_FIFO), &param);
	} else {
		sched_setscheduler_nocheck(p, static_cast<int>(SCHED_NORMAL), &param);
		set_user_nice(p, static_cast<long>((r >> 1) % 40) - 20);
	}
	atomic_inc(&sc.policy_changes);
}

int ring_thread(void *arg)
{
	ring_task *me = static_cast<ring_task *>(arg);
	u32 seed = static_cast<u32>(me->index) * 2246822519u + 7;
	rnd_state rnd = {__seed(seed, 2), __seed(seed ^ 0x9e3779b9, 8), __seed(seed * 3, 16), __seed(seed + 5, 128)};
	for (;;) {
		if (!wait_for_completion_timeout(&me->go, HZ / 10)) {
			if (READ_ONCE(sc.stop))
				break;
			continue;
		}
		if (READ_ONCE(sc.stop)) {
			atomic_inc(&sc.retired);
			break;
		}
		u32 r = prandom_u32_state(&rnd);
		if ((r & 7) == 0)
			change_policy(current, r >> 3);
		if (((r >> 9) & 7) == 0)
			change_policy(ring[(r >> 12) % static_cast<u32>(ring_len)].task, r >> 16);
		if (((r >> 20) & 7) == 0) {
			unsigned int ncpu = num_online_cpus();
			unsigned int target = cpumask_local_spread((r >> 23) % ncpu, NUMA_NO_NODE);
			// A running thread may finish its turn where it is; once
			// it has slept it runs only on the CPU it asked for.
			if (!set_cpus_allowed_ptr(current, cpumask_of(target))) {
				schedule_timeout_uninterruptible(1);
				if (static_cast<unsigned int>(raw_smp_processor_id()) != target)
					atomic_inc(&sc.wrong_cpu);
			}
			atomic_inc(&sc.affinity_changes);
		} else if (((r >> 20) & 7) == 1) {
			set_cpus_allowed_ptr(current, cpu_online_mask);
			atomic_inc(&sc.affinity_changes);
		}
		me->passes++;
		atomic_inc(&sc.passes);
		complete(&ring[(me->index + 1) % ring_len].go);
	}
	// Others may still change this thread's policy until every thread has
	// seen the stop.
	atomic_inc(&sc.stopped);
	while (atomic_read(&sc.stopped) != ring_len)
		schedule_timeout_uninterruptible(1);
	sched_param param = {};
	sched_setscheduler_nocheck(current, static_cast<int>(SCHED_NORMAL), &param);
	WRITE_ONCE(me->exited, true);
	return 0;
}

} // namespace

KTEST(sched_torture, ring_of_wakeups_with_policy_and_affinity_changes)
{
	sc = {};
	unsigned int ncpus = num_online_cpus();
	ring_len = static_cast<int>(2 * ncpus < MAX_RING ? 2 * ncpus : MAX_RING);
	for (int i = 0; i < ring_len; i++) {
		ring[i] = {};
		ring[i].index = i;
		init_completion(&ring[i].go);
	}
	for (int i = 0; i < ring_len; i++) {
		ring[i].task = kthread_create(ring_thread, &ring[i], "sched_torture/%d", i);
		KASSERT_FALSE(IS_ERR(ring[i].task));
	}
	// Tokens enter at evenly spaced threads.
	int tokens = static_cast<int>(ncpus);
	for (int k = 0; k < tokens; k++)
		complete(&ring[k * ring_len / tokens].go);
	for (int i = 0; i < ring_len; i++)
		wake_up_process(ring[i].task);
	schedule_timeout_uninterruptible(static_cast<long>(schedtorture_seconds * HZ));
	WRITE_ONCE(sc.stop, true);
	unsigned long deadline = jiffies + 10 * HZ;
	bool all_exited;
	do {
		schedule_timeout_uninterruptible(HZ / 10);
		all_exited = true;
		for (int i = 0; i < ring_len; i++)
			all_exited &= READ_ONCE(ring[i].exited);
	} while (!all_exited && time_before(jiffies, deadline));
	KASSERT_TRUE(all_exited);
	// Tokens not taken when the run stopped are still counted in the
	// completions.
	int waiting = 0;
	unsigned long fewest = ~0ul;
	for (int i = 0; i < ring_len; i++) {
		waiting += static_cast<int>(READ_ONCE(ring[i].go.done));
		if (ring[i].passes < fewest)
			fewest = ring[i].passes;
	}
	printk(KERN_INFO "sched_torture: %u CPUs, %d threads, %d tokens, %d passes, %d policy changes, "
			 "%d affinity changes, %d on a wrong CPU, fewest passes %lu\n",
	       ncpus, ring_len, tokens, atomic_read(&sc.passes), atomic_read(&sc.policy_changes),
	       atomic_read(&sc.affinity_changes), atomic_read(&sc.wrong_cpu), fewest);
	KEXPECT_EQ(atomic_read(&sc.wrong_cpu), 0);
	KEXPECT_EQ(waiting + atomic_read(&sc.retired), tokens);
	KEXPECT_GT(fewest, 0ul);
}
