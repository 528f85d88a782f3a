// Processor hot-plug, cross-calls and the stopper on the running kernel:
// registration rules of the state table, roll-back of an installation,
// fault injection, multi-instance states, the refusals of cpu_up and
// cpu_down, calls to the caller's own processor, and stop_machine.
#include <korva/cpu.h>
#include <korva/cpuhotplug.h>
#include <korva/errno.h>
#include <korva/completion.h>
#include <korva/irqflags.h>
#include <korva/kthread.h>
#include <korva/ktest.h>
#include <korva/sched.h>
#include <korva/smp.h>
#include <korva/smp_call.h>
#include <korva/stop_machine.h>
#include <korva/sprintf.h>
#include <korva/string.h>

namespace {

int startups, teardowns, fail_on_cpu = -1;
char startup_comm[16];

int count_startup(unsigned int cpu)
{
	if (static_cast<int>(cpu) == fail_on_cpu)
		return -EIO;
	startups++;
	memcpy(startup_comm, current->comm, sizeof(startup_comm));
	return 0;
}
int count_teardown(unsigned int)
{
	teardowns++;
	return 0;
}
int nothing(unsigned int) { return 0; }

unsigned int cpumask_last_online()
{
	unsigned int cpu, last = 0;
	for_each_online_cpu(cpu)
		last = cpu;
	return last;
}

void reset_counts()
{
	startups = teardowns = 0;
	fail_on_cpu = -1;
	startup_comm[0] = 0;
}

} // namespace

KTEST(cpuhp, registration_errors)
{
	static const struct {
		int state;
		const char *name;
	} bad[] = {
		{CPUHP_OFFLINE, "t:zero"}, {CPUHP_ONLINE, "t:online"}, {CPUHP_ONLINE + 1, "t:above"},
		{-1, "t:negative"},        {CPUHP_AP_ONLINE_DYN, nullptr},
	};
	for (const auto &b : bad)
		KEXPECT_EQ(__cpuhp_setup_state(static_cast<cpuhp_state>(b.state), b.name, false, nothing, nullptr, false),
			   -EINVAL);
	// A named slot cannot be taken twice; the first registration stays.
	KEXPECT_EQ(cpuhp_setup_state_nocalls(CPUHP_AP_SMPBOOT_THREADS, "t:again", nothing, nullptr), -EBUSY);
}

KTEST(cpuhp, dynamic_online_range)
{
	int taken[40];
	int n = 0;
	for (;;) {
		int ret = cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "t:dyn", nothing, nullptr);
		if (ret < 0) {
			KEXPECT_EQ(ret, -ENOSPC);
			break;
		}
		KASSERT_LT(n, 40);
		// The slot number, not 0, and within 167..197.
		KEXPECT_GE(ret, CPUHP_AP_ONLINE_DYN);
		KEXPECT_LE(ret, CPUHP_AP_ONLINE_DYN_END);
		taken[n++] = ret;
	}
	KEXPECT_GE(n, 1);
	KEXPECT_LE(n, 31);
	// Removing one frees it for the next registration, the lowest free.
	int freed = taken[n / 2];
	cpuhp_remove_state_nocalls(static_cast<cpuhp_state>(freed));
	int again = cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "t:dyn", nothing, nullptr);
	KEXPECT_EQ(again, freed);
	for (int i = 0; i < n; i++)
		cpuhp_remove_state_nocalls(static_cast<cpuhp_state>(taken[i]));
}

KTEST(cpuhp, install_runs_rolls_back_and_injects)
{
	unsigned int cpu = static_cast<unsigned int>(raw_smp_processor_id());
	// Online states run on the processor's own "cpuhp/%u" thread.
	reset_counts();
	int st = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "t:run", count_startup, count_teardown);
	KASSERT_GE(st, static_cast<int>(CPUHP_AP_ONLINE_DYN));
	KEXPECT_EQ(startups, static_cast<int>(num_online_cpus()));
	char want[16];
	snprintf(want, sizeof(want), "cpuhp/%u", cpu);
	if (num_online_cpus() == 1)
		KEXPECT_STREQ(startup_comm, want);
	cpuhp_remove_state(static_cast<cpuhp_state>(st));
	KEXPECT_EQ(teardowns, static_cast<int>(num_online_cpus()));

	// A startup that fails on the last processor: those before it are torn
	// down again and the slot is free afterwards.
	reset_counts();
	fail_on_cpu = static_cast<int>(cpumask_last_online());
	KEXPECT_EQ(cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "t:fail", count_startup, count_teardown), -EIO);
	KEXPECT_EQ(teardowns, startups);
	int slot = cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "t:probe", nothing, nullptr);
	KEXPECT_EQ(slot, st);
	cpuhp_remove_state_nocalls(static_cast<cpuhp_state>(slot));

	// Injected failure: the callback does not run, -EAGAIN, once.
	reset_counts();
	int s2 = cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "t:inject", count_startup, count_teardown);
	KASSERT_GE(s2, 0);
	cpuhp_remove_state_nocalls(static_cast<cpuhp_state>(s2));
	cpuhp_set_fail(cpu, s2);
	int s3 = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "t:inject", count_startup, count_teardown);
	KEXPECT_EQ(s3, -EAGAIN);
	// Processors before the injected one are torn down again.
	KEXPECT_EQ(startups, teardowns);
	// Cleared: the same registration now succeeds.
	reset_counts();
	s3 = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "t:inject", count_startup, count_teardown);
	KASSERT_EQ(s3, s2);
	KEXPECT_EQ(startups, static_cast<int>(num_online_cpus()));
	cpuhp_remove_state(static_cast<cpuhp_state>(s3));
	cpuhp_set_fail(cpu, CPUHP_INVALID);
}

namespace {
struct inst {
	hlist_node node;
	int id;
};
int inst_order[8], inst_n;
int inst_fail_id = -1;
int inst_startup(unsigned int, hlist_node *n)
{
	int id = container_of(n, inst, node)->id;
	if (id == inst_fail_id)
		return -EIO;
	inst_order[inst_n++ % 8] = id;
	return 0;
}
int inst_teardown(unsigned int, hlist_node *) { return 0; }
} // namespace

KTEST(cpuhp, multi_instance)
{
	int st = __cpuhp_setup_state_multi(CPUHP_AP_ONLINE_DYN, "t:multi", false, inst_startup, inst_teardown);
	KASSERT_GE(st, 0);
	cpuhp_state s = static_cast<cpuhp_state>(st);
	inst a = {{}, 1}, b = {{}, 2}, c = {{}, 3};
	inst_n = 0;
	KEXPECT_EQ(__cpuhp_state_add_instance(s, &a.node, true), 0);
	KEXPECT_EQ(__cpuhp_state_add_instance(s, &b.node, true), 0);
	KEXPECT_EQ(inst_n, 2 * static_cast<int>(num_online_cpus()));
	// A failing instance is not added.
	inst_fail_id = 3;
	KEXPECT_EQ(__cpuhp_state_add_instance(s, &c.node, true), -EIO);
	inst_fail_id = -1;
	// Not multi-instance: refused.
	KEXPECT_EQ(__cpuhp_state_add_instance(CPUHP_AP_SMPBOOT_THREADS, &c.node, false), -EINVAL);
	// Removing the state while instances remain warns and frees the slot.
	cpuhp_remove_state(s);
	int again = cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "t:after", nothing, nullptr);
	KEXPECT_EQ(again, st);
	cpuhp_remove_state_nocalls(static_cast<cpuhp_state>(again));
}

KTEST(cpuhp, up_down_refusals)
{
	unsigned int cpu = static_cast<unsigned int>(raw_smp_processor_id());
	KEXPECT_EQ(cpu_up(cpu), 0); // already online: nothing runs
	if (num_online_cpus() == 1)
		KEXPECT_EQ(cpu_down(cpu), -EBUSY);
	// Not possible at all.
	KEXPECT_EQ(cpu_up(NR_CPUS - 1), -EINVAL);
	cpu_hotplug_disable();
	KEXPECT_EQ(cpu_up(cpu), -EBUSY);
	KEXPECT_EQ(cpu_down(cpu), -EBUSY);
	cpu_hotplug_enable();
	// Unbalanced: warns once, the count stays at 0.
	cpu_hotplug_enable();
	KEXPECT_EQ(cpu_up(cpu), 0);
}

KTEST(cpuhp, rollback_at_every_state)
{
	// Needs a second processor to take down and bring up again.
	if (num_online_cpus() < 2)
		KTEST_SKIP("one processor");
	unsigned int cpu = cpumask_last_online();
	for (int s = CPUHP_CREATE_THREADS; s <= CPUHP_AP_ACTIVE; s++) {
		if (s >= CPUHP_AP_IDLE_DEAD && s <= CPUHP_AP_ONLINE_IDLE)
			continue; // starting/dying steps must not fail; 136/137 have no startup
		KASSERT_EQ(cpu_down(cpu), 0);
		KEXPECT_EQ(cpuhp_cpu_state_of(cpu), CPUHP_OFFLINE);
		cpuhp_set_fail(cpu, s);
		int ret = cpu_up(cpu);
		if (ret) {
			KEXPECT_EQ(ret, -EAGAIN);
			KEXPECT_FALSE(cpu_online(cpu) && cpuhp_cpu_state_of(cpu) == CPUHP_ONLINE);
			cpuhp_set_fail(cpu, CPUHP_INVALID);
			KASSERT_EQ(cpu_up(cpu), 0);
		}
		cpuhp_set_fail(cpu, CPUHP_INVALID);
		KEXPECT_EQ(cpuhp_cpu_state_of(cpu), CPUHP_ONLINE);
	}
}

namespace {
int calls;
bool irqs_were_off;
void note_call(void *)
{
	calls++;
	irqs_were_off = irqs_disabled();
}
int stop_fn(void *arg)
{
	irqs_were_off = irqs_disabled();
	return *static_cast<int *>(arg);
}
char stopper_comm[16];
int note_stopper(void *)
{
	memcpy(stopper_comm, current->comm, sizeof(stopper_comm));
	return 5;
}
} // namespace

KTEST(cross_call, own_processor_and_offline)
{
	int cpu = raw_smp_processor_id();
	for (int wait = 0; wait <= 1; wait++) {
		calls = 0;
		irqs_were_off = false;
		KEXPECT_EQ(smp_call_function_single(cpu, note_call, nullptr, wait), 0);
		KEXPECT_EQ(calls, 1);
		KEXPECT_TRUE(irqs_were_off);
	}
	// An offline target: -ENXIO, and the processor's descriptor is free
	// again for the next call.
	if (num_online_cpus() == 1) {
		KEXPECT_EQ(smp_call_function_single(cpu + 1, note_call, nullptr, 0), -ENXIO);
		KEXPECT_EQ(smp_call_function_single(cpu + 1, note_call, nullptr, 0), -ENXIO);
		// Only the caller in the mask: a many-call runs nothing, the
		// on-each form runs it here.
		calls = 0;
		preempt_disable();
		smp_call_function_many(cpumask_of(static_cast<unsigned int>(cpu)), note_call, nullptr, true);
		preempt_enable();
		KEXPECT_EQ(calls, 0);
		on_each_cpu_mask(cpumask_of(static_cast<unsigned int>(cpu)), note_call, nullptr, true);
		KEXPECT_EQ(calls, 1);
	}
	calls = 0;
	on_each_cpu(note_call, nullptr, 1);
	KEXPECT_EQ(calls, static_cast<int>(num_online_cpus()));
}

KTEST(stop_machine, runs_with_everything_held)
{
	int val = 42;
	irqs_were_off = false;
	KEXPECT_EQ(stop_machine(stop_fn, &val, nullptr), 42);
	KEXPECT_TRUE(irqs_were_off);
	unsigned int cpu = static_cast<unsigned int>(raw_smp_processor_id());
	KEXPECT_EQ(stop_one_cpu(cpu, note_stopper, nullptr), 5);
	char want[16];
	snprintf(want, sizeof(want), "migration/%u", cpu);
	KEXPECT_STREQ(stopper_comm, want);
}

// The hot-plug lock: a reader pinned to every online processor, all inside
// at once; a writer must wait for the last of them, and once it waits new
// readers are turned away.
namespace {
struct hold_world;
struct hold_reader {
	hold_world *w;
	int index;
	int ran_on;
};
struct hold_world {
	int n, inside, all_inside_seen, released, done;
	int writer_in, inside_when_written;
	bool overlap;
	completion writer_done;
	hold_reader r[NR_CPUS];
};

int load(const int *p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }

bool wait_until(const int *p, int want)
{
	for (int t = 0; t < 5000 && load(p) != want; t++)
		schedule_timeout_uninterruptible(1);
	return load(p) == want;
}

int hold_reader_fn(void *arg)
{
	hold_reader *r = static_cast<hold_reader *>(arg);
	hold_world *w = r->w;
	cpus_read_lock();
	r->ran_on = raw_smp_processor_id();
	__atomic_fetch_add(&w->inside, 1, __ATOMIC_SEQ_CST);
	if (wait_until(&w->inside, w->n))
		__atomic_fetch_add(&w->all_inside_seen, 1, __ATOMIC_SEQ_CST);
	while (load(&w->released) <= r->index)
		schedule_timeout_uninterruptible(1);
	if (load(&w->writer_in))
		w->overlap = true;
	__atomic_fetch_sub(&w->inside, 1, __ATOMIC_SEQ_CST);
	cpus_read_unlock();
	__atomic_fetch_add(&w->done, 1, __ATOMIC_SEQ_CST);
	return 0;
}

int hold_writer_fn(void *arg)
{
	hold_world *w = static_cast<hold_world *>(arg);
	cpus_write_lock();
	__atomic_store_n(&w->writer_in, 1, __ATOMIC_SEQ_CST);
	w->inside_when_written = load(&w->inside);
	__atomic_store_n(&w->writer_in, 0, __ATOMIC_SEQ_CST);
	cpus_write_unlock();
	complete(&w->writer_done);
	return 0;
}
} // namespace

KTEST(cpuhp, readers_on_every_cpu_hold_off_the_writer)
{
	static hold_world w;
	memset(&w, 0, sizeof(w));
	init_completion(&w.writer_done);
	cpus_read_lock(); // keeps the online set while the readers start
	w.n = static_cast<int>(num_online_cpus());
	unsigned int cpu;
	int i = 0;
	for_each_online_cpu(cpu) {
		hold_reader *r = &w.r[i];
		*r = {&w, i++, -1};
		task_struct *t = kthread_create_on_cpu(hold_reader_fn, r, cpu, "hpread/%u");
		KASSERT_TRUE(!IS_ERR(t));
		wake_up_process(t);
	}
	cpus_read_unlock();
	KASSERT_TRUE(wait_until(&w.inside, w.n));
	// Released only once every reader has seen the others inside: a reader
	// whose processor the host held back must not miss that moment.
	KASSERT_TRUE(wait_until(&w.all_inside_seen, w.n));

	KASSERT_TRUE(!IS_ERR(kthread_run(hold_writer_fn, &w, "hpwrite")));
	// Once the writer has switched readers to the slow path and waits for
	// the counts, a new reader is refused rather than starving it.
	bool refused = false;
	for (int t = 0; t < 5000 && !refused; t++) {
		if (cpus_read_trylock()) {
			cpus_read_unlock();
			schedule_timeout_uninterruptible(1);
		} else {
			refused = true;
		}
	}
	KEXPECT_TRUE(refused);
	KEXPECT_FALSE(completion_done(&w.writer_done));

	// All readers but one leave: the last one still holds the writer off.
	__atomic_store_n(&w.released, w.n - 1, __ATOMIC_SEQ_CST);
	KEXPECT_TRUE(wait_until(&w.done, w.n - 1));
	schedule_timeout_uninterruptible(10);
	KEXPECT_FALSE(completion_done(&w.writer_done));

	__atomic_store_n(&w.released, w.n, __ATOMIC_SEQ_CST);
	wait_for_completion(&w.writer_done);
	KEXPECT_TRUE(wait_until(&w.done, w.n));
	KEXPECT_EQ(w.inside_when_written, 0);
	KEXPECT_FALSE(w.overlap);
	i = 0;
	for_each_online_cpu(cpu)
		KEXPECT_EQ(w.r[i++].ran_on, static_cast<int>(cpu));
	// The read side works again after the writer.
	KEXPECT_TRUE(cpus_read_trylock());
	cpus_read_unlock();
}
