// Host test support for the sleeping locks: host threads stand in for
// tasks. A task that sleeps parks its thread until a wake-up makes it
// runnable; the wake-up rules themselves are the kernel's own
// (sched_wake_host.cpp). Built like kernel code; reaches the
// host's threads through shim_host_side.cpp.
#include <korva/percpu.h>
#include <korva/sched.h>
#include <korva/sched/wake_q.h>
#include <korva/spinlock.h>

extern "C" void korva_host_wait_while_nonzero(volatile long *word);
extern "C" void korva_host_wake_all(void);
extern "C" void korva_host_start_detached(void (*fn)(void *), void *arg);

task_struct init_task = {
	.state = TASK_RUNNING,
	.flags = PF_KTHREAD,
	.on_cpu = 1,
	.prio = 120,
	.static_prio = 120,
	.normal_prio = 120,
	.pi_lock = __RAW_SPIN_LOCK_UNLOCKED(init_task.pi_lock),
	.comm = "swapper",
};
DEFINE_PER_CPU(task_struct *, current_task) = &init_task;

void host_task_block(task_struct *p)
{
	__atomic_store_n(&p->on_cpu, 0, __ATOMIC_RELEASE);
	korva_host_wait_while_nonzero(&p->state);
	__atomic_store_n(&p->on_cpu, 1, __ATOMIC_RELEASE);
}

void host_task_unblock(task_struct *) { korva_host_wake_all(); }

// Pending signals of test tasks: 0 none, SIGKILL (9) or any other number.
namespace {
struct host_signal {
	task_struct *task;
	int sig;
};
host_signal host_signals[64];
} // namespace

void host_set_signal(task_struct *p, int sig)
{
	for (host_signal &s : host_signals) {
		task_struct *t = nullptr;
		if (__atomic_compare_exchange_n(&s.task, &t, p, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE) ||
		    t == p) {
			__atomic_store_n(&s.sig, sig, __ATOMIC_RELEASE);
			if (sig)
				wake_up_state(p, TASK_INTERRUPTIBLE | TASK_WAKEKILL);
			return;
		}
	}
}

bool signal_pending_state(long state, task_struct *p)
{
	if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)))
		return false;
	for (host_signal &s : host_signals) {
		if (__atomic_load_n(&s.task, __ATOMIC_ACQUIRE) != p)
			continue;
		int sig = __atomic_load_n(&s.sig, __ATOMIC_ACQUIRE);
		return sig && ((state & TASK_INTERRUPTIBLE) || sig == 9);
	}
	return false;
}

void host_task_init(task_struct *p, const char *name, int prio)
{
	*p = task_struct{};
	p->state = TASK_RUNNING;
	p->on_cpu = 1;
	p->prio = p->normal_prio = p->static_prio = prio;
	raw_spin_lock_init(&p->pi_lock);
	p->pi_waiters = RB_ROOT_CACHED;
	for (int i = 0; i < TASK_COMM_LEN - 1 && name[i]; i++)
		p->comm[i] = name[i];
}

void host_become_task(task_struct *p) { this_cpu_write(current_task, p); }

// A thread that may never finish (a task parked for ever): started as CPU
// cpu and never joined.
struct host_detached_call {
	unsigned int cpu;
	void (*fn)(void *);
	void *arg;
};
static void host_detached_entry(void *p)
{
	host_detached_call *call = static_cast<host_detached_call *>(p);
	host_set_this_cpu(call->cpu);
	call->fn(call->arg);
}
void host_start_cpu_detached(unsigned int cpu, void (*fn)(void *), void *arg)
{
	static host_detached_call calls[16];
	static int next;
	host_detached_call *call = &calls[next++ % 16];
	*call = {cpu, fn, arg};
	korva_host_start_detached(host_detached_entry, call);
}

// Kernel threads on the host: the record only. Nothing runs a thread's
// body; tests that need its work done call the body's steps themselves.
#include <korva/kernel.h>
#include <korva/kthread.h>
#include <korva/sched_attr.h>
#include <korva/slab.h>
#include <korva/smpboot.h>
#include <korva/sprintf.h>

task_struct *__kthread_create_on_node(int (*)(void *), void *, int, const char *namefmt, va_list args)
{
	auto *t = static_cast<task_struct *>(kzalloc(sizeof(task_struct), GFP_KERNEL));
	if (!t)
		return ERR_PTR<task_struct>(-12);
	host_task_init(t, "", 120);
	t->on_cpu = 0;
	t->state = TASK_UNINTERRUPTIBLE;
	t->flags = PF_KTHREAD;
	vsnprintf(t->comm, sizeof(t->comm), namefmt, args);
	return t;
}

task_struct *kthread_create_on_node(int (*threadfn)(void *), void *data, int node, const char namefmt[], ...)
{
	va_list args;
	va_start(args, namefmt);
	task_struct *t = __kthread_create_on_node(threadfn, data, node, namefmt, args);
	va_end(args);
	return t;
}

task_struct *kthread_create_on_cpu(int (*threadfn)(void *), void *data, unsigned int cpu, const char *namefmt)
{
	return kthread_create_on_node(threadfn, data, -1, namefmt, cpu);
}

int kthread_stop(task_struct *k)
{
	kfree(k);
	return 0;
}
bool kthread_should_stop(void) { return false; }
bool kthread_should_park(void) { return false; }
void kthread_parkme(void) {}

int sched_setscheduler_nocheck(task_struct *p, int policy, const sched_param *param)
{
	p->policy = static_cast<unsigned int>(policy);
	p->rt_priority = static_cast<unsigned int>(param->sched_priority);
	return 0;
}

void yield(void) {}

int smpboot_register_percpu_thread(smp_hotplug_thread *ht)
{
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		task_struct *t = kthread_create_on_cpu(nullptr, nullptr, cpu, ht->thread_comm);
		if (IS_ERR(t))
			return static_cast<int>(PTR_ERR(t));
		per_cpu(*ht->store, cpu) = t;
		if (ht->create)
			ht->create(cpu);
	}
	return 0;
}
