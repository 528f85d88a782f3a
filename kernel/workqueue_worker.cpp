// Worker pools and their threads: the worker loop, running one item,
// concurrency management through the scheduler's hooks, idle reaping, the
// manager that creates workers, and rescuers that run the items of
// reclaim-safe workqueues when workers cannot be created.
#include "workqueue_internal.h"
#include <korva/bug.h>
#include <korva/errno.h>
#include <korva/irqflags.h>
#include <korva/kallsyms.h>
#include <korva/kthread.h>
#include <korva/preempt.h>
#include <korva/printk.h>
#include <korva/slab.h>
#include <korva/smp.h>
#include <korva/sprintf.h>
#include <korva/string.h>

DECLARE_WAIT_QUEUE_HEAD(wq_manager_wait);

// Test hook: fails every worker creation while set, so that rescuers get
// to run (the test image forces allocation failure with it).
bool wq_force_create_failure;

// ---------------------------------------------------------------------
// Pool predicates (pool lock held).

static bool __need_more_worker(worker_pool *pool) { return !atomic_read(&pool->nr_running); }
bool need_more_worker(worker_pool *pool) { return !list_empty(&pool->worklist) && __need_more_worker(pool); }
static bool may_start_working(worker_pool *pool) { return pool->nr_idle; }
static bool keep_working(worker_pool *pool)
{
	return !list_empty(&pool->worklist) && atomic_read(&pool->nr_running) <= 1;
}
static bool need_to_create_worker(worker_pool *pool) { return need_more_worker(pool) && !may_start_working(pool); }
static bool too_many_workers(worker_pool *pool)
{
	return wq_too_many_workers(pool->nr_idle, pool->nr_workers, pool->flags & POOL_MANAGER_ACTIVE);
}

static worker *first_idle_worker(worker_pool *pool)
{
	if (unlikely(list_empty(&pool->idle_list)))
		return nullptr;
	return list_first_entry(&pool->idle_list, &worker::entry);
}

void wake_up_worker(worker_pool *pool)
{
	worker *w = first_idle_worker(pool);
	if (likely(w))
		wake_up_process(w->task);
}

static void worker_set_flags(worker *w, unsigned int flags)
{
	WARN_ON_ONCE(w->task != current);
	if ((flags & WORKER_NOT_RUNNING) && !(w->flags & WORKER_NOT_RUNNING))
		atomic_dec(&w->pool->nr_running);
	w->flags |= flags;
}

static void worker_clr_flags(worker *w, unsigned int flags)
{
	unsigned int oflags = w->flags;
	WARN_ON_ONCE(w->task != current);
	w->flags &= ~flags;
	if ((flags & WORKER_NOT_RUNNING) && (oflags & WORKER_NOT_RUNNING))
		if (!(w->flags & WORKER_NOT_RUNNING))
			atomic_inc(&w->pool->nr_running);
}

// ---------------------------------------------------------------------
// Scheduler hooks.

void wq_worker_running(task_struct *task)
{
	worker *w = static_cast<worker *>(kthread_data(task));
	if (!w->sleeping)
		return;
	if (!(w->flags & WORKER_NOT_RUNNING))
		atomic_inc(&w->pool->nr_running);
	w->sleeping = 0;
}

void wq_worker_sleeping(task_struct *task)
{
	worker *w = static_cast<worker *>(kthread_data(task));
	if (w->flags & WORKER_NOT_RUNNING)
		return;
	worker_pool *pool = w->pool;
	if (!pool)
		return;
	if (WARN_ON_ONCE(w->sleeping))
		return;
	w->sleeping = 1;
	raw_spin_lock_irq(&pool->lock);
	if (atomic_dec_and_test(&pool->nr_running) && !list_empty(&pool->worklist)) {
		worker *next = first_idle_worker(pool);
		if (next)
			wake_up_process(next->task);
	}
	raw_spin_unlock_irq(&pool->lock);
}

// ---------------------------------------------------------------------
// Busy hash.

static hlist_head *busy_bucket(worker_pool *pool, work_struct *work)
{
	return &pool->busy_hash[wq_hash_long(reinterpret_cast<unsigned long>(work), BUSY_WORKER_HASH_ORDER)];
}

worker *find_worker_executing_work(worker_pool *pool, work_struct *work)
{
	for (hlist_node *n = busy_bucket(pool, work)->first; n; n = n->next) {
		worker *w = container_of(n, worker, hentry);
		if (w->current_work == work && w->current_func == work->func)
			return w;
	}
	return nullptr;
}

// ---------------------------------------------------------------------
// Idle handling.

static void worker_enter_idle(worker *w)
{
	worker_pool *pool = w->pool;
	if (WARN_ON_ONCE(w->flags & WORKER_IDLE) ||
	    WARN_ON_ONCE(!list_empty(&w->entry) && (w->hentry.next || w->hentry.pprev)))
		return;
	w->flags |= WORKER_IDLE;
	pool->nr_idle++;
	w->last_active = jiffies;
	list_add(&w->entry, &pool->idle_list);
	if (too_many_workers(pool) && !timer_pending(&pool->idle_timer))
		mod_timer(&pool->idle_timer, jiffies + IDLE_WORKER_TIMEOUT);
	WARN_ON_ONCE(!(pool->flags & POOL_DISASSOCIATED) && pool->nr_workers == pool->nr_idle &&
		     atomic_read(&pool->nr_running));
}

static void worker_leave_idle(worker *w)
{
	worker_pool *pool = w->pool;
	if (WARN_ON_ONCE(!(w->flags & WORKER_IDLE)))
		return;
	worker_clr_flags(w, WORKER_IDLE);
	pool->nr_idle--;
	list_del_init(&w->entry);
}

static worker *alloc_worker(int)
{
	auto *w = static_cast<worker *>(kzalloc(sizeof(worker), GFP_KERNEL));
	if (w) {
		INIT_LIST_HEAD(&w->entry);
		INIT_LIST_HEAD(&w->scheduled);
		INIT_LIST_HEAD(&w->node);
		INIT_HLIST_NODE(&w->hentry);
		w->flags = WORKER_PREP;
	}
	return w;
}

static void set_pf_worker(bool val)
{
	mutex_lock(&wq_pool_attach_mutex);
	if (val)
		current->flags |= PF_WQ_WORKER;
	else
		current->flags &= ~PF_WQ_WORKER;
	mutex_unlock(&wq_pool_attach_mutex);
}

void worker_attach_to_pool(worker *w, worker_pool *pool)
{
	mutex_lock(&wq_pool_attach_mutex);
	if (pool->flags & POOL_DISASSOCIATED)
		w->flags |= WORKER_UNBOUND;
	if (w->rescue_wq)
		set_cpus_allowed_ptr(w->task, &pool->attrs->cpumask);
	list_add_tail(&w->node, &pool->workers);
	w->pool = pool;
	mutex_unlock(&wq_pool_attach_mutex);
}

void worker_detach_from_pool(worker *w)
{
	worker_pool *pool = w->pool;
	completion *detach_completion = nullptr;
	mutex_lock(&wq_pool_attach_mutex);
	list_del(&w->node);
	w->pool = nullptr;
	if (list_empty(&pool->workers))
		detach_completion = pool->detach_completion;
	mutex_unlock(&wq_pool_attach_mutex);
	w->flags &= ~(WORKER_UNBOUND | WORKER_REBOUND);
	if (detach_completion)
		complete(detach_completion);
}

static int worker_thread(void *arg);

worker *create_worker(worker_pool *pool)
{
	if (READ_ONCE(wq_force_create_failure))
		return nullptr;
	int id = ida_alloc(&pool->worker_ida, GFP_KERNEL);
	if (id < 0)
		return nullptr;
	worker *w = alloc_worker(pool->node);
	if (!w) {
		ida_free(&pool->worker_ida, static_cast<unsigned int>(id));
		return nullptr;
	}
	w->id = id;
	char id_buf[16];
	if (pool->cpu >= 0)
		snprintf(id_buf, sizeof(id_buf), "%d:%d%s", pool->cpu, id, pool->attrs->nice < 0 ? "H" : "");
	else
		snprintf(id_buf, sizeof(id_buf), "u%d:%d", pool->id, id);
	w->task = kthread_create_on_node(worker_thread, w, pool->node, "kworker/%s", id_buf);
	if (IS_ERR(w->task)) {
		ida_free(&pool->worker_ida, static_cast<unsigned int>(id));
		kfree(w);
		return nullptr;
	}
	set_user_nice(w->task, pool->attrs->nice);
	kthread_bind_mask(w->task, &pool->attrs->cpumask);
	worker_attach_to_pool(w, pool);

	pool_lock_irq(pool);
	w->pool->nr_workers++;
	worker_enter_idle(w);
	wake_up_process(w->task);
	pool_unlock_irq(pool);
	return w;
}

void destroy_worker(worker *w)
{
	worker_pool *pool = w->pool;
	if (WARN_ON(w->current_work) || WARN_ON(!list_empty(&w->scheduled)) || WARN_ON(!(w->flags & WORKER_IDLE)))
		return;
	pool->nr_workers--;
	pool->nr_idle--;
	list_del_init(&w->entry);
	w->flags |= WORKER_DIE;
	wake_up_process(w->task);
}

static void idle_worker_timeout(timer_list *t)
{
	worker_pool *pool = container_of(t, worker_pool, idle_timer);
	pool_lock_irq(pool);
	while (too_many_workers(pool)) {
		worker *w = list_last_entry(&pool->idle_list, &worker::entry);
		unsigned long expires = w->last_active + IDLE_WORKER_TIMEOUT;
		if (time_before(jiffies, expires)) {
			mod_timer(&pool->idle_timer, expires);
			break;
		}
		destroy_worker(w);
	}
	pool_unlock_irq(pool);
}

static void send_mayday(work_struct *work)
{
	pool_workqueue *pwq = get_work_pwq(work);
	workqueue_struct *wq = pwq->wq;
	if (!wq->rescuer)
		return;
	if (list_empty(&pwq->mayday_node)) {
		get_pwq(pwq);
		list_add_tail(&pwq->mayday_node, &wq->maydays);
		wake_up_process(wq->rescuer->task);
	}
}

static void pool_mayday_timeout(timer_list *t)
{
	worker_pool *pool = container_of(t, worker_pool, mayday_timer);
	pool_lock_irq(pool);
	raw_spin_lock(&wq_mayday_lock);
	if (need_to_create_worker(pool)) {
		work_struct *work;
		list_for_each_entry(work, &pool->worklist, &work_struct::entry)
			send_mayday(work);
	}
	raw_spin_unlock(&wq_mayday_lock);
	pool_unlock_irq(pool);
	mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INTERVAL);
}

// Pool lock held on entry and exit; dropped while creating.
static void maybe_create_worker(worker_pool *pool)
{
restart:
	pool_unlock_irq(pool);
	mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INITIAL_TIMEOUT);
	for (;;) {
		if (create_worker(pool) || !need_to_create_worker(pool))
			break;
		__set_current_state(TASK_INTERRUPTIBLE);
		schedule_timeout(CREATE_COOLDOWN);
		if (!need_to_create_worker(pool))
			break;
	}
	del_timer_sync(&pool->mayday_timer);
	pool_lock_irq(pool);
	if (need_to_create_worker(pool))
		goto restart;
}

static bool manage_workers(worker *w)
{
	worker_pool *pool = w->pool;
	if (pool->flags & POOL_MANAGER_ACTIVE)
		return false;
	pool->flags |= POOL_MANAGER_ACTIVE;
	pool->manager = w;
	maybe_create_worker(pool);
	pool->manager = nullptr;
	pool->flags &= ~POOL_MANAGER_ACTIVE;
	wake_up(&wq_manager_wait);
	return true;
}

// ---------------------------------------------------------------------
// Running items.

static void process_one_work(worker *w, work_struct *work)
{
	pool_workqueue *pwq = get_work_pwq(work);
	worker_pool *pool = w->pool;
	bool cpu_intensive = pwq->wq->flags & WQ_CPU_INTENSIVE;

	WARN_ON_ONCE(!(pool->flags & POOL_DISASSOCIATED) && pool->cpu != smp_processor_id());

	worker *collision = find_worker_executing_work(pool, work);
	if (unlikely(collision)) {
		move_linked_works(work, &collision->scheduled, nullptr);
		return;
	}

	hlist_add_head(&w->hentry, busy_bucket(pool, work));
	w->current_work = work;
	w->current_func = work->func;
	w->current_pwq = pwq;
	int work_color = get_work_color_of(static_cast<unsigned long>(work->data.counter));
	strscpy(w->desc, pwq->wq->name, WORKER_DESC_LEN);

	list_del_init(&work->entry);
	if (unlikely(cpu_intensive))
		worker_set_flags(w, WORKER_CPU_INTENSIVE);
	if (need_more_worker(pool))
		wake_up_worker(pool);

	set_work_pool_and_clear_pending(work, pool->id);
	pool_unlock_irq(pool);

	w->current_func(work);

	if (unlikely((preempt_count() & ~PREEMPT_NEED_RESCHED) != 0)) {
		pr_err("BUG: workqueue leaked lock or atomic: %s/0x%08x/%d\n     last function: %pf\n", current->comm,
		       preempt_count(), current->pid, reinterpret_cast<void *>(w->current_func));
		dump_stack();
	}
	pool_lock_irq(pool);
	if (unlikely(cpu_intensive))
		worker_clr_flags(w, WORKER_CPU_INTENSIVE);
	hlist_del_init(&w->hentry);
	w->current_work = nullptr;
	w->current_func = nullptr;
	w->current_pwq = nullptr;
	pwq_dec_nr_in_flight(pwq, work_color);
}

static void process_scheduled_works(worker *w)
{
	while (!list_empty(&w->scheduled)) {
		work_struct *work = list_first_entry(&w->scheduled, &work_struct::entry);
		process_one_work(w, work);
	}
}

static int worker_thread(void *arg)
{
	worker *w = static_cast<worker *>(arg);
	worker_pool *pool = w->pool;

	set_pf_worker(true);
woke_up:
	pool_lock_irq(pool);
	if (unlikely(w->flags & WORKER_DIE)) {
		pool_unlock_irq(pool);
		WARN_ON_ONCE(!list_empty(&w->entry));
		set_pf_worker(false);
		strscpy(w->task->comm, "kworker/dying", TASK_COMM_LEN);
		ida_free(&pool->worker_ida, static_cast<unsigned int>(w->id));
		worker_detach_from_pool(w);
		kfree(w);
		return 0;
	}
	worker_leave_idle(w);
recheck:
	if (!need_more_worker(pool))
		goto sleep;
	if (unlikely(!may_start_working(pool)) && manage_workers(w))
		goto recheck;

	WARN_ON_ONCE(!list_empty(&w->scheduled));
	worker_clr_flags(w, WORKER_PREP | WORKER_REBOUND);

	do {
		work_struct *work = list_first_entry(&pool->worklist, &work_struct::entry);
		pool->watchdog_ts = jiffies;
		if (likely(!(static_cast<unsigned long>(work->data.counter) & WORK_STRUCT_LINKED))) {
			process_one_work(w, work);
			if (unlikely(!list_empty(&w->scheduled)))
				process_scheduled_works(w);
		} else {
			move_linked_works(work, &w->scheduled, nullptr);
			process_scheduled_works(w);
		}
	} while (keep_working(pool));

	worker_set_flags(w, WORKER_PREP);
sleep:
	worker_enter_idle(w);
	__set_current_state(TASK_IDLE);
	pool_unlock_irq(pool);
	schedule();
	goto woke_up;
}

// ---------------------------------------------------------------------
// Rescuers.

static int rescuer_thread(void *arg)
{
	worker *rescuer = static_cast<worker *>(arg);
	workqueue_struct *wq = rescuer->rescue_wq;

	set_user_nice(current, RESCUER_NICE_LEVEL);
	set_pf_worker(true);
repeat:
	set_current_state(TASK_IDLE);
	bool should_stop = kthread_should_stop();
	raw_spin_lock_irq(&wq_mayday_lock);
	while (!list_empty(&wq->maydays)) {
		pool_workqueue *pwq = list_first_entry(&wq->maydays, &pool_workqueue::mayday_node);
		worker_pool *pool = pwq->pool;
		bool first = true;

		__set_current_state(TASK_RUNNING);
		list_del_init(&pwq->mayday_node);
		raw_spin_unlock_irq(&wq_mayday_lock);

		worker_attach_to_pool(rescuer, pool);
		pool_lock_irq(pool);

		WARN_ON_ONCE(!list_empty(&rescuer->scheduled));
		list_head *pos = pool->worklist.next;
		while (pos != &pool->worklist) {
			work_struct *work = list_entry_of(pos, &work_struct::entry);
			if (get_work_pwq(work) == pwq) {
				if (first)
					pool->watchdog_ts = jiffies;
				work_struct *n;
				move_linked_works(work, &rescuer->scheduled, &n);
				pos = &n->entry;
			} else {
				pos = pos->next;
			}
			first = false;
		}

		if (!list_empty(&rescuer->scheduled)) {
			process_scheduled_works(rescuer);
			// Ask again while the pool still cannot create workers,
			// so the rescuer is not left idle with work waiting.
			if (need_to_create_worker(pool)) {
				raw_spin_lock(&wq_mayday_lock);
				if (wq->rescuer && list_empty(&pwq->mayday_node)) {
					get_pwq(pwq);
					list_add_tail(&pwq->mayday_node, &wq->maydays);
				}
				raw_spin_unlock(&wq_mayday_lock);
			}
		}
		put_pwq(pwq);
		if (need_more_worker(pool))
			wake_up_worker(pool);
		pool_unlock_irq(pool);
		worker_detach_from_pool(rescuer);
		raw_spin_lock_irq(&wq_mayday_lock);
	}
	raw_spin_unlock_irq(&wq_mayday_lock);

	if (should_stop) {
		__set_current_state(TASK_RUNNING);
		set_pf_worker(false);
		return 0;
	}
	WARN_ON_ONCE(!(rescuer->flags & WORKER_NOT_RUNNING));
	schedule();
	goto repeat;
}

int init_rescuer(workqueue_struct *wq)
{
	if (!(wq->flags & WQ_MEM_RECLAIM))
		return 0;
	worker *rescuer = alloc_worker(-1);
	if (!rescuer)
		return -ENOMEM;
	rescuer->rescue_wq = wq;
	rescuer->task = kthread_create(rescuer_thread, rescuer, "%s", wq->name);
	if (IS_ERR(rescuer->task)) {
		int ret = static_cast<int>(PTR_ERR(rescuer->task));
		kfree(rescuer);
		return ret;
	}
	wq->rescuer = rescuer;
	kthread_bind_mask(rescuer->task, cpu_possible_mask);
	wake_up_process(rescuer->task);
	return 0;
}

// ---------------------------------------------------------------------
// Pools.

int init_worker_pool(worker_pool *pool)
{
	raw_spin_lock_init(&pool->lock);
	pool->id = -1;
	pool->cpu = -1;
	pool->node = -1;
	pool->flags |= POOL_DISASSOCIATED;
	pool->watchdog_ts = jiffies;
	INIT_LIST_HEAD(&pool->worklist);
	INIT_LIST_HEAD(&pool->idle_list);
	for (hlist_head &h : pool->busy_hash)
		h.first = nullptr;
	timer_setup(&pool->idle_timer, idle_worker_timeout, TIMER_DEFERRABLE);
	timer_setup(&pool->mayday_timer, pool_mayday_timeout, 0);
	INIT_LIST_HEAD(&pool->workers);
	ida_init(&pool->worker_ida);
	INIT_HLIST_NODE(&pool->hash_node);
	pool->refcnt = 1;
	atomic_set(&pool->nr_running, 0);
	pool->attrs = alloc_workqueue_attrs();
	if (!pool->attrs)
		return -ENOMEM;
	return 0;
}

// ---------------------------------------------------------------------
// Descriptions.

void set_worker_desc(const char *fmt, ...)
{
	worker *w = current_wq_worker();
	if (!w)
		return;
	va_list args;
	va_start(args, fmt);
	vsnprintf(w->desc, sizeof(w->desc), fmt, args);
	va_end(args);
}

void wq_worker_comm(char *buf, size_t size, task_struct *task)
{
	size_t off = strscpy(buf, task->comm, size);
	if (static_cast<long>(off) < 0)
		return;
	mutex_lock(&wq_pool_attach_mutex);
	if (task->flags & PF_WQ_WORKER) {
		worker *w = static_cast<worker *>(kthread_data(task));
		worker_pool *pool = w->pool;
		if (pool) {
			pool_lock_irq(pool);
			if (w->desc[0] != '\0') {
				if (w->current_work)
					scnprintf(buf + off, size - off, "+%s", w->desc);
				else
					scnprintf(buf + off, size - off, "-%s", w->desc);
			}
			pool_unlock_irq(pool);
		}
	}
	mutex_unlock(&wq_pool_attach_mutex);
}

void print_worker_info(const char *log_lvl, task_struct *task)
{
	if (!(task->flags & PF_WQ_WORKER))
		return;
	worker *w = static_cast<worker *>(kthread_probe_data(task));
	if (!w)
		return;
	work_func_t fn = READ_ONCE(w->current_func);
	pool_workqueue *pwq = READ_ONCE(w->current_pwq);
	char name[WQ_NAME_LEN] = {};
	char desc[WORKER_DESC_LEN] = {};
	if (pwq)
		strscpy(name, pwq->wq->name, sizeof(name));
	strscpy(desc, w->desc, sizeof(desc));
	if (fn || name[0] || desc[0]) {
		printk("%sWorkqueue: %s %pf", log_lvl, name, reinterpret_cast<void *>(fn));
		if (strcmp(name, desc))
			pr_cont(" (%s)", desc);
		pr_cont("\n");
	}
}
