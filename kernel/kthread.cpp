// Kernel threads. A creator queues a request and waits; kthreadd forks a
// thread that runs kthread(), which reports back and sleeps until the
// creator wakes it, so every thread starts from kthreadd's clean context
// whoever asked for it. Also kthread workers.
#include <korva/bitops.h>
#include <korva/bug.h>
#include <korva/errno.h>
#include <korva/kthread.h>
#include <korva/sched/signal.h>
#include <korva/nodemask.h>
#include <korva/printk.h>
#include <korva/sched_attr.h>
#include <korva/slab.h>
#include <korva/spinlock.h>
#include <korva/sprintf.h>
#include <korva/string.h>


namespace {

enum KTHREAD_BITS : unsigned long {
	KTHREAD_IS_PER_CPU = 0,
	KTHREAD_SHOULD_STOP = 1,
	KTHREAD_SHOULD_PARK = 2,
};

struct kthread_create_info {
	int (*threadfn)(void *data);
	void *data;
	int node;
	task_struct *result;
	completion *done;
	list_head list;
};

DEFINE_SPINLOCK(kthread_create_lock);
LIST_HEAD(kthread_create_list);

} // namespace

struct kthread {
	unsigned long flags;
	unsigned int cpu;
	void *data;
	completion parked;
	completion exited;
	void *blkcg_css;
};

task_struct *kthreadd_task;

static kthread *to_kthread(task_struct *k)
{
	WARN_ON(!(k->flags & PF_KTHREAD));
	return static_cast<kthread *>(k->set_child_tid);
}

void free_kthread_struct(task_struct *k)
{
	auto *kt = static_cast<kthread *>(k->set_child_tid);
	if (!kt)
		return;
	WARN_ON_ONCE(kt->blkcg_css);
	k->set_child_tid = nullptr;
	kfree(kt);
}

bool kthread_should_stop(void) { return test_bit(KTHREAD_SHOULD_STOP, &to_kthread(current)->flags); }
bool kthread_should_park(void) { return test_bit(KTHREAD_SHOULD_PARK, &to_kthread(current)->flags); }

// INTERIM (docs/interim.md): there is no freezer, so no thread is ever
// frozen.
bool kthread_freezable_should_stop(bool *was_frozen)
{
	if (was_frozen)
		*was_frozen = false;
	return kthread_should_stop();
}

void *kthread_data(task_struct *k) { return to_kthread(k)->data; }

void *kthread_probe_data(task_struct *k)
{
	// Diagnostics may ask about any task: only a kernel thread's block is
	// read, and only when it has one.
	if (!(READ_ONCE(k->flags) & PF_KTHREAD))
		return nullptr;
	auto *kt = static_cast<kthread *>(READ_ONCE(k->set_child_tid));
	return kt ? READ_ONCE(kt->data) : nullptr;
}

int tsk_fork_get_node(task_struct *tsk)
{
	return tsk == kthreadd_task ? tsk->pref_node_fork : -1;
}

static void __kthread_parkme(kthread *self)
{
	for (;;) {
		// Set under pi_lock so a concurrent wake-up cannot overwrite the
		// parked state between the test below and the sleep.
		unsigned long flags;
		raw_spin_lock_irqsave(&current->pi_lock, flags);
		__atomic_store_n(&current->state, TASK_PARKED, __ATOMIC_SEQ_CST);
		raw_spin_unlock_irqrestore(&current->pi_lock, flags);
		if (!test_bit(KTHREAD_SHOULD_PARK, &self->flags))
			break;
		preempt_disable();
		complete(&self->parked);
		schedule_preempt_disabled();
		preempt_enable();
	}
	__set_current_state(TASK_RUNNING);
}

void kthread_parkme(void) { __kthread_parkme(to_kthread(current)); }

// The forked thread's entry.
static int kthread_entry(void *_create)
{
	auto *create = static_cast<kthread_create_info *>(_create);
	int (*threadfn)(void *) = create->threadfn;
	void *data = create->data;

	auto *self = static_cast<kthread *>(kzalloc(sizeof(kthread), GFP_KERNEL));
	current->set_child_tid = self;

	completion *done = xchg(&create->done, static_cast<completion *>(nullptr));
	if (!done) {
		// The creator gave up: the request is ours to free.
		kfree(create);
		do_exit(-EINTR);
	}
	if (!self) {
		create->result = ERR_PTR<task_struct>(-ENOMEM);
		complete(done);
		do_exit(-ENOMEM);
	}
	self->data = data;
	init_completion(&self->exited);
	init_completion(&self->parked);
	current->vfork_done = &self->exited;

	__set_current_state(TASK_UNINTERRUPTIBLE);
	create->result = current;
	// Preemption stays off until the sleep, so the creator never finds the
	// new thread still running when it binds it.
	preempt_disable();
	complete(done);
	schedule_preempt_disabled();
	preempt_enable();

	int ret = -EINTR;
	if (!test_bit(KTHREAD_SHOULD_STOP, &self->flags)) {
		__kthread_parkme(self);
		ret = threadfn(data);
	}
	do_exit(ret);
}

static void create_kthread(kthread_create_info *create)
{
	current->pref_node_fork = static_cast<short>(create->node);
	int pid = kernel_thread(kthread_entry, create, CLONE_FS | CLONE_FILES | 0x11 /* SIGCHLD */);
	if (pid < 0) {
		completion *done = xchg(&create->done, static_cast<completion *>(nullptr));
		if (!done) {
			kfree(create);
			return;
		}
		create->result = ERR_PTR<task_struct>(pid);
		complete(done);
	}
}

task_struct *__kthread_create_on_node(int (*threadfn)(void *), void *data, int node, const char namefmt[],
				      va_list args)
{
	DECLARE_COMPLETION(done);
	auto *create = static_cast<kthread_create_info *>(kmalloc(sizeof(kthread_create_info), GFP_KERNEL));
	if (!create)
		return ERR_PTR<task_struct>(-ENOMEM);
	create->threadfn = threadfn;
	create->data = data;
	create->node = node;
	create->result = nullptr;
	create->done = &done;

	spin_lock(&kthread_create_lock);
	list_add_tail(&create->list, &kthread_create_list);
	spin_unlock(&kthread_create_lock);
	wake_up_process(kthreadd_task);

	if (unlikely(wait_for_completion_killable(&done))) {
		// Killed: whoever takes done next owns the request. If it was
		// still there, kthreadd or the new thread frees it.
		if (xchg(&create->done, static_cast<completion *>(nullptr)))
			return ERR_PTR<task_struct>(-EINTR);
		wait_for_completion(&done);
	}
	task_struct *task = create->result;
	if (!IS_ERR(task)) {
		char name[TASK_COMM_LEN];
		vsnprintf(name, sizeof(name), namefmt, args);
		memcpy(task->comm, name, sizeof(name));
		// kthreadd's priority or mask may have been changed: the new thread
		// must not inherit them.
		static const sched_param param = {.sched_priority = 0};
		sched_setscheduler_nocheck(task, SCHED_NORMAL, &param);
		set_cpus_allowed_ptr(task, cpu_possible_mask);
	}
	kfree(create);
	return task;
}

task_struct *kthread_create_on_node(int (*threadfn)(void *), void *data, int node, const char namefmt[], ...)
{
	va_list args;
	va_start(args, namefmt);
	task_struct *task = __kthread_create_on_node(threadfn, data, node, namefmt, args);
	va_end(args);
	return task;
}

static void __kthread_bind_mask(task_struct *p, const cpumask *mask, long state)
{
	if (!wait_task_inactive(p, state)) {
		WARN_ON(1);
		return;
	}
	unsigned long flags;
	raw_spin_lock_irqsave(&p->pi_lock, flags);
	do_set_cpus_allowed(p, mask);
	p->flags |= PF_NO_SETAFFINITY;
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
}

void kthread_bind_mask(task_struct *p, const cpumask *mask) { __kthread_bind_mask(p, mask, TASK_UNINTERRUPTIBLE); }
void kthread_bind(task_struct *p, unsigned int cpu) { __kthread_bind_mask(p, cpumask_of(cpu), TASK_UNINTERRUPTIBLE); }

task_struct *kthread_create_on_cpu(int (*threadfn)(void *), void *data, unsigned int cpu, const char *namefmt)
{
	task_struct *p = kthread_create_on_node(threadfn, data, cpu_to_node(static_cast<int>(cpu)), namefmt, cpu);
	if (IS_ERR(p))
		return p;
	kthread_bind(p, cpu);
	to_kthread(p)->cpu = cpu;
	return p;
}

void kthread_set_per_cpu(task_struct *k, int cpu)
{
	kthread *kt = to_kthread(k);
	if (!kt)
		return;
	WARN_ON_ONCE(!(k->flags & PF_NO_SETAFFINITY));
	if (cpu < 0) {
		clear_bit(KTHREAD_IS_PER_CPU, &kt->flags);
		return;
	}
	kt->cpu = static_cast<unsigned int>(cpu);
	set_bit(KTHREAD_IS_PER_CPU, &kt->flags);
}

bool kthread_is_per_cpu(task_struct *k)
{
	kthread *kt = to_kthread(k);
	return kt && test_bit(KTHREAD_IS_PER_CPU, &kt->flags);
}

void kthread_unpark(task_struct *k)
{
	kthread *kt = to_kthread(k);
	// The binding may have been lost while the processor was offline.
	if (test_bit(KTHREAD_IS_PER_CPU, &kt->flags))
		__kthread_bind_mask(k, cpumask_of(kt->cpu), TASK_PARKED);
	clear_bit(KTHREAD_SHOULD_PARK, &kt->flags);
	wake_up_state(k, TASK_PARKED);
}

int kthread_park(task_struct *k)
{
	kthread *kt = to_kthread(k);
	if (WARN_ON(k->flags & PF_EXITING))
		return -ENOSYS;
	if (WARN_ON_ONCE(test_bit(KTHREAD_SHOULD_PARK, &kt->flags)))
		return -EBUSY;
	set_bit(KTHREAD_SHOULD_PARK, &kt->flags);
	if (k != current) {
		wake_up_process(k);
		wait_for_completion(&kt->parked);
		WARN_ON_ONCE(!wait_task_inactive(k, TASK_PARKED));
	}
	return 0;
}

int kthread_stop(task_struct *k)
{
	get_task_struct(k);
	kthread *kt = to_kthread(k);
	set_bit(KTHREAD_SHOULD_STOP, &kt->flags);
	kthread_unpark(k);
	wake_up_process(k);
	wait_for_completion(&kt->exited);
	int ret = k->exit_code;
	put_task_struct(k);
	return ret;
}

int kthreadd(void *)
{
	task_struct *tsk = current;
	strcpy(tsk->comm, "kthreadd");
	// Its children are reaped as soon as they exit.
	ignore_signals(tsk);
	// INTERIM (docs/interim.md): no memory nodes or control groups exist,
	// so there is nothing of them to reset.
	set_cpus_allowed_ptr(tsk, cpu_possible_mask);
	current->flags |= PF_NOFREEZE;

	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (list_empty(&kthread_create_list))
			schedule();
		__set_current_state(TASK_RUNNING);

		spin_lock(&kthread_create_lock);
		while (!list_empty(&kthread_create_list)) {
			kthread_create_info *create = list_first_entry(&kthread_create_list, &kthread_create_info::list);
			list_del_init(&create->list);
			spin_unlock(&kthread_create_lock);
			create_kthread(create);
			spin_lock(&kthread_create_lock);
		}
		spin_unlock(&kthread_create_lock);
	}
	return 0;
}

// kthread workers.

void __kthread_init_worker(kthread_worker *worker, const char *)
{
	*worker = {};
	raw_spin_lock_init(&worker->lock);
	INIT_LIST_HEAD(&worker->work_list);
	INIT_LIST_HEAD(&worker->delayed_work_list);
}

int kthread_worker_fn(void *worker_ptr)
{
	auto *worker = static_cast<kthread_worker *>(worker_ptr);
	WARN_ON(worker->task && worker->task != current);
	worker->task = current;
repeat:
	set_current_state(TASK_INTERRUPTIBLE);
	if (kthread_should_stop()) {
		__set_current_state(TASK_RUNNING);
		raw_spin_lock_irq(&worker->lock);
		worker->task = nullptr;
		raw_spin_unlock_irq(&worker->lock);
		return 0;
	}
	kthread_work *work = nullptr;
	raw_spin_lock_irq(&worker->lock);
	if (!list_empty(&worker->work_list)) {
		work = list_first_entry(&worker->work_list, &kthread_work::node);
		list_del_init(&work->node);
	}
	worker->current_work = work;
	raw_spin_unlock_irq(&worker->lock);
	if (work) {
		__set_current_state(TASK_RUNNING);
		work->func(work);
	} else {
		schedule();
	}
	goto repeat;
}

static kthread_worker *__kthread_create_worker(int cpu, unsigned int flags, const char namefmt[], va_list args)
{
	auto *worker = static_cast<kthread_worker *>(kzalloc(sizeof(kthread_worker), GFP_KERNEL));
	if (!worker)
		return ERR_PTR<kthread_worker>(-ENOMEM);
	kthread_init_worker(worker);
	int node = cpu >= 0 ? cpu_to_node(cpu) : -1;
	task_struct *task = __kthread_create_on_node(kthread_worker_fn, worker, node, namefmt, args);
	if (IS_ERR(task)) {
		kfree(worker);
		return ERR_PTR<kthread_worker>(PTR_ERR(task));
	}
	if (cpu >= 0)
		kthread_bind(task, static_cast<unsigned int>(cpu));
	worker->flags = flags;
	worker->task = task;
	wake_up_process(task);
	return worker;
}

kthread_worker *kthread_create_worker(unsigned int flags, const char namefmt[], ...)
{
	va_list args;
	va_start(args, namefmt);
	kthread_worker *worker = __kthread_create_worker(-1, flags, namefmt, args);
	va_end(args);
	return worker;
}

kthread_worker *kthread_create_worker_on_cpu(int cpu, unsigned int flags, const char namefmt[], ...)
{
	va_list args;
	va_start(args, namefmt);
	kthread_worker *worker = __kthread_create_worker(cpu, flags, namefmt, args);
	va_end(args);
	return worker;
}

static bool queuing_blocked(kthread_worker *, kthread_work *work)
{
	return !list_empty(&work->node) || work->canceling;
}

static void kthread_insert_work_sanity_check(kthread_worker *worker, kthread_work *work)
{
	WARN_ON_ONCE(!list_empty(&work->node));
	WARN_ON_ONCE(work->worker && work->worker != worker);
}

static void kthread_insert_work(kthread_worker *worker, kthread_work *work, list_head *pos)
{
	kthread_insert_work_sanity_check(worker, work);
	list_add_tail(&work->node, pos);
	work->worker = worker;
	if (!worker->current_work && likely(worker->task))
		wake_up_process(worker->task);
}

bool kthread_queue_work(kthread_worker *worker, kthread_work *work)
{
	bool ret = false;
	unsigned long flags;
	raw_spin_lock_irqsave(&worker->lock, flags);
	if (!queuing_blocked(worker, work)) {
		kthread_insert_work(worker, work, &worker->work_list);
		ret = true;
	}
	raw_spin_unlock_irqrestore(&worker->lock, flags);
	return ret;
}

void kthread_delayed_work_timer_fn(timer_list *t)
{
	kthread_delayed_work *dwork = container_of(t, kthread_delayed_work, timer);
	kthread_work *work = &dwork->work;
	kthread_worker *worker = work->worker;
	if (WARN_ON_ONCE(!worker))
		return;
	unsigned long flags;
	raw_spin_lock_irqsave(&worker->lock, flags);
	WARN_ON_ONCE(work->worker != worker);
	WARN_ON_ONCE(list_empty(&work->node));
	list_del_init(&work->node);
	if (!work->canceling)
		kthread_insert_work(worker, work, &worker->work_list);
	raw_spin_unlock_irqrestore(&worker->lock, flags);
}

static void __kthread_queue_delayed_work(kthread_worker *worker, kthread_delayed_work *dwork, unsigned long delay)
{
	timer_list *timer = &dwork->timer;
	kthread_work *work = &dwork->work;
	WARN_ON_ONCE(timer->function != kthread_delayed_work_timer_fn);
	if (!delay) {
		kthread_insert_work(worker, work, &worker->work_list);
		return;
	}
	kthread_insert_work_sanity_check(worker, work);
	list_add(&work->node, &worker->delayed_work_list);
	work->worker = worker;
	timer->expires = jiffies + delay;
	add_timer(timer);
}

bool kthread_queue_delayed_work(kthread_worker *worker, kthread_delayed_work *dwork, unsigned long delay)
{
	bool ret = false;
	unsigned long flags;
	raw_spin_lock_irqsave(&worker->lock, flags);
	if (!queuing_blocked(worker, &dwork->work)) {
		__kthread_queue_delayed_work(worker, dwork, delay);
		ret = true;
	}
	raw_spin_unlock_irqrestore(&worker->lock, flags);
	return ret;
}

namespace {
struct flush_work_item {
	kthread_work work;
	completion done;
};
} // namespace

static void kthread_flush_work_fn(kthread_work *work)
{
	complete(&container_of(work, flush_work_item, work)->done);
}

void kthread_flush_work(kthread_work *work)
{
	kthread_worker *worker = work->worker;
	if (!worker)
		return;
	flush_work_item fwork;
	kthread_init_work(&fwork.work, kthread_flush_work_fn);
	init_completion(&fwork.done);
	bool noop = false;
	raw_spin_lock_irq(&worker->lock);
	WARN_ON_ONCE(work->worker != worker);
	if (!list_empty(&work->node))
		kthread_insert_work(worker, &fwork.work, work->node.next);
	else if (worker->current_work == work)
		kthread_insert_work(worker, &fwork.work, worker->work_list.next);
	else
		noop = true;
	raw_spin_unlock_irq(&worker->lock);
	if (!noop)
		wait_for_completion(&fwork.done);
}

void kthread_flush_worker(kthread_worker *worker)
{
	flush_work_item fwork;
	kthread_init_work(&fwork.work, kthread_flush_work_fn);
	init_completion(&fwork.done);
	kthread_queue_work(worker, &fwork.work);
	wait_for_completion(&fwork.done);
}

// The worker lock is dropped around del_timer_sync: the timer callback
// takes it. canceling keeps the work from being queued meanwhile.
static void kthread_cancel_delayed_work_timer(kthread_work *work, unsigned long *flags)
{
	kthread_delayed_work *dwork = container_of(work, kthread_delayed_work, work);
	kthread_worker *worker = work->worker;
	work->canceling++;
	raw_spin_unlock_irqrestore(&worker->lock, *flags);
	del_timer_sync(&dwork->timer);
	raw_spin_lock_irqsave(&worker->lock, *flags);
	work->canceling--;
}

static bool __kthread_cancel_work(kthread_work *work, bool is_dwork, unsigned long *flags)
{
	if (is_dwork)
		kthread_cancel_delayed_work_timer(work, flags);
	if (!list_empty(&work->node)) {
		list_del_init(&work->node);
		return true;
	}
	return false;
}

bool kthread_mod_delayed_work(kthread_worker *worker, kthread_delayed_work *dwork, unsigned long delay)
{
	kthread_work *work = &dwork->work;
	bool ret = false;
	unsigned long flags;
	raw_spin_lock_irqsave(&worker->lock, flags);
	if (!work->worker)
		goto fast_queue;
	WARN_ON_ONCE(work->worker != worker);
	kthread_cancel_delayed_work_timer(work, &flags);
	if (work->canceling)
		goto out;
	ret = __kthread_cancel_work(work, false, &flags);
fast_queue:
	__kthread_queue_delayed_work(worker, dwork, delay);
out:
	raw_spin_unlock_irqrestore(&worker->lock, flags);
	return ret;
}

static bool __kthread_cancel_work_sync(kthread_work *work, bool is_dwork)
{
	kthread_worker *worker = work->worker;
	if (!worker)
		return false;
	unsigned long flags;
	raw_spin_lock_irqsave(&worker->lock, flags);
	WARN_ON_ONCE(work->worker != worker);
	bool ret = __kthread_cancel_work(work, is_dwork, &flags);
	if (worker->current_work == work) {
		work->canceling++;
		raw_spin_unlock_irqrestore(&worker->lock, flags);
		kthread_flush_work(work);
		raw_spin_lock_irqsave(&worker->lock, flags);
		work->canceling--;
	}
	raw_spin_unlock_irqrestore(&worker->lock, flags);
	return ret;
}

bool kthread_cancel_work_sync(kthread_work *work) { return __kthread_cancel_work_sync(work, false); }
bool kthread_cancel_delayed_work_sync(kthread_delayed_work *dwork)
{
	return __kthread_cancel_work_sync(&dwork->work, true);
}

void kthread_destroy_worker(kthread_worker *worker)
{
	task_struct *task = worker->task;
	if (WARN_ON(!task))
		return;
	kthread_flush_worker(worker);
	kthread_stop(task);
	WARN_ON(!list_empty(&worker->work_list));
	kfree(worker);
}
