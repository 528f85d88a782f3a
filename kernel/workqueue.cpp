// Workqueues: the work item's data word, queueing (immediate, delayed and
// after a grace period), max_active, creating and destroying workqueues and
// the small operations built on queueing. Workers live in
// workqueue_worker.cpp, flushing and cancelling in workqueue_flush.cpp.
#include "workqueue_internal.h"
#include <korva/bug.h>
#include <korva/cpu.h>
#include <korva/errno.h>
#include <korva/irqflags.h>
#include <korva/kthread.h>
#include <korva/moduleparam.h>
#include <korva/percpu.h>
#include <korva/preempt.h>
#include <korva/printk.h>
#include <korva/rculist.h>
#include <korva/slab.h>
#include <korva/smp.h>
#include <korva/sprintf.h>
#include <korva/string.h>

DEFINE_MUTEX(wq_pool_mutex);
DEFINE_MUTEX(wq_pool_attach_mutex);
DEFINE_RAW_SPINLOCK(wq_mayday_lock);
LIST_HEAD(workqueues);
DEFINE_IDR(worker_pool_idr);
bool wq_online;
bool workqueue_freezing;
cpumask wq_unbound_cpumask;
kmem_cache *pwq_cache;
workqueue_attrs *unbound_std_wq_attrs[NR_STD_WORKER_POOLS];
workqueue_attrs *ordered_wq_attrs[NR_STD_WORKER_POOLS];
DEFINE_PER_CPU(worker_pool[NR_STD_WORKER_POOLS], cpu_worker_pools);

static DEFINE_PER_CPU(int, wq_rr_cpu_last) = WORK_CPU_UNBOUND;
static bool wq_debug_force_rr_cpu;
static bool wq_power_efficient;
module_param_named(debug_force_rr_cpu, wq_debug_force_rr_cpu, bool, 0644);
module_param_named(power_efficient, wq_power_efficient, bool, 0444);

workqueue_struct *system_wq;
workqueue_struct *system_highpri_wq;
workqueue_struct *system_long_wq;
workqueue_struct *system_unbound_wq;
workqueue_struct *system_freezable_wq;
workqueue_struct *system_power_efficient_wq;
workqueue_struct *system_freezable_power_efficient_wq;

// ---------------------------------------------------------------------
// The data word.

static unsigned long work_data(const work_struct *work)
{
	return static_cast<unsigned long>(__atomic_load_n(&work->data.counter, __ATOMIC_RELAXED));
}

static void set_work_data(work_struct *work, unsigned long data, unsigned long flags)
{
	WARN_ON_ONCE(!work_pending(work));
	__atomic_store_n(&work->data.counter, static_cast<s64>(data | flags), __ATOMIC_RELAXED);
}

static void set_work_pwq(work_struct *work, pool_workqueue *pwq, unsigned long extra_flags)
{
	set_work_data(work, reinterpret_cast<unsigned long>(pwq), WORK_STRUCT_PENDING | WORK_STRUCT_PWQ | extra_flags);
}

void set_work_pool_and_keep_pending(work_struct *work, int pool_id)
{
	set_work_data(work, static_cast<unsigned long>(pool_id) << WORK_OFFQ_POOL_SHIFT, WORK_STRUCT_PENDING);
}

void set_work_pool_and_clear_pending(work_struct *work, int pool_id)
{
	// Everything the item's owner wrote before queueing must be visible
	// before the item can be queued again.
	smp_wmb();
	set_work_data(work, static_cast<unsigned long>(pool_id) << WORK_OFFQ_POOL_SHIFT, 0);
	// A queuer that finds PENDING clear must see every store of the
	// running function's caller made before this point.
	smp_mb();
}

pool_workqueue *get_work_pwq(work_struct *work)
{
	unsigned long data = work_data(work);
	if (data & WORK_STRUCT_PWQ)
		return reinterpret_cast<pool_workqueue *>(data & WORK_STRUCT_WQ_DATA_MASK);
	return nullptr;
}

worker_pool *get_work_pool(work_struct *work)
{
	unsigned long data = work_data(work);
	if (data & WORK_STRUCT_PWQ)
		return reinterpret_cast<pool_workqueue *>(data & WORK_STRUCT_WQ_DATA_MASK)->pool;
	unsigned long pool_id = data >> WORK_OFFQ_POOL_SHIFT;
	if (pool_id == WORK_OFFQ_POOL_NONE)
		return nullptr;
	return static_cast<worker_pool *>(idr_find(&worker_pool_idr, pool_id));
}

int get_work_pool_id(work_struct *work)
{
	unsigned long data = work_data(work);
	if (data & WORK_STRUCT_PWQ)
		return reinterpret_cast<pool_workqueue *>(data & WORK_STRUCT_WQ_DATA_MASK)->pool->id;
	return static_cast<int>(data >> WORK_OFFQ_POOL_SHIFT);
}

worker *current_wq_worker(void)
{
	if (in_task() && (current->flags & PF_WQ_WORKER))
		return static_cast<worker *>(kthread_data(current));
	return nullptr;
}

// ---------------------------------------------------------------------
// pool_workqueue references and activation.

void get_pwq(pool_workqueue *pwq)
{
	WARN_ON_ONCE(pwq->refcnt <= 0);
	pwq->refcnt++;
}

void put_pwq(pool_workqueue *pwq)
{
	if (--pwq->refcnt)
		return;
	if (WARN_ON_ONCE(!(pwq->wq->flags & WQ_UNBOUND)))
		return;
	// The release takes mutexes, so it runs from a work item.
	queue_work(system_wq, &pwq->unbound_release_work);
}

void put_pwq_unlocked(pool_workqueue *pwq)
{
	if (!pwq)
		return;
	pool_lock_irq(pwq->pool);
	put_pwq(pwq);
	pool_unlock_irq(pwq->pool);
}

// Moves an item and the items linked behind it (flush barriers) to head;
// *nextp gets the entry after the chain (possibly the old list's head).
void move_linked_works(work_struct *work, list_head *head, work_struct **nextp)
{
	list_head *pos = &work->entry;
	for (;;) {
		list_head *next = pos->next;
		work_struct *w = list_entry_of(pos, &work_struct::entry);
		list_move_tail(pos, head);
		if (!(work_data(w) & WORK_STRUCT_LINKED)) {
			if (nextp)
				*nextp = list_entry_of(next, &work_struct::entry);
			return;
		}
		pos = next;
	}
}

void pwq_activate_delayed_work(work_struct *work)
{
	pool_workqueue *pwq = get_work_pwq(work);
	if (list_empty(&pwq->pool->worklist))
		pwq->pool->watchdog_ts = jiffies;
	move_linked_works(work, &pwq->pool->worklist, nullptr);
	__atomic_store_n(&work->data.counter, static_cast<s64>(work_data(work) & ~WORK_STRUCT_DELAYED),
			 __ATOMIC_RELAXED);
	pwq->nr_active++;
}

static void pwq_activate_first_delayed(pool_workqueue *pwq)
{
	pwq_activate_delayed_work(list_first_entry(&pwq->delayed_works, &work_struct::entry));
}

void pwq_dec_nr_in_flight(pool_workqueue *pwq, int color)
{
	if (color == WORK_NO_COLOR)
		goto out_put;
	pwq->nr_in_flight[color]--;
	pwq->nr_active--;
	if (!list_empty(&pwq->delayed_works) && pwq->nr_active < pwq->max_active)
		pwq_activate_first_delayed(pwq);
	if (likely(pwq->flush_color != color))
		goto out_put;
	if (pwq->nr_in_flight[color])
		goto out_put;
	pwq->flush_color = -1;
	if (atomic_dec_and_test(&pwq->wq->nr_pwqs_to_flush))
		complete(&pwq->wq->first_flusher->done);
out_put:
	put_pwq(pwq);
}

// ---------------------------------------------------------------------
// Queueing.

void insert_work(pool_workqueue *pwq, work_struct *work, list_head *head, unsigned int extra_flags)
{
	worker_pool *pool = pwq->pool;
	set_work_pwq(work, pwq, extra_flags);
	list_add_tail(&work->entry, head);
	get_pwq(pwq);
	// Pairs with the barrier in wq_worker_sleeping: either the sleeper
	// sees the new item or we see its nr_running drop.
	smp_mb();
	if (atomic_read(&pool->nr_running) == 0)
		wake_up_worker(pool);
}

static bool is_chained_work(workqueue_struct *wq)
{
	worker *w = current_wq_worker();
	return w && w->current_pwq && w->current_pwq->wq == wq;
}

static int wq_select_unbound_cpu(int cpu)
{
	static bool printed_dbg_warning;
	if (likely(!wq_debug_force_rr_cpu)) {
		if (cpumask_test_cpu(static_cast<unsigned int>(cpu), &wq_unbound_cpumask))
			return cpu;
	} else if (!printed_dbg_warning) {
		pr_warn("workqueue: round-robin CPU selection forced, expect performance impact\n");
		printed_dbg_warning = true;
	}
	if (cpumask_empty(&wq_unbound_cpumask))
		return cpu;
	int last = __this_cpu_read(wq_rr_cpu_last);
	int start = last >= static_cast<int>(nr_cpu_ids) ? -1 : last;
	unsigned int n = cpumask_next_and(start, &wq_unbound_cpumask, cpu_online_mask);
	if (n >= nr_cpu_ids) {
		n = cpumask_next_and(-1, &wq_unbound_cpumask, cpu_online_mask);
		if (n >= nr_cpu_ids)
			return cpu;
	}
	__this_cpu_write(wq_rr_cpu_last, static_cast<int>(n));
	return static_cast<int>(n);
}

static pool_workqueue *unbound_pwq_by_node(workqueue_struct *wq, int node)
{
	if (node < 0)
		return rcu_dereference(wq->dfl_pwq);
	return rcu_dereference(wq->numa_pwq_tbl[node]);
}

void __queue_work(int cpu, workqueue_struct *wq, work_struct *work)
{
	pool_workqueue *pwq;
	worker_pool *last_pool;
	list_head *worklist;
	unsigned int work_flags;
	int req_cpu = cpu;

	WARN_ON_ONCE(!irqs_disabled());

	if (unlikely(wq->flags & __WQ_DRAINING) && WARN_ON_ONCE(!is_chained_work(wq)))
		return;
	rcu_read_lock();
retry:
	if (req_cpu == WORK_CPU_UNBOUND)
		cpu = wq_select_unbound_cpu(smp_processor_id());
	if (!(wq->flags & WQ_UNBOUND))
		pwq = wq->cpu_pwqs[cpu];
	else
		pwq = unbound_pwq_by_node(wq, cpu_to_node(cpu));

	// Never run one item twice at once: if it still runs on another pool
	// for this workqueue, queue it behind itself there.
	last_pool = get_work_pool(work);
	if (last_pool && last_pool != pwq->pool) {
		raw_spin_lock(&last_pool->lock);
		worker *w = find_worker_executing_work(last_pool, work);
		if (w && w->current_pwq->wq == wq) {
			pwq = w->current_pwq;
		} else {
			raw_spin_unlock(&last_pool->lock);
			raw_spin_lock(&pwq->pool->lock);
		}
	} else {
		raw_spin_lock(&pwq->pool->lock);
	}

	if (unlikely(!pwq->refcnt)) {
		if (wq->flags & WQ_UNBOUND) {
			// A replacement is being installed: look again.
			raw_spin_unlock(&pwq->pool->lock);
			cpu_relax();
			goto retry;
		}
		WARN_ONCE(true, "workqueue: per-cpu pwq for %s on cpu%d has 0 refcnt", wq->name, cpu);
	}

	if (WARN_ON(!list_empty(&work->entry)))
		goto out;

	pwq->nr_in_flight[pwq->work_color]++;
	work_flags = static_cast<unsigned int>(work_color_to_flags(pwq->work_color));

	if (likely(pwq->nr_active < pwq->max_active)) {
		pwq->nr_active++;
		worklist = &pwq->pool->worklist;
		if (list_empty(worklist))
			pwq->pool->watchdog_ts = jiffies;
	} else {
		work_flags |= WORK_STRUCT_DELAYED;
		worklist = &pwq->delayed_works;
	}
	insert_work(pwq, work, worklist, work_flags);
out:
	raw_spin_unlock(&pwq->pool->lock);
	rcu_read_unlock();
}

bool queue_work_on(int cpu, workqueue_struct *wq, work_struct *work)
{
	bool ret = false;
	unsigned long flags;
	local_irq_save(flags);
	if (!test_and_set_bit(0, work_data_bits(work))) {
		__queue_work(cpu, wq, work);
		ret = true;
	}
	local_irq_restore(flags);
	return ret;
}

void delayed_work_timer_fn(timer_list *t)
{
	delayed_work *dwork = container_of(t, delayed_work, timer);
	unsigned long flags;
	local_irq_save(flags);
	__queue_work(dwork->cpu, dwork->wq, &dwork->work);
	local_irq_restore(flags);
}

static void __queue_delayed_work(int cpu, workqueue_struct *wq, delayed_work *dwork, unsigned long delay)
{
	timer_list *timer = &dwork->timer;
	work_struct *work = &dwork->work;

	WARN_ON_ONCE(!wq);
	WARN_ON_ONCE(timer->function != delayed_work_timer_fn);
	WARN_ON_ONCE(timer_pending(timer));
	WARN_ON_ONCE(!list_empty(&work->entry));

	if (!delay) {
		__queue_work(cpu, wq, &dwork->work);
		return;
	}
	dwork->wq = wq;
	dwork->cpu = cpu;
	timer->expires = jiffies + delay;
	if (unlikely(cpu != WORK_CPU_UNBOUND))
		add_timer_on(timer, cpu);
	else
		add_timer(timer);
}

bool queue_delayed_work_on(int cpu, workqueue_struct *wq, delayed_work *dwork, unsigned long delay)
{
	bool ret = false;
	unsigned long flags;
	local_irq_save(flags);
	if (!test_and_set_bit(0, work_data_bits(&dwork->work))) {
		__queue_delayed_work(cpu, wq, dwork, delay);
		ret = true;
	}
	local_irq_restore(flags);
	return ret;
}

int try_to_grab_pending(work_struct *work, bool is_dwork, unsigned long *flags);

bool mod_delayed_work_on(int cpu, workqueue_struct *wq, delayed_work *dwork, unsigned long delay)
{
	unsigned long flags;
	int ret;
	do {
		ret = try_to_grab_pending(&dwork->work, true, &flags);
	} while (unlikely(ret == -EAGAIN));
	if (likely(ret >= 0)) {
		__queue_delayed_work(cpu, wq, dwork, delay);
		local_irq_restore(flags);
	}
	// -ENOENT: being cancelled, which counts as pending.
	return ret != 0;
}

static void rcu_work_rcufn(rcu_head *rcu)
{
	rcu_work *rwork = container_of(rcu, rcu_work, rcu);
	unsigned long flags;
	local_irq_save(flags);
	__queue_work(WORK_CPU_UNBOUND, rwork->wq, &rwork->work);
	local_irq_restore(flags);
}

bool queue_rcu_work(workqueue_struct *wq, rcu_work *rwork)
{
	work_struct *work = &rwork->work;
	if (!test_and_set_bit(0, work_data_bits(work))) {
		rwork->wq = wq;
		call_rcu(&rwork->rcu, rcu_work_rcufn);
		return true;
	}
	return false;
}

// ---------------------------------------------------------------------
// max_active.

static int wq_clamp_max_active(int max_active, unsigned int flags, const char *name)
{
	bool clamped;
	int lim = wq_max_active_limit(flags & WQ_UNBOUND, static_cast<int>(cpumask_weight(cpu_possible_mask)));
	int v = wq_clamp_max_active_value(max_active, flags & WQ_UNBOUND, static_cast<int>(cpumask_weight(cpu_possible_mask)),
					  &clamped);
	if (clamped)
		pr_warn("workqueue: max_active %d requested for %s is out of range, clamping between %d and %d\n",
			max_active, name, 1, lim);
	return v;
}

void pwq_adjust_max_active(pool_workqueue *pwq)
{
	workqueue_struct *wq = pwq->wq;
	bool freezable = wq->flags & WQ_FREEZABLE;
	if (!freezable && pwq->max_active == wq->saved_max_active)
		return;
	unsigned long flags;
	raw_spin_lock_irqsave(&pwq->pool->lock, flags);
	if (!freezable || !workqueue_freezing) {
		bool kick = false;
		pwq->max_active = wq->saved_max_active;
		while (!list_empty(&pwq->delayed_works) && pwq->nr_active < pwq->max_active) {
			pwq_activate_first_delayed(pwq);
			kick = true;
		}
		if (kick)
			wake_up_worker(pwq->pool);
	} else {
		pwq->max_active = 0;
	}
	raw_spin_unlock_irqrestore(&pwq->pool->lock, flags);
}

void workqueue_set_max_active(workqueue_struct *wq, int max_active)
{
	if (WARN_ON(wq->flags & __WQ_ORDERED_EXPLICIT))
		return;
	max_active = wq_clamp_max_active(max_active, wq->flags, wq->name);
	mutex_lock(&wq->mutex);
	wq->flags &= ~__WQ_ORDERED;
	wq->saved_max_active = max_active;
	pool_workqueue *pwq;
	list_for_each_entry(pwq, &wq->pwqs, &pool_workqueue::pwqs_node)
		pwq_adjust_max_active(pwq);
	mutex_unlock(&wq->mutex);
}

// ---------------------------------------------------------------------
// Creating and destroying workqueues.

void init_pwq(pool_workqueue *pwq, workqueue_struct *wq, worker_pool *pool)
{
	BUG_ON(reinterpret_cast<unsigned long>(pwq) & WORK_STRUCT_FLAG_MASK);
	memset(static_cast<void *>(pwq), 0, sizeof(*pwq));
	pwq->pool = pool;
	pwq->wq = wq;
	pwq->flush_color = -1;
	pwq->refcnt = 1;
	INIT_LIST_HEAD(&pwq->delayed_works);
	INIT_LIST_HEAD(&pwq->pwqs_node);
	INIT_LIST_HEAD(&pwq->mayday_node);
	INIT_WORK(&pwq->unbound_release_work, pwq_unbound_release_workfn);
}

void link_pwq(pool_workqueue *pwq)
{
	workqueue_struct *wq = pwq->wq;
	if (!list_empty(&pwq->pwqs_node))
		return;
	pwq->work_color = wq->work_color;
	pwq_adjust_max_active(pwq);
	list_add(&pwq->pwqs_node, &wq->pwqs);
}

static int alloc_and_link_pwqs(workqueue_struct *wq)
{
	bool highpri = wq->flags & WQ_HIGHPRI;
	if (!(wq->flags & WQ_UNBOUND)) {
		wq->cpu_pwqs = static_cast<pool_workqueue **>(kcalloc(nr_cpu_ids, sizeof(pool_workqueue *), GFP_KERNEL));
		if (!wq->cpu_pwqs)
			return -ENOMEM;
		unsigned int cpu;
		for_each_possible_cpu(cpu) {
			auto *pwq = static_cast<pool_workqueue *>(kmem_cache_alloc(pwq_cache, GFP_KERNEL));
			if (!pwq)
				goto fail;
			wq->cpu_pwqs[cpu] = pwq;
		}
		for_each_possible_cpu(cpu) {
			init_pwq(wq->cpu_pwqs[cpu], wq, &per_cpu(cpu_worker_pools, cpu)[highpri]);
			mutex_lock(&wq->mutex);
			link_pwq(wq->cpu_pwqs[cpu]);
			mutex_unlock(&wq->mutex);
		}
		return 0;
	fail:
		for_each_possible_cpu(cpu) if (wq->cpu_pwqs[cpu]) kmem_cache_free(pwq_cache, wq->cpu_pwqs[cpu]);
		kfree(wq->cpu_pwqs);
		wq->cpu_pwqs = nullptr;
		return -ENOMEM;
	}
	cpus_read_lock();
	mutex_lock(&wq_pool_mutex);
	int ret;
	if (wq->flags & __WQ_ORDERED) {
		ret = apply_workqueue_attrs_locked(wq, ordered_wq_attrs[highpri]);
		WARN(!ret && (wq->pwqs.next != &wq->dfl_pwq->pwqs_node || wq->pwqs.prev != &wq->dfl_pwq->pwqs_node),
		     "ordering guarantee broken for workqueue %s\n", wq->name);
	} else {
		ret = apply_workqueue_attrs_locked(wq, unbound_std_wq_attrs[highpri]);
	}
	mutex_unlock(&wq_pool_mutex);
	cpus_read_unlock();
	return ret;
}

workqueue_attrs *alloc_workqueue_attrs(void)
{
	auto *attrs = static_cast<workqueue_attrs *>(kzalloc(sizeof(workqueue_attrs), GFP_KERNEL));
	if (!attrs)
		return nullptr;
	cpumask_copy(&attrs->cpumask, cpu_possible_mask);
	return attrs;
}

void free_workqueue_attrs(workqueue_attrs *attrs) { kfree(attrs); }

static void free_wq_memory(workqueue_struct *wq)
{
	if (wq->cpu_pwqs) {
		unsigned int cpu;
		for_each_possible_cpu(cpu) if (wq->cpu_pwqs[cpu]) kmem_cache_free(pwq_cache, wq->cpu_pwqs[cpu]);
		kfree(wq->cpu_pwqs);
	}
	free_workqueue_attrs(wq->unbound_attrs);
	kfree(wq);
}

void rcu_free_wq(rcu_head *rcu) { free_wq_memory(container_of(rcu, workqueue_struct, rcu)); }

workqueue_struct *__alloc_workqueue_key(const char *fmt, unsigned int flags, int max_active, lock_class_key *,
					const char *lock_name, ...)
{
	if ((flags & WQ_UNBOUND) && max_active == 1)
		flags |= __WQ_ORDERED;
	if ((flags & WQ_POWER_EFFICIENT) && wq_power_efficient)
		flags |= WQ_UNBOUND;

	size_t tbl_size = (flags & WQ_UNBOUND) ? static_cast<size_t>(nr_node_ids) * sizeof(pool_workqueue *) : 0;
	auto *wq = static_cast<workqueue_struct *>(kzalloc(sizeof(workqueue_struct) + tbl_size, GFP_KERNEL));
	if (!wq)
		return nullptr;
	if (flags & WQ_UNBOUND) {
		wq->unbound_attrs = alloc_workqueue_attrs();
		if (!wq->unbound_attrs) {
			kfree(wq);
			return nullptr;
		}
	}
	va_list args;
	va_start(args, lock_name);
	vsnprintf(wq->name, sizeof(wq->name), fmt, args);
	va_end(args);

	max_active = max_active ? max_active : WQ_DFL_ACTIVE;
	max_active = wq_clamp_max_active(max_active, flags, wq->name);

	wq->flags = flags;
	wq->saved_max_active = max_active;
	mutex_init(&wq->mutex);
	atomic_set(&wq->nr_pwqs_to_flush, 0);
	INIT_LIST_HEAD(&wq->pwqs);
	INIT_LIST_HEAD(&wq->flusher_queue);
	INIT_LIST_HEAD(&wq->flusher_overflow);
	INIT_LIST_HEAD(&wq->maydays);
	INIT_LIST_HEAD(&wq->list);

	if (alloc_and_link_pwqs(wq) < 0) {
		free_workqueue_attrs(wq->unbound_attrs);
		kfree(wq);
		return nullptr;
	}
	if (wq_online && (wq->flags & WQ_MEM_RECLAIM) && init_rescuer(wq) < 0)
		goto err_destroy;

	mutex_lock(&wq_pool_mutex);
	{
		mutex_lock(&wq->mutex);
		pool_workqueue *pwq;
		list_for_each_entry(pwq, &wq->pwqs, &pool_workqueue::pwqs_node)
			pwq_adjust_max_active(pwq);
		mutex_unlock(&wq->mutex);
	}
	list_add_tail_rcu(&wq->list, &workqueues);
	mutex_unlock(&wq_pool_mutex);
	return wq;

err_destroy:
	destroy_workqueue(wq);
	return nullptr;
}

void destroy_workqueue(workqueue_struct *wq)
{
	drain_workqueue(wq);

	if (wq->rescuer) {
		worker *rescuer = wq->rescuer;
		raw_spin_lock_irq(&wq_mayday_lock);
		wq->rescuer = nullptr;
		raw_spin_unlock_irq(&wq_mayday_lock);
		kthread_stop(rescuer->task);
		kfree(rescuer);
	}

	mutex_lock(&wq->mutex);
	pool_workqueue *pwq;
	list_for_each_entry(pwq, &wq->pwqs, &pool_workqueue::pwqs_node) {
		for (int i = 0; i < WORK_NR_COLORS; i++) {
			if (WARN_ON(pwq->nr_in_flight[i]))
				goto busy;
		}
		if (WARN_ON(pwq->refcnt > 1 && pwq != wq->dfl_pwq) || WARN_ON(pwq->nr_active) ||
		    WARN_ON(!list_empty(&pwq->delayed_works)))
			goto busy;
	}
	mutex_unlock(&wq->mutex);

	mutex_lock(&wq_pool_mutex);
	list_del_rcu(&wq->list);
	mutex_unlock(&wq_pool_mutex);

	if (!(wq->flags & WQ_UNBOUND)) {
		call_rcu(&wq->rcu, rcu_free_wq);
		return;
	}
	// Unbound: the workqueue goes with its last pool_workqueue.
	for (int node = 0; node < nr_node_ids; node++) {
		pwq = wq->numa_pwq_tbl[node];
		wq->numa_pwq_tbl[node] = nullptr;
		put_pwq_unlocked(pwq);
	}
	pwq = wq->dfl_pwq;
	wq->dfl_pwq = nullptr;
	put_pwq_unlocked(pwq);
	return;
busy:
	mutex_unlock(&wq->mutex);
	show_workqueue_state();
}

// ---------------------------------------------------------------------
// Operations built on queueing.

int execute_in_process_context(work_func_t fn, execute_work *ew)
{
	if (!in_interrupt()) {
		fn(&ew->work);
		return 0;
	}
	INIT_WORK(&ew->work, fn);
	schedule_work(&ew->work);
	return 1;
}

int schedule_on_each_cpu(work_func_t func)
{
	auto *works = static_cast<work_struct *>(kcalloc(nr_cpu_ids, sizeof(work_struct), GFP_KERNEL));
	if (!works)
		return -ENOMEM;
	cpus_read_lock();
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		INIT_WORK(&works[cpu], func);
		schedule_work_on(static_cast<int>(cpu), &works[cpu]);
	}
	for_each_online_cpu(cpu) flush_work(&works[cpu]);
	cpus_read_unlock();
	kfree(works);
	return 0;
}

namespace {
struct work_for_cpu {
	work_struct work;
	long (*fn)(void *);
	void *arg;
	long ret;
};
} // namespace

static void work_for_cpu_fn(work_struct *work)
{
	work_for_cpu *wfc = container_of(work, work_for_cpu, work);
	wfc->ret = wfc->fn(wfc->arg);
}

long work_on_cpu(int cpu, long (*fn)(void *), void *arg)
{
	work_for_cpu wfc = {{}, fn, arg, 0};
	INIT_WORK_ONSTACK(&wfc.work, work_for_cpu_fn);
	schedule_work_on(cpu, &wfc.work);
	flush_work(&wfc.work);
	return wfc.ret;
}

long work_on_cpu_safe(int cpu, long (*fn)(void *), void *arg)
{
	long ret = -ENODEV;
	cpus_read_lock();
	if (cpu_online(static_cast<unsigned int>(cpu)))
		ret = work_on_cpu(cpu, fn, arg);
	cpus_read_unlock();
	return ret;
}

bool workqueue_congested(int cpu, workqueue_struct *wq)
{
	rcu_read_lock();
	preempt_disable();
	if (cpu == WORK_CPU_UNBOUND)
		cpu = smp_processor_id();
	pool_workqueue *pwq;
	if (!(wq->flags & WQ_UNBOUND))
		pwq = wq->cpu_pwqs[cpu];
	else
		pwq = unbound_pwq_by_node(wq, cpu_to_node(cpu));
	bool ret = !list_empty(&pwq->delayed_works);
	preempt_enable();
	rcu_read_unlock();
	return ret;
}

unsigned int work_busy(work_struct *work)
{
	unsigned int ret = 0;
	if (work_pending(work))
		ret |= WORK_BUSY_PENDING;
	rcu_read_lock();
	worker_pool *pool = get_work_pool(work);
	if (pool) {
		unsigned long flags;
		raw_spin_lock_irqsave(&pool->lock, flags);
		if (find_worker_executing_work(pool, work))
			ret |= WORK_BUSY_RUNNING;
		raw_spin_unlock_irqrestore(&pool->lock, flags);
	}
	rcu_read_unlock();
	return ret;
}

work_struct *current_work(void)
{
	worker *w = current_wq_worker();
	return w ? w->current_work : nullptr;
}

bool current_is_workqueue_rescuer(void)
{
	worker *w = current_wq_worker();
	return w && w->rescue_wq;
}
