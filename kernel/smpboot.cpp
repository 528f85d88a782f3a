// Per-CPU threads that follow their processor through hot-plug, the idle
// tasks of the secondary processors, and the death hand-shake between a
// dying processor and the one that takes it down.
#include <asm/delay.h>
#include <korva/bug.h>
#include <korva/cpu.h>
#include <korva/jiffies.h>
#include <asm/processor.h>
#include <korva/errno.h>
#include <korva/kthread.h>
#include <korva/mutex.h>
#include <korva/printk.h>
#include <korva/sched.h>
#include <korva/slab.h>
#include <korva/smp.h>
#include <korva/smpboot.h>

void init_idle(task_struct *idle, int cpu);
task_struct *fork_idle(int cpu);

static DEFINE_PER_CPU(task_struct *, idle_threads);

task_struct *idle_thread_get(unsigned int cpu)
{
	task_struct *tsk = per_cpu(idle_threads, cpu);
	if (!tsk)
		return ERR_PTR<task_struct>(-ENOMEM);
	init_idle(tsk, static_cast<int>(cpu));
	return tsk;
}

void __init idle_thread_set_boot_cpu(void) { this_cpu_write(idle_threads, current); }

void __init idle_threads_init(void)
{
	unsigned int boot_cpu = static_cast<unsigned int>(smp_processor_id());
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		if (cpu == boot_cpu || per_cpu(idle_threads, cpu))
			continue;
		task_struct *tsk = fork_idle(static_cast<int>(cpu));
		if (IS_ERR_OR_NULL(tsk))
			pr_err("SMP: fork_idle() failed for CPU %u\n", cpu);
		else
			per_cpu(idle_threads, cpu) = tsk;
	}
}

static LIST_HEAD(hotplug_threads);
static DEFINE_MUTEX(smpboot_threads_lock);

namespace {
enum : unsigned int { HP_THREAD_NONE = 0, HP_THREAD_ACTIVE, HP_THREAD_PARKED };
struct smpboot_thread_data {
	unsigned int cpu;
	unsigned int status;
	smp_hotplug_thread *ht;
};
} // namespace

static int smpboot_thread_fn(void *data)
{
	auto *td = static_cast<smpboot_thread_data *>(data);
	smp_hotplug_thread *ht = td->ht;
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		preempt_disable();
		if (kthread_should_stop()) {
			__set_current_state(TASK_RUNNING);
			preempt_enable();
			if (ht->cleanup && td->status != HP_THREAD_NONE)
				ht->cleanup(td->cpu, cpu_online(td->cpu));
			kfree(td);
			return 0;
		}
		if (kthread_should_park()) {
			__set_current_state(TASK_RUNNING);
			preempt_enable();
			if (ht->park && td->status == HP_THREAD_ACTIVE) {
				BUG_ON(td->cpu != static_cast<unsigned int>(smp_processor_id()));
				ht->park(td->cpu);
				td->status = HP_THREAD_PARKED;
			}
			kthread_parkme();
			continue;
		}
		BUG_ON(td->cpu != static_cast<unsigned int>(smp_processor_id()));
		switch (td->status) {
		case HP_THREAD_NONE:
			__set_current_state(TASK_RUNNING);
			preempt_enable();
			if (ht->setup)
				ht->setup(td->cpu);
			td->status = HP_THREAD_ACTIVE;
			continue;
		case HP_THREAD_PARKED:
			__set_current_state(TASK_RUNNING);
			preempt_enable();
			if (ht->unpark)
				ht->unpark(td->cpu);
			td->status = HP_THREAD_ACTIVE;
			continue;
		}
		// The state is already interruptible: a wake-up after this test
		// makes the task running again before it sleeps.
		if (!ht->thread_should_run(td->cpu)) {
			preempt_enable_no_resched();
			schedule();
		} else {
			__set_current_state(TASK_RUNNING);
			preempt_enable();
			ht->thread_fn(td->cpu);
		}
	}
}

static int __smpboot_create_thread(smp_hotplug_thread *ht, unsigned int cpu)
{
	if (per_cpu(*ht->store, cpu))
		return 0;
	auto *td = static_cast<smpboot_thread_data *>(kzalloc(sizeof(smpboot_thread_data), GFP_KERNEL));
	if (!td)
		return -ENOMEM;
	td->cpu = cpu;
	td->ht = ht;
	task_struct *tsk = kthread_create_on_cpu(smpboot_thread_fn, td, cpu, ht->thread_comm);
	if (IS_ERR(tsk)) {
		kfree(td);
		return static_cast<int>(PTR_ERR(tsk));
	}
	kthread_set_per_cpu(tsk, static_cast<int>(cpu));
	// Parked, it starts on its processor only once that one runs.
	kthread_park(tsk);
	get_task_struct(tsk);
	per_cpu(*ht->store, cpu) = tsk;
	if (ht->create) {
		if (!wait_task_inactive(tsk, TASK_PARKED))
			WARN_ON(1);
		else
			ht->create(cpu);
	}
	return 0;
}

int smpboot_create_threads(unsigned int cpu)
{
	int ret = 0;
	mutex_lock(&smpboot_threads_lock);
	for (smp_hotplug_thread *cur : list_entries(&hotplug_threads, &smp_hotplug_thread::list)) {
		ret = __smpboot_create_thread(cur, cpu);
		if (ret)
			break;
	}
	mutex_unlock(&smpboot_threads_lock);
	return ret;
}

static void smpboot_unpark_thread(smp_hotplug_thread *ht, unsigned int cpu)
{
	task_struct *tsk = per_cpu(*ht->store, cpu);
	if (!ht->selfparking)
		kthread_unpark(tsk);
}

int smpboot_unpark_threads(unsigned int cpu)
{
	mutex_lock(&smpboot_threads_lock);
	for (smp_hotplug_thread *cur : list_entries(&hotplug_threads, &smp_hotplug_thread::list))
		smpboot_unpark_thread(cur, cpu);
	mutex_unlock(&smpboot_threads_lock);
	return 0;
}

static void smpboot_park_thread(smp_hotplug_thread *ht, unsigned int cpu)
{
	task_struct *tsk = per_cpu(*ht->store, cpu);
	if (tsk && !ht->selfparking)
		kthread_park(tsk);
}

int smpboot_park_threads(unsigned int cpu)
{
	mutex_lock(&smpboot_threads_lock);
	for (list_head *pos = hotplug_threads.prev; pos != &hotplug_threads; pos = pos->prev)
		smpboot_park_thread(container_of(pos, smp_hotplug_thread, list), cpu);
	mutex_unlock(&smpboot_threads_lock);
	return 0;
}

static void smpboot_destroy_threads(smp_hotplug_thread *ht)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		task_struct *tsk = per_cpu(*ht->store, cpu);
		if (tsk) {
			kthread_stop(tsk);
			put_task_struct(tsk);
			per_cpu(*ht->store, cpu) = nullptr;
		}
	}
}

int smpboot_register_percpu_thread(smp_hotplug_thread *plug_thread)
{
	int ret = 0;
	cpus_read_lock();
	mutex_lock(&smpboot_threads_lock);
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		ret = __smpboot_create_thread(plug_thread, cpu);
		if (ret) {
			smpboot_destroy_threads(plug_thread);
			goto out;
		}
		smpboot_unpark_thread(plug_thread, cpu);
	}
	list_add(&plug_thread->list, &hotplug_threads);
out:
	mutex_unlock(&smpboot_threads_lock);
	cpus_read_unlock();
	return ret;
}

void smpboot_unregister_percpu_thread(smp_hotplug_thread *plug_thread)
{
	cpus_read_lock();
	mutex_lock(&smpboot_threads_lock);
	list_del(&plug_thread->list);
	smpboot_destroy_threads(plug_thread);
	mutex_unlock(&smpboot_threads_lock);
	cpus_read_unlock();
}

// The death hand-shake. Both sides change the word only by exchange and
// compare-and-exchange, and re-decide when the other side changed it.
static DEFINE_PER_CPU(atomic_t, cpu_hotplug_state) = ATOMIC_INIT(CPU_STATE_POST_DEAD);

int cpu_report_state(int cpu) { return atomic_read(&per_cpu(cpu_hotplug_state, static_cast<unsigned int>(cpu))); }

int cpu_check_up_prepare(int cpu)
{
	atomic_t *st = &per_cpu(cpu_hotplug_state, static_cast<unsigned int>(cpu));
	switch (atomic_read(st)) {
	case CPU_STATE_POST_DEAD:
		atomic_set(st, CPU_STATE_UP_PREPARE);
		return 0;
	case CPU_STATE_DEAD_LATE:
		return -EBUSY;
	case CPU_STATE_BROKEN:
		return -EAGAIN;
	default:
		return -EIO;
	}
}

void cpu_set_state_online(int cpu)
{
	atomic_xchg(&per_cpu(cpu_hotplug_state, static_cast<unsigned int>(cpu)), CPU_STATE_ONLINE);
}

bool cpu_wait_death(unsigned int cpu, int seconds)
{
	long jf_left = static_cast<long>(seconds) * static_cast<long>(HZ);
	long sleep_jf = 1;
	atomic_t *st = &per_cpu(cpu_hotplug_state, cpu);
	if (atomic_read(st) != CPU_STATE_DEAD) {
		udelay(5);
		while (atomic_read(st) != CPU_STATE_DEAD) {
			schedule_timeout_uninterruptible(sleep_jf);
			jf_left -= sleep_jf;
			if (jf_left <= 0)
				break;
			sleep_jf = cpu_wait_death_next_sleep(sleep_jf);
		}
	}
	int oldstate = atomic_read(st);
	if (oldstate == CPU_STATE_DEAD) {
		smp_mb();
		atomic_set(st, CPU_STATE_POST_DEAD);
		return true;
	}
	for (;;) {
		if (atomic_cmpxchg(st, oldstate, CPU_STATE_BROKEN) == oldstate)
			return false;
		oldstate = atomic_read(st);
		if (oldstate == CPU_STATE_DEAD) {
			smp_mb();
			atomic_set(st, CPU_STATE_POST_DEAD);
			return true;
		}
	}
}

bool cpu_report_death(void)
{
	atomic_t *st = this_cpu_ptr(&cpu_hotplug_state);
	int oldstate, newstate;
	do {
		oldstate = atomic_read(st);
		newstate = oldstate != CPU_STATE_BROKEN ? CPU_STATE_DEAD : CPU_STATE_DEAD_LATE;
	} while (atomic_cmpxchg(st, oldstate, newstate) != oldstate);
	return newstate == CPU_STATE_DEAD;
}
