// The stopper threads: one "migration/%u" per processor runs queued works
// one at a time, above every other task. stop_machine steps all online
// processors through a shared state machine so a function runs while every
// one of them spins with interrupts disabled.
#include <asm/processor.h>
#include <korva/bug.h>
#include <korva/cpu.h>
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/irqflags.h>
#include <korva/kthread.h>
#include <korva/mutex.h>
#include <korva/nmi.h>
#include <korva/preempt.h>
#include <korva/sched.h>
#include <korva/sched_attr.h>
#include <korva/sched/wake_q.h>
#include <korva/smp.h>
#include <korva/smpboot.h>
#include <korva/spinlock.h>
#include <korva/stop_machine.h>

struct cpu_stop_done {
	atomic_t nr_todo;
	int ret;
	struct completion completion;
};

namespace {
struct cpu_stopper {
	task_struct *thread;
	raw_spinlock_t lock;
	bool enabled;
	list_head works;
	cpu_stop_work stop_work;
};

enum multi_stop_state : int {
	MULTI_STOP_NONE,
	MULTI_STOP_PREPARE,
	MULTI_STOP_DISABLE_IRQ,
	MULTI_STOP_RUN,
	MULTI_STOP_EXIT,
};

struct multi_stop_data {
	cpu_stop_fn_t fn;
	void *data;
	unsigned int num_threads;
	const cpumask *active_cpus;
	multi_stop_state state;
	atomic_t thread_ack;
};
} // namespace

static DEFINE_PER_CPU(cpu_stopper, cpu_stoppers);
static DEFINE_PER_CPU(task_struct *, cpu_stopper_task);
static DEFINE_MUTEX(stop_cpus_mutex);
static bool stop_cpus_in_progress;
static bool stop_machine_initialized;

static void cpu_stop_init_done(cpu_stop_done *done, unsigned int nr_todo)
{
	done->ret = 0;
	atomic_set(&done->nr_todo, static_cast<int>(nr_todo));
	init_completion(&done->completion);
}

static void cpu_stop_signal_done(cpu_stop_done *done)
{
	if (atomic_dec_and_test(&done->nr_todo))
		complete(&done->completion);
}

static void __cpu_stop_queue_work(cpu_stopper *stopper, cpu_stop_work *work, wake_q_head *wakeq)
{
	list_add_tail(&work->list, &stopper->works);
	wake_q_add(wakeq, stopper->thread);
}

static bool cpu_stop_queue_work(unsigned int cpu, cpu_stop_work *work)
{
	cpu_stopper *stopper = &per_cpu(cpu_stoppers, cpu);
	DEFINE_WAKE_Q(wakeq);
	preempt_disable();
	unsigned long flags;
	raw_spin_lock_irqsave(&stopper->lock, flags);
	bool enabled = stopper->enabled;
	if (enabled) {
		__cpu_stop_queue_work(stopper, work, &wakeq);
	} else {
		work->disabled = true;
		if (work->done)
			cpu_stop_signal_done(work->done);
	}
	raw_spin_unlock_irqrestore(&stopper->lock, flags);
	wake_up_q(&wakeq);
	preempt_enable();
	return enabled;
}

static void set_state(multi_stop_data *msdata, multi_stop_state newstate)
{
	atomic_set(&msdata->thread_ack, static_cast<int>(msdata->num_threads));
	smp_wmb();
	WRITE_ONCE(msdata->state, newstate);
}

static void ack_state(multi_stop_data *msdata)
{
	if (atomic_dec_and_test(&msdata->thread_ack))
		set_state(msdata, static_cast<multi_stop_state>(msdata->state + 1));
}

static int multi_cpu_stop(void *data)
{
	auto *msdata = static_cast<multi_stop_data *>(data);
	multi_stop_state curstate = MULTI_STOP_NONE;
	int err = 0;
	unsigned long flags;
	local_save_flags(flags);
	unsigned int cpu = static_cast<unsigned int>(smp_processor_id());
	bool is_active = msdata->active_cpus ? cpumask_test_cpu(cpu, msdata->active_cpus)
					     : cpu == cpumask_first(cpu_online_mask);
	do {
		cpu_relax();
		multi_stop_state newstate = READ_ONCE(msdata->state);
		if (newstate != curstate) {
			curstate = newstate;
			switch (curstate) {
			case MULTI_STOP_DISABLE_IRQ:
				local_irq_disable();
				break;
			case MULTI_STOP_RUN:
				if (is_active)
					err = msdata->fn(msdata->data);
				break;
			default:
				break;
			}
			ack_state(msdata);
		} else if (curstate > MULTI_STOP_PREPARE) {
			// Everyone spins here, interrupts off, for as long as the
			// slowest participant: not a lock-up.
			touch_nmi_watchdog();
		}
	} while (curstate != MULTI_STOP_EXIT);
	local_irq_restore(flags);
	return err;
}

int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void *arg)
{
	cpu_stop_done done;
	cpu_stop_work work = {.fn = fn, .arg = arg, .done = &done};
	INIT_LIST_HEAD(&work.list);
	cpu_stop_init_done(&done, 1);
	if (!cpu_stop_queue_work(cpu, &work))
		return -ENOENT;
	wait_for_completion(&done.completion);
	return done.ret;
}

bool stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void *arg, cpu_stop_work *work_buf)
{
	*work_buf = cpu_stop_work{};
	INIT_LIST_HEAD(&work_buf->list);
	work_buf->fn = fn;
	work_buf->arg = arg;
	return cpu_stop_queue_work(cpu, work_buf);
}

static int cpu_stop_queue_two_works(unsigned int cpu1, cpu_stop_work *work1, unsigned int cpu2,
				    cpu_stop_work *work2)
{
	cpu_stopper *stopper1 = &per_cpu(cpu_stoppers, cpu1);
	cpu_stopper *stopper2 = &per_cpu(cpu_stoppers, cpu2);
	DEFINE_WAKE_Q(wakeq);
	int err;
retry:
	preempt_disable();
	raw_spin_lock_irq(&stopper1->lock);
	raw_spin_lock(&stopper2->lock);
	if (!stopper1->enabled || !stopper2->enabled) {
		err = -ENOENT;
		goto unlock;
	}
	if (unlikely(READ_ONCE(stop_cpus_in_progress))) {
		raw_spin_unlock(&stopper2->lock);
		raw_spin_unlock_irq(&stopper1->lock);
		preempt_enable();
		while (READ_ONCE(stop_cpus_in_progress))
			cpu_relax();
		goto retry;
	}
	err = 0;
	__cpu_stop_queue_work(stopper1, work1, &wakeq);
	__cpu_stop_queue_work(stopper2, work2, &wakeq);
unlock:
	raw_spin_unlock(&stopper2->lock);
	raw_spin_unlock_irq(&stopper1->lock);
	wake_up_q(&wakeq);
	preempt_enable();
	return err;
}

int stop_two_cpus(unsigned int cpu1, unsigned int cpu2, cpu_stop_fn_t fn, void *arg)
{
	cpu_stop_done done;
	multi_stop_data msdata = {
		.fn = fn, .data = arg, .num_threads = 2, .active_cpus = cpumask_of(cpu1), .state = MULTI_STOP_NONE};
	cpu_stop_work work1 = {.fn = multi_cpu_stop, .arg = &msdata, .done = &done};
	cpu_stop_work work2 = work1;
	INIT_LIST_HEAD(&work1.list);
	INIT_LIST_HEAD(&work2.list);
	cpu_stop_init_done(&done, 2);
	set_state(&msdata, MULTI_STOP_PREPARE);
	if (cpu1 > cpu2) {
		unsigned int t = cpu1;
		cpu1 = cpu2;
		cpu2 = t;
	}
	if (cpu_stop_queue_two_works(cpu1, &work1, cpu2, &work2))
		return -ENOENT;
	wait_for_completion(&done.completion);
	return done.ret;
}

static bool queue_stop_cpus_work(const cpumask *mask, cpu_stop_fn_t fn, void *arg, cpu_stop_done *done)
{
	bool queued = false;
	preempt_disable();
	WRITE_ONCE(stop_cpus_in_progress, true);
	unsigned int cpu;
	for_each_cpu(cpu, mask) {
		cpu_stop_work *work = &per_cpu(cpu_stoppers, cpu).stop_work;
		work->fn = fn;
		work->arg = arg;
		work->done = done;
		work->disabled = false;
		if (cpu_stop_queue_work(cpu, work))
			queued = true;
	}
	WRITE_ONCE(stop_cpus_in_progress, false);
	preempt_enable();
	return queued;
}

static int __stop_cpus(const cpumask *mask, cpu_stop_fn_t fn, void *arg)
{
	cpu_stop_done done;
	cpu_stop_init_done(&done, cpumask_weight(mask));
	if (!queue_stop_cpus_work(mask, fn, arg, &done))
		return -ENOENT;
	wait_for_completion(&done.completion);
	return done.ret;
}

int stop_cpus(const cpumask *mask, cpu_stop_fn_t fn, void *arg)
{
	mutex_lock(&stop_cpus_mutex);
	int ret = __stop_cpus(mask, fn, arg);
	mutex_unlock(&stop_cpus_mutex);
	return ret;
}

int try_stop_cpus(const cpumask *mask, cpu_stop_fn_t fn, void *arg)
{
	if (!_mutex_trylock(&stop_cpus_mutex))
		return -EAGAIN;
	int ret = __stop_cpus(mask, fn, arg);
	mutex_unlock(&stop_cpus_mutex);
	return ret;
}

static int cpu_stop_should_run(unsigned int cpu)
{
	cpu_stopper *stopper = &per_cpu(cpu_stoppers, cpu);
	unsigned long flags;
	raw_spin_lock_irqsave(&stopper->lock, flags);
	int run = !list_empty(&stopper->works);
	raw_spin_unlock_irqrestore(&stopper->lock, flags);
	return run;
}

static void cpu_stopper_thread(unsigned int cpu)
{
	cpu_stopper *stopper = &per_cpu(cpu_stoppers, cpu);
	for (;;) {
		cpu_stop_work *work = nullptr;
		raw_spin_lock_irq(&stopper->lock);
		if (!list_empty(&stopper->works)) {
			work = list_first_entry(&stopper->works, &cpu_stop_work::list);
			list_del_init(&work->list);
		}
		raw_spin_unlock_irq(&stopper->lock);
		if (!work)
			return;
		cpu_stop_fn_t fn = work->fn;
		void *arg = work->arg;
		cpu_stop_done *done = work->done;
		__preempt_count_add(1);
		int ret = fn(arg);
		if (done) {
			if (ret)
				done->ret = ret;
			cpu_stop_signal_done(done);
		}
		__preempt_count_sub(1);
		// A leaked level would have this thread sleep atomic at its next
		// wait: report it once and go on from a clean count.
		if (WARN_ONCE(preempt_count(), "cpu_stop: %pf(%p) leaked preempt count\n", fn, arg))
			preempt_count_set(0);
	}
}

// The scheduler gives the stopper its class.
void sched_set_stop_task(int cpu, task_struct *stop);

static void cpu_stop_create(unsigned int cpu)
{
	per_cpu(cpu_stoppers, cpu).thread = per_cpu(cpu_stopper_task, cpu);
	sched_set_stop_task(static_cast<int>(cpu), per_cpu(cpu_stopper_task, cpu));
}

static void cpu_stop_park(unsigned int cpu)
{
	WARN_ON(!list_empty(&per_cpu(cpu_stoppers, cpu).works));
}

void stop_machine_park(int cpu)
{
	cpu_stopper *stopper = &per_cpu(cpu_stoppers, static_cast<unsigned int>(cpu));
	stopper->enabled = false;
	kthread_park(stopper->thread);
}

void stop_machine_unpark(int cpu)
{
	cpu_stopper *stopper = &per_cpu(cpu_stoppers, static_cast<unsigned int>(cpu));
	stopper->enabled = true;
	kthread_unpark(stopper->thread);
}

static smp_hotplug_thread cpu_stop_threads = {
	.store = &cpu_stopper_task,
	.thread_should_run = cpu_stop_should_run,
	.thread_fn = cpu_stopper_thread,
	.create = cpu_stop_create,
	.park = cpu_stop_park,
	.selfparking = true,
	.thread_comm = "migration/%u",
};

static int __init cpu_stop_init(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		cpu_stopper *stopper = &per_cpu(cpu_stoppers, cpu);
		raw_spin_lock_init(&stopper->lock);
		INIT_LIST_HEAD(&stopper->works);
		INIT_LIST_HEAD(&stopper->stop_work.list);
	}
	BUG_ON(smpboot_register_percpu_thread(&cpu_stop_threads));
	stop_machine_unpark(smp_processor_id());
	stop_machine_initialized = true;
	return 0;
}
early_initcall(cpu_stop_init);

int stop_machine_cpuslocked(cpu_stop_fn_t fn, void *data, const cpumask *cpus)
{
	multi_stop_data msdata = {
		.fn = fn, .data = data, .num_threads = num_online_cpus(), .active_cpus = cpus, .state = MULTI_STOP_NONE};
	if (!stop_machine_initialized) {
		// Early start-up: only this processor runs.
		WARN_ON_ONCE(msdata.num_threads != 1);
		unsigned long flags;
		local_irq_save(flags);
		int ret = fn(data);
		local_irq_restore(flags);
		return ret;
	}
	set_state(&msdata, MULTI_STOP_PREPARE);
	return stop_cpus(cpu_online_mask, multi_cpu_stop, &msdata);
}

int stop_machine(cpu_stop_fn_t fn, void *data, const cpumask *cpus)
{
	cpus_read_lock();
	int ret = stop_machine_cpuslocked(fn, data, cpus);
	cpus_read_unlock();
	return ret;
}

int stop_machine_from_inactive_cpu(cpu_stop_fn_t fn, void *data, const cpumask *cpus)
{
	multi_stop_data msdata = {
		.fn = fn, .data = data, .num_threads = 0, .active_cpus = cpus, .state = MULTI_STOP_NONE};
	BUG_ON(cpu_active(static_cast<unsigned int>(raw_smp_processor_id())));
	msdata.num_threads = cpumask_weight(cpu_active_mask) + 1;
	while (!_mutex_trylock(&stop_cpus_mutex))
		cpu_relax();
	set_state(&msdata, MULTI_STOP_PREPARE);
	cpu_stop_done done;
	cpu_stop_init_done(&done, cpumask_weight(cpu_active_mask));
	queue_stop_cpus_work(cpu_active_mask, multi_cpu_stop, &msdata, &done);
	int ret = multi_cpu_stop(&msdata);
	while (!completion_done(&done.completion))
		cpu_relax();
	mutex_unlock(&stop_cpus_mutex);
	return ret ?: done.ret;
}
