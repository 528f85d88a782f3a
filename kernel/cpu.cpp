// Processor hot-plug: the state table every subsystem registers its
// per-processor steps with, the walks that move a processor between
// offline and online (rolled back when a step fails), the per-processor
// "cpuhp/%u" threads that run the online steps on their processor, and
// the locks that keep processors from coming or going.
#include <korva/bug.h>
#include <korva/completion.h>
#include <asm/smp.h>
#include <korva/cpu.h>
#include <korva/cpuhotplug.h>
#include <korva/cpuhp_files.h>
#include <korva/cpu_smt.h>
#include <korva/hrtimer.h>
#include <korva/tick_broadcast.h>
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/irq.h>
#include <asm/processor.h>
#include <korva/irqflags.h>
#include <korva/kstrtox.h>
#include <korva/kthread.h>
#include <korva/mm_types.h>
#include <korva/mmzone.h>
#include <korva/mutex.h>
#include <korva/nmi.h>
#include <korva/nodemask.h>
#include <korva/percpu-rwsem.h>
#include <korva/printk.h>
#include <korva/rcupdate.h>
#include <korva/rwlock.h>
#include <korva/sched.h>
#include <korva/timer.h>
#include <korva/smp.h>
#include <korva/smp_call.h>
#include <korva/smpboot.h>
#include <korva/string.h>
#include <korva/workqueue.h>

int __cpu_up(unsigned int cpu, task_struct *tidle);
int __cpu_disable(void);
void __cpu_die(unsigned int cpu);
int stop_machine_cpuslocked(int (*fn)(void *), void *data, const cpumask *cpus);
void stop_machine_park(int cpu);
void stop_machine_unpark(int cpu);
int cpu_nr_pinned(int cpu);

static DEFINE_MUTEX(cpu_add_remove_lock);
// Read by every registration and by code that needs a stable online set,
// written only by hot-plug operations: readers touch their own processor's
// count only.
DEFINE_STATIC_PERCPU_RWSEM(cpu_hotplug_lock);
static int cpu_hotplug_disabled;
bool cpuhp_tasks_frozen;
int __boot_cpu_id;

void cpu_maps_update_begin(void) { mutex_lock(&cpu_add_remove_lock); }
void cpu_maps_update_done(void) { mutex_unlock(&cpu_add_remove_lock); }
void cpus_read_lock(void) { percpu_down_read(&cpu_hotplug_lock); }
void cpus_read_unlock(void) { percpu_up_read(&cpu_hotplug_lock); }
int cpus_read_trylock(void) { return percpu_down_read_trylock(&cpu_hotplug_lock); }
void cpus_write_lock(void) { percpu_down_write(&cpu_hotplug_lock); }
void cpus_write_unlock(void) { percpu_up_write(&cpu_hotplug_lock); }
void lockdep_assert_cpus_held(void) {}

void cpu_hotplug_disable(void)
{
	cpu_maps_update_begin();
	cpu_hotplug_disabled++;
	cpu_maps_update_done();
}

void cpu_hotplug_enable(void)
{
	cpu_maps_update_begin();
	if (WARN_ONCE(!cpu_hotplug_disabled, "Unbalanced cpu hotplug enable\n"))
		;
	else
		cpu_hotplug_disabled--;
	cpu_maps_update_done();
}

// The per-processor record and the table.

namespace {
struct cpuhp_cpu_state {
	int state;
	int target;
	int fail;
	task_struct *thread;
	bool should_run;
	bool rollback;
	bool single;
	bool bringup;
	bool booted_once;
	hlist_node *node;
	hlist_node *last;
	int cb_state;
	int result;
	completion done_up;
	completion done_down;
};

struct cpuhp_step {
	const char *name;
	union {
		int (*single)(unsigned int cpu);
		int (*multi)(unsigned int cpu, hlist_node *node);
	} startup;
	union {
		int (*single)(unsigned int cpu);
		int (*multi)(unsigned int cpu, hlist_node *node);
	} teardown;
	hlist_head list;
	bool cant_stop;
	bool multi_instance;
};
} // namespace

static DEFINE_PER_CPU(cpuhp_cpu_state, cpuhp_cpu_states) = {.fail = CPUHP_INVALID};
static DEFINE_MUTEX(cpuhp_state_mutex);

int sched_cpu_activate(unsigned int cpu);
int sched_cpu_deactivate(unsigned int cpu);
int sched_cpu_starting(unsigned int cpu);
int sched_cpu_dying(unsigned int cpu);
int sched_cpu_starting(unsigned int cpu);
static int bringup_cpu(unsigned int cpu);
static int finish_cpu(unsigned int cpu);
static int takedown_cpu(unsigned int cpu);

// INTERIM (docs/interim.md): the steps of subsystems not built yet
// (performance events, relay) keep their names with no callbacks until
// they register them.
static cpuhp_step cpuhp_hp_states[CPUHP_ONLINE + 1];

static void __init cpuhp_fill_static_states(void)
{
	struct row {
		int state;
		const char *name;
		int (*startup)(unsigned int);
		int (*teardown)(unsigned int);
		bool cant_stop;
	};
	const row rows[] = {
		{CPUHP_OFFLINE, "offline", nullptr, nullptr, false},
		{CPUHP_CREATE_THREADS, "threads:prepare", smpboot_create_threads, nullptr, true},
		{CPUHP_PERF_PREPARE, "perf:prepare", nullptr, nullptr, false},
		{CPUHP_WORKQUEUE_PREP, "workqueue:prepare", workqueue_prepare_cpu, nullptr, false},
		{CPUHP_HRTIMERS_PREPARE, "hrtimers:prepare", hrtimers_prepare_cpu, hrtimers_dead_cpu, false},
		{CPUHP_SMPCFD_PREPARE, "smpcfd:prepare", smpcfd_prepare_cpu, smpcfd_dead_cpu, false},
		{CPUHP_RELAY_PREPARE, "relay:prepare", nullptr, nullptr, false},
		{CPUHP_SLAB_PREPARE, "slab:prepare", nullptr, nullptr, false},
		{CPUHP_RCUTREE_PREP, "RCU/tree:prepare", rcutree_prepare_cpu, rcutree_dead_cpu, false},
		{CPUHP_TIMERS_PREPARE, "timers:prepare", timers_prepare_cpu, timers_dead_cpu, false},
		{CPUHP_BRINGUP_CPU, "cpu:bringup", bringup_cpu, finish_cpu, true},
		{CPUHP_AP_IDLE_DEAD, "idle:dead", nullptr, nullptr, false},
		{CPUHP_AP_OFFLINE, "ap:offline", nullptr, nullptr, true},
		{CPUHP_AP_SCHED_STARTING, "sched:starting", sched_cpu_starting, sched_cpu_dying, false},
		{CPUHP_AP_RCUTREE_DYING, "RCU/tree:dying", nullptr, rcutree_dying_cpu, false},
		{CPUHP_AP_SMPCFD_DYING, "smpcfd:dying", nullptr, smpcfd_dying_cpu, false},
		{CPUHP_AP_ONLINE, "ap:online", nullptr, nullptr, false},
		{CPUHP_TEARDOWN_CPU, "cpu:teardown", nullptr, takedown_cpu, true},
		{CPUHP_AP_SMPBOOT_THREADS, "smpboot/threads:online", smpboot_unpark_threads, smpboot_park_threads,
		 false},
		{CPUHP_AP_IRQ_AFFINITY_ONLINE, "irq/affinity:online", irq_affinity_online_cpu, nullptr, false},
		{CPUHP_AP_PERF_ONLINE, "perf:online", nullptr, nullptr, false},
		{CPUHP_AP_WATCHDOG_ONLINE, "lockup_detector:online", lockup_detector_online_cpu, lockup_detector_offline_cpu,
		 false},
		{CPUHP_AP_WORKQUEUE_ONLINE, "workqueue:online", workqueue_online_cpu, workqueue_offline_cpu, false},
		{CPUHP_AP_RCUTREE_ONLINE, "RCU/tree:online", rcutree_online_cpu, rcutree_offline_cpu, false},
		{CPUHP_AP_ACTIVE, "sched:active", sched_cpu_activate, sched_cpu_deactivate, false},
		{CPUHP_ONLINE, "online", nullptr, nullptr, false},
	};
	for (const row &r : rows) {
		cpuhp_step *sp = &cpuhp_hp_states[r.state];
		sp->name = r.name;
		sp->startup.single = r.startup;
		sp->teardown.single = r.teardown;
		sp->cant_stop = r.cant_stop;
	}
}

static bool cpuhp_is_ap_state(int state) { return state > CPUHP_BRINGUP_CPU && state != CPUHP_TEARDOWN_CPU; }
static bool cpuhp_is_atomic_state(int state) { return CPUHP_AP_IDLE_DEAD <= state && state < CPUHP_AP_ONLINE; }
static cpuhp_step *cpuhp_get_step(int state) { return &cpuhp_hp_states[state]; }

static int cpuhp_invoke_callback(unsigned int cpu, int state, bool bringup, hlist_node *node, hlist_node **lastp)
{
	cpuhp_cpu_state *st = &per_cpu(cpuhp_cpu_states, cpu);
	cpuhp_step *step = cpuhp_get_step(state);

	if (st->fail == state) {
		st->fail = CPUHP_INVALID;
		bool has_cb = bringup ? step->startup.single != nullptr : step->teardown.single != nullptr;
		return has_cb ? -EAGAIN : 0;
	}
	if (!step->multi_instance) {
		WARN_ON_ONCE(lastp && *lastp);
		int (*cb)(unsigned int) = bringup ? step->startup.single : step->teardown.single;
		if (!cb)
			return 0;
		return cb(cpu);
	}
	int (*cbm)(unsigned int, hlist_node *) = bringup ? step->startup.multi : step->teardown.multi;
	if (!cbm)
		return 0;
	if (node) {
		WARN_ON_ONCE(lastp && *lastp);
		return cbm(cpu, node);
	}
	int cnt = 0;
	int ret = 0;
	for (hlist_node *n = step->list.first; n; n = n->next) {
		if (lastp && n == *lastp)
			break;
		ret = cbm(cpu, n);
		if (ret) {
			if (lastp) {
				*lastp = n;
				return ret;
			}
			goto err;
		}
		cnt++;
	}
	if (lastp)
		*lastp = nullptr;
	return 0;
err:
	// On the control processor: undo the instances that succeeded.
	cbm = !bringup ? step->startup.multi : step->teardown.multi;
	if (!cbm)
		return ret;
	for (hlist_node *n = step->list.first; n && cnt--; n = n->next)
		WARN_ON_ONCE(cbm(cpu, n));
	return ret;
}

// Walks driven by the hot-plug thread.

static void cpuhp_set_state(cpuhp_cpu_state *st, int target, int *prev)
{
	*prev = st->state;
	st->rollback = false;
	st->last = nullptr;
	st->target = target;
	st->single = false;
	st->bringup = st->state < target;
}

static void cpuhp_reset_state(cpuhp_cpu_state *st, int prev_state)
{
	st->rollback = true;
	// The failed state itself did nothing; unless a multi-instance state
	// failed part-way, it is not undone.
	if (!st->last) {
		if (st->bringup)
			st->state--;
		else
			st->state++;
	}
	st->target = prev_state;
	st->bringup = !st->bringup;
}

static void __cpuhp_kick_ap(cpuhp_cpu_state *st)
{
	if (!st->single && st->state == st->target)
		return;
	st->result = 0;
	smp_mb();
	WRITE_ONCE(st->should_run, true);
	wake_up_process(st->thread);
	wait_for_completion(st->bringup ? &st->done_up : &st->done_down);
}

static int cpuhp_kick_ap(cpuhp_cpu_state *st, int target)
{
	int prev;
	cpuhp_set_state(st, target, &prev);
	__cpuhp_kick_ap(st);
	int ret = st->result;
	if (ret) {
		cpuhp_reset_state(st, prev);
		__cpuhp_kick_ap(st);
	}
	return ret;
}

static int cpuhp_kick_ap_work(unsigned int cpu)
{
	cpuhp_cpu_state *st = &per_cpu(cpuhp_cpu_states, cpu);
	return cpuhp_kick_ap(st, st->target);
}

static int cpuhp_should_run(unsigned int) { return READ_ONCE(this_cpu_ptr(&cpuhp_cpu_states)->should_run); }

static void cpuhp_create(unsigned int cpu)
{
	cpuhp_cpu_state *st = &per_cpu(cpuhp_cpu_states, cpu);
	init_completion(&st->done_up);
	init_completion(&st->done_down);
}

static void cpuhp_thread_fun(unsigned int cpu)
{
	cpuhp_cpu_state *st = this_cpu_ptr(&cpuhp_cpu_states);
	if (WARN_ON_ONCE(!st->should_run))
		return;
	smp_mb();
	bool bringup = st->bringup;
	int state;
	if (st->single) {
		state = st->cb_state;
		st->should_run = false;
	} else if (bringup) {
		st->state++;
		state = st->state;
		st->should_run = st->state < st->target;
		WARN_ON_ONCE(st->state > st->target);
	} else {
		state = st->state;
		st->state--;
		st->should_run = st->state > st->target;
		WARN_ON_ONCE(st->state < st->target);
	}
	WARN_ON_ONCE(!cpuhp_is_ap_state(state));
	if (cpuhp_is_atomic_state(state)) {
		local_irq_disable();
		st->result = cpuhp_invoke_callback(cpu, state, bringup, st->node, &st->last);
		local_irq_enable();
		WARN_ON_ONCE(st->result);
	} else {
		st->result = cpuhp_invoke_callback(cpu, state, bringup, st->node, &st->last);
	}
	if (st->result) {
		WARN_ON_ONCE(st->rollback);
		st->should_run = false;
	}
	if (!st->should_run)
		complete(bringup ? &st->done_up : &st->done_down);
}

static smp_hotplug_thread cpuhp_threads = {
	.store = nullptr, // set in cpuhp_threads_init
	.thread_should_run = cpuhp_should_run,
	.thread_fn = cpuhp_thread_fun,
	.create = cpuhp_create,
	.selfparking = true,
	.thread_comm = "cpuhp/%u",
};

// The per-CPU store of the thread descriptor is the record's thread field:
// a separate per-CPU pointer kept in step with it.
static DEFINE_PER_CPU(task_struct *, cpuhp_thread_store);

static task_struct *cpuhp_thread_of(unsigned int cpu)
{
	task_struct *t = per_cpu(cpuhp_thread_store, cpu);
	per_cpu(cpuhp_cpu_states, cpu).thread = t;
	return t;
}

void __init cpuhp_threads_init(void)
{
	cpuhp_threads.store = &cpuhp_thread_store;
	BUG_ON(smpboot_register_percpu_thread(&cpuhp_threads));
	unsigned int cpu = static_cast<unsigned int>(smp_processor_id());
	kthread_unpark(cpuhp_thread_of(cpu));
}

// Running one state's callback for one processor, from a registration.
static int cpuhp_invoke_ap_callback(unsigned int cpu, int state, bool bringup, hlist_node *node)
{
	if (!cpu_online(cpu))
		return 0;
	cpuhp_cpu_state *st = &per_cpu(cpuhp_cpu_states, cpu);
	if (!cpuhp_thread_of(cpu))
		return cpuhp_invoke_callback(cpu, state, bringup, node, nullptr);
	st->rollback = false;
	st->last = nullptr;
	st->node = node;
	st->bringup = bringup;
	st->cb_state = state;
	st->single = true;
	__cpuhp_kick_ap(st);
	if (st->result && st->last) {
		st->rollback = true;
		st->bringup = !bringup;
		__cpuhp_kick_ap(st);
	}
	st->node = st->last = nullptr;
	return st->result;
}

static int cpuhp_issue_call(unsigned int cpu, int state, bool bringup, hlist_node *node)
{
	cpuhp_step *sp = cpuhp_get_step(state);
	if ((bringup && !sp->startup.single) || (!bringup && !sp->teardown.single))
		return 0;
	int ret = cpuhp_is_ap_state(state) ? cpuhp_invoke_ap_callback(cpu, state, bringup, node)
					   : cpuhp_invoke_callback(cpu, state, bringup, node, nullptr);
	BUG_ON(ret && !bringup);
	return ret;
}

static void cpuhp_rollback_install(unsigned int failedcpu, int state, hlist_node *node)
{
	unsigned int cpu;
	for_each_present_cpu(cpu) {
		if (cpu >= failedcpu)
			break;
		if (per_cpu(cpuhp_cpu_states, cpu).state >= state)
			cpuhp_issue_call(cpu, state, false, node);
	}
}

static int cpuhp_reserve_state(int state)
{
	int i, end;
	if (state == CPUHP_AP_ONLINE_DYN) {
		i = CPUHP_AP_ONLINE_DYN;
		end = CPUHP_AP_ONLINE_DYN_END;
	} else if (state == CPUHP_BP_PREPARE_DYN) {
		i = CPUHP_BP_PREPARE_DYN;
		end = CPUHP_BP_PREPARE_DYN_END;
	} else {
		return -EINVAL;
	}
	for (; i <= end; i++)
		if (!cpuhp_hp_states[i].name)
			return i;
	WARN(1, "No more dynamic states available for CPU hotplug\n");
	return -ENOSPC;
}

static int cpuhp_store_callbacks(int state, const char *name, void *startup, void *teardown, bool multi_instance)
{
	int ret = 0;
	if (state == CPUHP_AP_ONLINE_DYN || state == CPUHP_BP_PREPARE_DYN) {
		ret = cpuhp_reserve_state(state);
		if (ret < 0)
			return ret;
		state = ret;
	}
	cpuhp_step *sp = cpuhp_get_step(state);
	if (name && sp->name)
		return -EBUSY;
	sp->startup.single = reinterpret_cast<int (*)(unsigned int)>(startup);
	sp->teardown.single = reinterpret_cast<int (*)(unsigned int)>(teardown);
	sp->name = name;
	sp->multi_instance = multi_instance;
	INIT_HLIST_HEAD(&sp->list);
	return ret;
}

static void cpuhp_clear_slot(int state)
{
	cpuhp_step *sp = cpuhp_get_step(state);
	sp->startup.single = nullptr;
	sp->teardown.single = nullptr;
	sp->name = nullptr;
	sp->multi_instance = false;
	INIT_HLIST_HEAD(&sp->list);
}

static int setup_state_cpuslocked(cpuhp_state state, const char *name, bool invoke, void *startup,
				  void *teardown, bool multi_instance)
{
	if (state < CPUHP_OFFLINE + 1 || state > CPUHP_AP_ACTIVE || !name)
		return -EINVAL;
	mutex_lock(&cpuhp_state_mutex);
	int ret = cpuhp_store_callbacks(state, name, startup, teardown, multi_instance);
	bool dynstate = state == CPUHP_AP_ONLINE_DYN;
	int s = state;
	if (ret > 0 && dynstate) {
		s = ret;
		ret = 0;
	}
	if (ret || !invoke || !startup)
		goto out;
	unsigned int cpu;
	for_each_present_cpu(cpu) {
		if (per_cpu(cpuhp_cpu_states, cpu).state < s)
			continue;
		ret = cpuhp_issue_call(cpu, s, true, nullptr);
		if (ret) {
			if (teardown)
				cpuhp_rollback_install(cpu, s, nullptr);
			cpuhp_clear_slot(s);
			goto out;
		}
	}
out:
	mutex_unlock(&cpuhp_state_mutex);
	if (!ret && dynstate)
		return s;
	return ret;
}

int __cpuhp_setup_state_cpuslocked(cpuhp_state state, const char *name, bool invoke, int (*startup)(unsigned int),
				   int (*teardown)(unsigned int), bool multi_instance)
{
	return setup_state_cpuslocked(state, name, invoke, reinterpret_cast<void *>(startup),
				      reinterpret_cast<void *>(teardown), multi_instance);
}

int __cpuhp_setup_state(cpuhp_state state, const char *name, bool invoke, int (*startup)(unsigned int),
			int (*teardown)(unsigned int), bool multi_instance)
{
	cpus_read_lock();
	int ret = __cpuhp_setup_state_cpuslocked(state, name, invoke, startup, teardown, multi_instance);
	cpus_read_unlock();
	return ret;
}

int __cpuhp_setup_state_multi(cpuhp_state state, const char *name, bool invoke,
			      int (*startup)(unsigned int, hlist_node *), int (*teardown)(unsigned int, hlist_node *))
{
	cpus_read_lock();
	int ret = setup_state_cpuslocked(state, name, invoke, reinterpret_cast<void *>(startup),
					 reinterpret_cast<void *>(teardown), true);
	cpus_read_unlock();
	return ret;
}

int __cpuhp_state_add_instance_cpuslocked(cpuhp_state state, hlist_node *node, bool invoke)
{
	if (state < 0 || state > CPUHP_ONLINE)
		return -EINVAL;
	cpuhp_step *sp = cpuhp_get_step(state);
	if (!sp->multi_instance)
		return -EINVAL;
	mutex_lock(&cpuhp_state_mutex);
	int ret = 0;
	if (invoke && sp->startup.multi) {
		unsigned int cpu;
		for_each_present_cpu(cpu) {
			if (per_cpu(cpuhp_cpu_states, cpu).state < state)
				continue;
			ret = cpuhp_issue_call(cpu, state, true, node);
			if (ret) {
				if (sp->teardown.multi)
					cpuhp_rollback_install(cpu, state, node);
				goto unlock;
			}
		}
	}
	hlist_add_head(node, &sp->list);
unlock:
	mutex_unlock(&cpuhp_state_mutex);
	return ret;
}

int __cpuhp_state_add_instance(cpuhp_state state, hlist_node *node, bool invoke)
{
	cpus_read_lock();
	int ret = __cpuhp_state_add_instance_cpuslocked(state, node, invoke);
	cpus_read_unlock();
	return ret;
}

int __cpuhp_state_remove_instance(cpuhp_state state, hlist_node *node, bool invoke)
{
	BUG_ON(state < 0 || state > CPUHP_ONLINE);
	cpuhp_step *sp = cpuhp_get_step(state);
	if (!sp->multi_instance)
		return -EINVAL;
	cpus_read_lock();
	mutex_lock(&cpuhp_state_mutex);
	if (invoke && sp->teardown.multi) {
		unsigned int cpu;
		for_each_present_cpu(cpu) {
			if (per_cpu(cpuhp_cpu_states, cpu).state >= state)
				cpuhp_issue_call(cpu, state, false, node);
		}
	}
	hlist_del(node);
	mutex_unlock(&cpuhp_state_mutex);
	cpus_read_unlock();
	return 0;
}

void __cpuhp_remove_state_cpuslocked(cpuhp_state state, bool invoke)
{
	BUG_ON(state < CPUHP_OFFLINE + 1 || state > CPUHP_AP_ACTIVE);
	cpuhp_step *sp = cpuhp_get_step(state);
	mutex_lock(&cpuhp_state_mutex);
	if (sp->multi_instance) {
		WARN(!hlist_empty(&sp->list), "Error: Removing state %d which has instances left.\n", state);
		goto remove;
	}
	if (!invoke || !sp->teardown.single)
		goto remove;
	unsigned int cpu;
	for_each_present_cpu(cpu) {
		if (per_cpu(cpuhp_cpu_states, cpu).state >= state)
			cpuhp_issue_call(cpu, state, false, nullptr);
	}
remove:
	cpuhp_clear_slot(state);
	mutex_unlock(&cpuhp_state_mutex);
}

void __cpuhp_remove_state(cpuhp_state state, bool invoke)
{
	cpus_read_lock();
	__cpuhp_remove_state_cpuslocked(state, invoke);
	cpus_read_unlock();
}

void cpuhp_set_fail(unsigned int cpu, int state) { per_cpu(cpuhp_cpu_states, cpu).fail = state; }
int cpuhp_cpu_state_of(unsigned int cpu) { return per_cpu(cpuhp_cpu_states, cpu).state; }

// Bringing processors up and down.

static bool cpu_smt_allowed(unsigned int cpu)
{
	return cpu_smt_control == CPU_SMT_ENABLED || topology_is_primary_thread(cpu);
}

static int bringup_cpu(unsigned int cpu)
{
	task_struct *idle = idle_thread_get(cpu);
	if (IS_ERR(idle))
		return static_cast<int>(PTR_ERR(idle));
	int ret = __cpu_up(cpu, idle);
	if (ret)
		return ret;
	cpuhp_cpu_state *st = &per_cpu(cpuhp_cpu_states, cpu);
	wait_for_completion(&st->done_up);
	if (WARN_ON_ONCE(!cpu_online(cpu)))
		return -ECANCELED;
	kthread_unpark(cpuhp_thread_of(cpu));
	if (!cpu_smt_allowed(cpu))
		return -ECANCELED;
	if (st->target <= CPUHP_AP_ONLINE_IDLE)
		return 0;
	return cpuhp_kick_ap(st, st->target);
}

static int finish_cpu(unsigned int) { return 0; }

void notify_cpu_starting(unsigned int cpu)
{
	cpuhp_cpu_state *st = &per_cpu(cpuhp_cpu_states, cpu);
	int target = st->target < CPUHP_AP_ONLINE ? st->target : static_cast<int>(CPUHP_AP_ONLINE);
	st->booted_once = true;
	rcu_cpu_starting(cpu);
	while (st->state < target) {
		st->state++;
		WARN_ON_ONCE(cpuhp_invoke_callback(cpu, st->state, true, nullptr, nullptr));
	}
}

void cpuhp_online_idle(cpuhp_state state)
{
	cpuhp_cpu_state *st = this_cpu_ptr(&cpuhp_cpu_states);
	if (state != CPUHP_AP_ONLINE_IDLE)
		return;
	stop_machine_unpark(smp_processor_id());
	st->state = CPUHP_AP_ONLINE_IDLE;
	complete(&st->done_up);
}

static void undo_cpu_up(unsigned int cpu, cpuhp_cpu_state *st)
{
	for (st->state--; st->state > st->target; st->state--)
		cpuhp_invoke_callback(cpu, st->state, false, nullptr, nullptr);
}

static int cpuhp_up_callbacks(unsigned int cpu, cpuhp_cpu_state *st, int target)
{
	int prev_state = st->state;
	while (st->state < target) {
		st->state++;
		int ret = cpuhp_invoke_callback(cpu, st->state, true, nullptr, nullptr);
		if (ret) {
			st->target = prev_state;
			undo_cpu_up(cpu, st);
			return ret;
		}
	}
	return 0;
}

static int _cpu_up(unsigned int cpu, int target)
{
	cpuhp_cpu_state *st = &per_cpu(cpuhp_cpu_states, cpu);
	int ret = 0;
	cpus_write_lock();
	if (!cpu_present(cpu)) {
		ret = -EINVAL;
		goto out;
	}
	if (st->state >= target)
		goto out;
	if (st->state == CPUHP_OFFLINE) {
		task_struct *idle = idle_thread_get(cpu);
		if (IS_ERR(idle)) {
			ret = static_cast<int>(PTR_ERR(idle));
			goto out;
		}
	}
	cpuhp_tasks_frozen = false;
	int prev;
	cpuhp_set_state(st, target, &prev);
	if (st->state > CPUHP_BRINGUP_CPU) {
		ret = cpuhp_kick_ap_work(cpu);
		if (ret)
			goto out;
	}
	target = target < CPUHP_BRINGUP_CPU ? target : static_cast<int>(CPUHP_BRINGUP_CPU);
	ret = cpuhp_up_callbacks(cpu, st, target);
out:
	cpus_write_unlock();
	return ret;
}

int do_cpu_up(unsigned int cpu, int target)
{
	if (!cpu_possible(cpu)) {
		pr_err("can't online cpu %d because it is not configured as may-hotadd at boot time\n", cpu);
		return -EINVAL;
	}
	cpu_maps_update_begin();
	int err;
	if (cpu_hotplug_disabled)
		err = -EBUSY;
	else if (!cpu_smt_allowed(cpu) && per_cpu(cpuhp_cpu_states, cpu).booted_once)
		err = -EPERM;
	else
		err = _cpu_up(cpu, target);
	cpu_maps_update_done();
	return err;
}

int cpu_up(unsigned int cpu) { return do_cpu_up(cpu, CPUHP_ONLINE); }

namespace {
struct take_cpu_down_param {
	int dummy;
};
} // namespace

static int take_cpu_down(void *)
{
	cpuhp_cpu_state *st = this_cpu_ptr(&cpuhp_cpu_states);
	unsigned int cpu = static_cast<unsigned int>(smp_processor_id());
	if (cpu_nr_pinned(static_cast<int>(cpu)))
		return -EAGAIN;
	int err = __cpu_disable();
	if (err < 0)
		return err;
	WARN_ON(st->state != CPUHP_TEARDOWN_CPU);
	st->state--;
	int target = st->target > CPUHP_AP_OFFLINE ? st->target : static_cast<int>(CPUHP_AP_OFFLINE);
	for (; st->state > target; st->state--)
		WARN_ON_ONCE(cpuhp_invoke_callback(cpu, st->state, false, nullptr, nullptr));
	tick_handover_do_timer();
	stop_machine_park(static_cast<int>(cpu));
	return 0;
}

static task_struct *takedown_cpu_task;

static int takedown_cpu(unsigned int cpu)
{
	cpuhp_cpu_state *st = &per_cpu(cpuhp_cpu_states, cpu);
	kthread_park(cpuhp_thread_of(cpu));
	WARN_ON(takedown_cpu_task);
	takedown_cpu_task = current;
	int err;
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		while (cpu_nr_pinned(static_cast<int>(cpu)))
			schedule();
		__set_current_state(TASK_RUNNING);
		err = stop_machine_cpuslocked(take_cpu_down, nullptr, cpumask_of(cpu));
		if (err != -EAGAIN)
			break;
	}
	if (err) {
		takedown_cpu_task = nullptr;
		kthread_unpark(cpuhp_thread_of(cpu));
		return err;
	}
	BUG_ON(cpu_online(cpu));
	wait_for_completion(&st->done_down);
	BUG_ON(st->state != CPUHP_AP_IDLE_DEAD);
	takedown_cpu_task = nullptr;
	hotplug_cpu__broadcast_tick_pull(static_cast<int>(cpu));
	__cpu_die(cpu);
	tick_cleanup_dead_cpu(static_cast<int>(cpu));
	rcutree_migrate_callbacks(static_cast<int>(cpu));
	return 0;
}

static void cpuhp_complete_idle_dead(void *arg)
{
	complete(&static_cast<cpuhp_cpu_state *>(arg)->done_down);
}

void cpuhp_report_idle_dead(void)
{
	cpuhp_cpu_state *st = this_cpu_ptr(&cpuhp_cpu_states);
	BUG_ON(st->state != CPUHP_AP_OFFLINE);
	st->state = CPUHP_AP_IDLE_DEAD;
	rcu_report_dead(static_cast<unsigned int>(smp_processor_id()));
	// The dead processor may not take scheduler locks any more: an online
	// one wakes the waiter on its behalf.
	smp_call_function_single(cpumask_first(cpu_online_mask), cpuhp_complete_idle_dead, st, 0);
}

static void undo_cpu_down(unsigned int cpu, cpuhp_cpu_state *st)
{
	for (st->state++; st->state < st->target; st->state++)
		cpuhp_invoke_callback(cpu, st->state, true, nullptr, nullptr);
}

static int cpuhp_down_callbacks(unsigned int cpu, cpuhp_cpu_state *st, int target)
{
	int prev_state = st->state;
	int ret = 0;
	for (; st->state > target; st->state--) {
		ret = cpuhp_invoke_callback(cpu, st->state, false, nullptr, nullptr);
		if (ret) {
			st->target = prev_state;
			if (st->state < prev_state)
				undo_cpu_down(cpu, st);
			break;
		}
	}
	return ret;
}

static int _cpu_down(unsigned int cpu, int target)
{
	cpuhp_cpu_state *st = &per_cpu(cpuhp_cpu_states, cpu);
	if (num_online_cpus() == 1)
		return -EBUSY;
	if (!cpu_present(cpu))
		return -EINVAL;
	cpus_write_lock();
	cpuhp_tasks_frozen = false;
	int prev_state, ret = 0;
	cpuhp_set_state(st, target, &prev_state);
	if (st->state > CPUHP_TEARDOWN_CPU) {
		st->target = target > CPUHP_TEARDOWN_CPU ? target : static_cast<int>(CPUHP_TEARDOWN_CPU);
		ret = cpuhp_kick_ap_work(cpu);
		if (ret || st->state > CPUHP_TEARDOWN_CPU)
			goto out;
		st->target = target;
	}
	ret = cpuhp_down_callbacks(cpu, st, target);
	if (ret && st->state == CPUHP_TEARDOWN_CPU && st->state < prev_state) {
		cpuhp_reset_state(st, prev_state);
		__cpuhp_kick_ap(st);
	}
out:
	cpus_write_unlock();
	return ret;
}

int do_cpu_down(unsigned int cpu, int target)
{
	cpu_maps_update_begin();
	int err = cpu_hotplug_disabled ? -EBUSY : _cpu_down(cpu, target);
	cpu_maps_update_done();
	return err;
}

int cpu_down(unsigned int cpu) { return do_cpu_down(cpu, CPUHP_OFFLINE); }

// Start-up.

void __init boot_cpu_init(void)
{
	unsigned int cpu = static_cast<unsigned int>(smp_processor_id());
	set_cpu_online(cpu, true);
	set_cpu_active(cpu, true);
	set_cpu_present(cpu, true);
	set_cpu_possible(cpu, true);
	__boot_cpu_id = static_cast<int>(cpu);
}

void __init boot_cpu_hotplug_init(void)
{
	cpuhp_fill_static_states();
	this_cpu_ptr(&cpuhp_cpu_states)->booted_once = true;
	this_cpu_write(cpuhp_cpu_states.state, static_cast<int>(CPUHP_ONLINE));
	this_cpu_write(cpuhp_cpu_states.target, static_cast<int>(CPUHP_ONLINE));
}

void init_cpu_present(const cpumask *src) { cpumask_copy(&__cpu_present_mask, src); }
void init_cpu_possible(const cpumask *src) { cpumask_copy(&__cpu_possible_mask, src); }
void init_cpu_online(const cpumask *src) { cpumask_copy(&__cpu_online_mask, src); }

// SMT control: secondary hardware threads off or on as a whole.

bool topology_is_primary_thread(unsigned int cpu);

// INTERIM (docs/interim.md): processors have no devices yet, so there is no
// offline mark to set and no uevent to send; the device model fills these.
static void cpuhp_offline_cpu_device(unsigned int) {}
static void cpuhp_online_cpu_device(unsigned int) {}

int cpuhp_smt_disable(enum cpuhp_smt_control ctrlval)
{
	int ret = 0;
	cpu_maps_update_begin();
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		if (topology_is_primary_thread(cpu))
			continue;
		ret = cpu_hotplug_disabled ? -EBUSY : _cpu_down(cpu, CPUHP_OFFLINE);
		if (ret)
			break;
		cpuhp_offline_cpu_device(cpu);
	}
	// Threads taken down before a failure stay down.
	if (!ret)
		cpu_smt_control = ctrlval;
	cpu_maps_update_done();
	return ret;
}

int cpuhp_smt_enable(void)
{
	int ret = 0;
	cpu_maps_update_begin();
	cpu_smt_control = CPU_SMT_ENABLED;
	unsigned int cpu;
	for_each_present_cpu(cpu) {
		// Every offline processor comes up, not only secondary threads.
		if (cpu_online(cpu) || !node_online(cpu_to_node(static_cast<int>(cpu))))
			continue;
		ret = _cpu_up(cpu, CPUHP_ONLINE);
		if (ret)
			break;
		cpuhp_online_cpu_device(cpu);
	}
	cpu_maps_update_done();
	return ret;
}

// The show and store operations behind the hot-plug control files: "smt"
// and "hotplug" under the processor root, "hotplug" in each processor's
// directory. A show fills one page; a store returns the count or an error.

// INTERIM (docs/interim.md): the device core's hot-plug lock, taken first
// by every store, until the device model provides it.
static DEFINE_MUTEX(device_hotplug_lock_interim);
static int lock_device_hotplug_sysfs(void)
{
	mutex_lock(&device_hotplug_lock_interim);
	return 0;
}
static void unlock_device_hotplug(void) { mutex_unlock(&device_hotplug_lock_interim); }

extern int smp_num_siblings;

static const char *const smt_states[] = {"on", "off", "forceoff", "notsupported"};

ssize_t show_smt_control(char *buf)
{
	return snprintf(buf, PAGE_SIZE - 2, "%s\n", smt_states[cpu_smt_control]);
}

ssize_t store_smt_control(const char *buf, size_t count)
{
	int ctrlval;
	if (sysfs_streq(buf, "on"))
		ctrlval = CPU_SMT_ENABLED;
	else if (sysfs_streq(buf, "off"))
		ctrlval = CPU_SMT_DISABLED;
	else if (sysfs_streq(buf, "forceoff"))
		ctrlval = CPU_SMT_FORCE_DISABLED;
	else
		return -EINVAL;
	if (cpu_smt_control == CPU_SMT_FORCE_DISABLED)
		return -EPERM;
	if (cpu_smt_control == CPU_SMT_NOT_SUPPORTED)
		return -ENODEV;

	int ret = lock_device_hotplug_sysfs();
	if (ret)
		return ret;
	if (ctrlval != cpu_smt_control) {
		if (ctrlval == CPU_SMT_ENABLED)
			ret = cpuhp_smt_enable();
		else
			ret = cpuhp_smt_disable(static_cast<enum cpuhp_smt_control>(ctrlval));
	}
	unlock_device_hotplug();
	return ret ? ret : static_cast<ssize_t>(count);
}

ssize_t show_smt_active(char *buf)
{
	return snprintf(buf, PAGE_SIZE - 2, "%d\n", smp_num_siblings > 1 ? 1 : 0);
}

ssize_t show_cpuhp_states(char *buf)
{
	ssize_t cur, res = 0;
	mutex_lock(&cpuhp_state_mutex);
	for (int i = CPUHP_OFFLINE; i <= CPUHP_ONLINE; i++) {
		cpuhp_step *sp = cpuhp_get_step(i);
		if (sp->name) {
			cur = sprintf(buf, "%3d: %s\n", i, sp->name);
			buf += cur;
			res += cur;
		}
	}
	mutex_unlock(&cpuhp_state_mutex);
	return res;
}

ssize_t show_cpuhp_state(unsigned int cpu, char *buf)
{
	return sprintf(buf, "%d\n", per_cpu(cpuhp_cpu_states, cpu).state);
}

ssize_t show_cpuhp_target(unsigned int cpu, char *buf)
{
	return sprintf(buf, "%d\n", per_cpu(cpuhp_cpu_states, cpu).target);
}

ssize_t write_cpuhp_target(unsigned int cpu, const char *buf, size_t count)
{
	int target;
	int ret = kstrtoint(buf, 10, &target);
	if (ret)
		return ret;
	// Only the two ends: intermediate states are not for administrators.
	if (target != CPUHP_OFFLINE && target != CPUHP_ONLINE)
		return -EINVAL;
	ret = lock_device_hotplug_sysfs();
	if (ret)
		return ret;
	{
		mutex_lock(&cpuhp_state_mutex);
		cpuhp_step *sp = cpuhp_get_step(target);
		ret = !sp->name || sp->cant_stop ? -EINVAL : 0;
		mutex_unlock(&cpuhp_state_mutex);
	}
	if (!ret) {
		if (per_cpu(cpuhp_cpu_states, cpu).state < target)
			ret = do_cpu_up(cpu, target);
		else
			ret = do_cpu_down(cpu, target);
	}
	unlock_device_hotplug();
	return ret ? ret : static_cast<ssize_t>(count);
}

ssize_t show_cpuhp_fail(unsigned int cpu, char *buf)
{
	return sprintf(buf, "%d\n", per_cpu(cpuhp_cpu_states, cpu).fail);
}

ssize_t write_cpuhp_fail(unsigned int cpu, const char *buf, size_t count)
{
	int fail;
	int ret = kstrtoint(buf, 10, &fail);
	if (ret)
		return ret;
	if (fail < CPUHP_OFFLINE || fail > CPUHP_ONLINE || cpuhp_is_atomic_state(fail))
		return -EINVAL;
	// A state without callbacks has nothing that could fail.
	mutex_lock(&cpuhp_state_mutex);
	cpuhp_step *sp = cpuhp_get_step(fail);
	if (!sp->startup.single && !sp->teardown.single)
		ret = -EINVAL;
	mutex_unlock(&cpuhp_state_mutex);
	if (ret)
		return ret;
	per_cpu(cpuhp_cpu_states, cpu).fail = fail;
	return static_cast<ssize_t>(count);
}
