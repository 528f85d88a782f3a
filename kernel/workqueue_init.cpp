// Workqueue start-up in two stages, CPU hot-plug of the per-CPU pools,
// freezing and the state dump.
#include "workqueue_internal.h"
#include <korva/sched/isolation.h>
#include <korva/bug.h>
#include <korva/cpu.h>
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/nmi.h>
#include <korva/printk.h>
#include <korva/rculist.h>
#include <korva/slab.h>
#include <korva/smp.h>

static workqueue_struct *must_alloc(const char *name, unsigned int flags, int max_active)
{
	workqueue_struct *wq = alloc_workqueue("%s", flags, max_active, name);
	BUG_ON(!wq);
	return wq;
}

void __init workqueue_init_early(void)
{
	static const int std_nice[NR_STD_WORKER_POOLS] = {0, HIGHPRI_NICE_LEVEL};

	cpumask_copy(&wq_unbound_cpumask, housekeeping_cpumask(HK_FLAG_DOMAIN | HK_FLAG_WQ));

	pwq_cache = kmem_cache_create("pool_workqueue", sizeof(pool_workqueue), alignof(pool_workqueue),
				      SLAB_PANIC, nullptr);
	BUG_ON(!pwq_cache);

	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		int i = 0;
		worker_pool *pool;
		for_each_cpu_worker_pool(pool, cpu) {
			BUG_ON(init_worker_pool(pool));
			pool->cpu = static_cast<int>(cpu);
			cpumask_copy(&pool->attrs->cpumask, cpumask_of(cpu));
			pool->attrs->nice = std_nice[i++];
			pool->node = cpu_to_node(static_cast<int>(cpu));
			mutex_lock(&wq_pool_mutex);
			int id = idr_alloc(&worker_pool_idr, pool, 0, 0x7FFFFFFF, GFP_KERNEL);
			BUG_ON(id < 0);
			pool->id = id;
			mutex_unlock(&wq_pool_mutex);
		}
	}
	for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
		workqueue_attrs *attrs = alloc_workqueue_attrs();
		BUG_ON(!attrs);
		attrs->nice = std_nice[i];
		unbound_std_wq_attrs[i] = attrs;
		attrs = alloc_workqueue_attrs();
		BUG_ON(!attrs);
		attrs->nice = std_nice[i];
		attrs->no_numa = true;
		ordered_wq_attrs[i] = attrs;
	}

	system_wq = must_alloc("events", 0, 0);
	system_highpri_wq = must_alloc("events_highpri", WQ_HIGHPRI, 0);
	system_long_wq = must_alloc("events_long", 0, 0);
	system_unbound_wq = must_alloc("events_unbound", WQ_UNBOUND,
				       wq_max_active_limit(true, static_cast<int>(cpumask_weight(cpu_possible_mask))));
	system_freezable_wq = must_alloc("events_freezable", WQ_FREEZABLE, 0);
	system_power_efficient_wq = must_alloc("events_power_efficient", WQ_POWER_EFFICIENT, 0);
	system_freezable_power_efficient_wq =
		must_alloc("events_freezable_power_efficient", WQ_FREEZABLE | WQ_POWER_EFFICIENT, 0);
}

void __init workqueue_init(void)
{
	wq_numa_init();

	mutex_lock(&wq_pool_mutex);
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		worker_pool *pool;
		for_each_cpu_worker_pool(pool, cpu) pool->node = cpu_to_node(static_cast<int>(cpu));
	}
	workqueue_struct *wq;
	list_for_each_entry(wq, &workqueues, &workqueue_struct::list) {
		wq_update_unbound_numa(wq, smp_processor_id(), true);
		WARN(init_rescuer(wq), "workqueue: failed to create early rescuer for %s", wq->name);
	}
	mutex_unlock(&wq_pool_mutex);

	for_each_online_cpu(cpu) {
		worker_pool *pool;
		for_each_cpu_worker_pool(pool, cpu) {
			pool->flags &= ~POOL_DISASSOCIATED;
			BUG_ON(!create_worker(pool));
		}
	}
	for (hlist_head &bucket : unbound_pool_hash) {
		for (hlist_node *n = bucket.first; n; n = n->next)
			BUG_ON(!create_worker(container_of(n, worker_pool, hash_node)));
	}
	wq_online = true;
}

// ---------------------------------------------------------------------
// CPU hot-plug.

int workqueue_prepare_cpu(unsigned int cpu)
{
	worker_pool *pool;
	for_each_cpu_worker_pool(pool, cpu) {
		if (pool->nr_workers)
			continue;
		if (!create_worker(pool))
			return -ENOMEM;
	}
	return 0;
}

static void rebind_workers(worker_pool *pool)
{
	worker *w;
	list_for_each_entry(w, &pool->workers, &worker::node)
		WARN_ON_ONCE(set_cpus_allowed_ptr(w->task, &pool->attrs->cpumask) < 0);

	pool_lock_irq(pool);
	pool->flags &= ~POOL_DISASSOCIATED;
	list_for_each_entry(w, &pool->workers, &worker::node) {
		unsigned int worker_flags = w->flags;
		// An idle worker wakes to move to its CPU before local wake-ups
		// start to target it.
		if (worker_flags & WORKER_IDLE)
			wake_up_process(w->task);
		WARN_ON_ONCE(!(worker_flags & WORKER_UNBOUND));
		worker_flags |= WORKER_REBOUND;
		worker_flags &= ~WORKER_UNBOUND;
		WRITE_ONCE(w->flags, worker_flags);
	}
	pool_unlock_irq(pool);
}

static void restore_unbound_workers_cpumask(worker_pool *pool, int cpu)
{
	if (!cpumask_test_cpu(static_cast<unsigned int>(cpu), &pool->attrs->cpumask))
		return;
	cpumask m;
	cpumask_and(&m, &pool->attrs->cpumask, cpu_online_mask);
	worker *w;
	list_for_each_entry(w, &pool->workers, &worker::node)
		WARN_ON_ONCE(set_cpus_allowed_ptr(w->task, &m) < 0);
}

int workqueue_online_cpu(unsigned int cpu)
{
	mutex_lock(&wq_pool_mutex);
	int id = 0;
	for (;;) {
		auto *pool = static_cast<worker_pool *>(idr_get_next(&worker_pool_idr, &id));
		if (!pool)
			break;
		mutex_lock(&wq_pool_attach_mutex);
		if (pool->cpu == static_cast<int>(cpu))
			rebind_workers(pool);
		else if (pool->cpu < 0)
			restore_unbound_workers_cpumask(pool, static_cast<int>(cpu));
		mutex_unlock(&wq_pool_attach_mutex);
		id++;
	}
	workqueue_struct *wq;
	list_for_each_entry(wq, &workqueues, &workqueue_struct::list)
		wq_update_unbound_numa(wq, static_cast<int>(cpu), true);
	mutex_unlock(&wq_pool_mutex);
	return 0;
}

static void unbind_workers(int cpu)
{
	worker_pool *pool;
	for_each_cpu_worker_pool(pool, cpu) {
		mutex_lock(&wq_pool_attach_mutex);
		pool_lock_irq(pool);
		worker *w;
		list_for_each_entry(w, &pool->workers, &worker::node)
			w->flags |= WORKER_UNBOUND;
		pool->flags |= POOL_DISASSOCIATED;
		pool_unlock_irq(pool);
		mutex_unlock(&wq_pool_attach_mutex);

		// Let scheduler hooks running elsewhere see the new flags
		// before nr_running is cleared under them.
		schedule();
		atomic_set(&pool->nr_running, 0);

		pool_lock_irq(pool);
		wake_up_worker(pool);
		pool_unlock_irq(pool);
	}
}

int workqueue_offline_cpu(unsigned int cpu)
{
	if (WARN_ON(static_cast<int>(cpu) != smp_processor_id()))
		return -1;
	unbind_workers(static_cast<int>(cpu));
	mutex_lock(&wq_pool_mutex);
	workqueue_struct *wq;
	list_for_each_entry(wq, &workqueues, &workqueue_struct::list)
		wq_update_unbound_numa(wq, static_cast<int>(cpu), false);
	mutex_unlock(&wq_pool_mutex);
	return 0;
}

// ---------------------------------------------------------------------
// Freezing.

void freeze_workqueues_begin(void)
{
	mutex_lock(&wq_pool_mutex);
	WARN_ON_ONCE(workqueue_freezing);
	workqueue_freezing = true;
	workqueue_struct *wq;
	list_for_each_entry(wq, &workqueues, &workqueue_struct::list) {
		mutex_lock(&wq->mutex);
		pool_workqueue *pwq;
		list_for_each_entry(pwq, &wq->pwqs, &pool_workqueue::pwqs_node)
			pwq_adjust_max_active(pwq);
		mutex_unlock(&wq->mutex);
	}
	mutex_unlock(&wq_pool_mutex);
}

bool freeze_workqueues_busy(void)
{
	bool busy = false;
	mutex_lock(&wq_pool_mutex);
	WARN_ON_ONCE(!workqueue_freezing);
	workqueue_struct *wq;
	list_for_each_entry(wq, &workqueues, &workqueue_struct::list) {
		if (!(wq->flags & WQ_FREEZABLE))
			continue;
		rcu_read_lock();
		pool_workqueue *pwq;
		list_for_each_entry(pwq, &wq->pwqs, &pool_workqueue::pwqs_node) {
			WARN_ON_ONCE(pwq->nr_active < 0);
			if (pwq->nr_active) {
				busy = true;
				break;
			}
		}
		rcu_read_unlock();
		if (busy)
			break;
	}
	mutex_unlock(&wq_pool_mutex);
	return busy;
}

void thaw_workqueues(void)
{
	mutex_lock(&wq_pool_mutex);
	if (workqueue_freezing) {
		workqueue_freezing = false;
		workqueue_struct *wq;
		list_for_each_entry(wq, &workqueues, &workqueue_struct::list) {
			mutex_lock(&wq->mutex);
			pool_workqueue *pwq;
			list_for_each_entry(pwq, &wq->pwqs, &pool_workqueue::pwqs_node)
				pwq_adjust_max_active(pwq);
			mutex_unlock(&wq->mutex);
		}
	}
	mutex_unlock(&wq_pool_mutex);
}

// ---------------------------------------------------------------------
// State dump.

static void pr_cont_pool_info(worker_pool *pool)
{
	pr_cont(" cpus=%*pbl", nr_cpumask_bits, cpumask_bits(&pool->attrs->cpumask));
	if (pool->node >= 0)
		pr_cont(" node=%d", pool->node);
	pr_cont(" flags=0x%x nice=%d", pool->flags, pool->attrs->nice);
}

static void pr_cont_work(bool comma, work_struct *work)
{
	if (work->func == wq_barrier_func) {
		wq_barrier *barr = container_of(work, wq_barrier, work);
		pr_cont("%s BAR(%d)", comma ? "," : "", barr->task->pid);
	} else {
		pr_cont("%s %pf", comma ? "," : "", reinterpret_cast<void *>(work->func));
	}
}

static void show_pwq(pool_workqueue *pwq)
{
	worker_pool *pool = pwq->pool;
	pr_info("  pwq %d:", pool->id);
	pr_cont_pool_info(pool);
	pr_cont(" active=%d/%d refcnt=%d%s\n", pwq->nr_active, pwq->max_active, pwq->refcnt,
		!list_empty(&pwq->mayday_node) ? " MAYDAY" : "");

	bool has_in_flight = false;
	for (hlist_head &b : pool->busy_hash)
		for (hlist_node *n = b.first; n; n = n->next)
			if (container_of(n, worker, hentry)->current_pwq == pwq)
				has_in_flight = true;
	if (has_in_flight) {
		bool comma = false;
		pr_info("    in-flight:");
		for (hlist_head &b : pool->busy_hash) {
			for (hlist_node *n = b.first; n; n = n->next) {
				worker *w = container_of(n, worker, hentry);
				if (w->current_pwq != pwq)
					continue;
				pr_cont("%s %d%s:%pf", comma ? "," : "", w->task->pid,
					w == pwq->wq->rescuer ? "(RESCUER)" : "", reinterpret_cast<void *>(w->current_func));
				work_struct *work;
				list_for_each_entry(work, &w->scheduled, &work_struct::entry)
					pr_cont_work(false, work);
				comma = true;
			}
		}
		pr_cont("\n");
	}

	bool has_pending = false;
	work_struct *work;
	list_for_each_entry(work, &pool->worklist, &work_struct::entry) {
		if (get_work_pwq(work) == pwq) {
			has_pending = true;
			break;
		}
	}
	if (has_pending) {
		bool comma = false;
		pr_info("    pending:");
		list_for_each_entry(work, &pool->worklist, &work_struct::entry) {
			if (get_work_pwq(work) != pwq)
				continue;
			pr_cont_work(comma, work);
			comma = !(static_cast<unsigned long>(work->data.counter) & WORK_STRUCT_LINKED);
		}
		pr_cont("\n");
	}
	if (!list_empty(&pwq->delayed_works)) {
		bool comma = false;
		pr_info("    delayed:");
		list_for_each_entry(work, &pwq->delayed_works, &work_struct::entry) {
			pr_cont_work(comma, work);
			comma = !(static_cast<unsigned long>(work->data.counter) & WORK_STRUCT_LINKED);
		}
		pr_cont("\n");
	}
}

void show_workqueue_state(void)
{
	unsigned long flags;
	rcu_read_lock();
	pr_info("Showing busy workqueues and worker pools:\n");
	workqueue_struct *wq;
	list_for_each_entry(wq, &workqueues, &workqueue_struct::list) {
		bool idle = true;
		pool_workqueue *pwq;
		list_for_each_entry(pwq, &wq->pwqs, &pool_workqueue::pwqs_node) {
			if (pwq->nr_active || !list_empty(&pwq->delayed_works)) {
				idle = false;
				break;
			}
		}
		if (idle)
			continue;
		pr_info("workqueue %s: flags=0x%x\n", wq->name, wq->flags);
		list_for_each_entry(pwq, &wq->pwqs, &pool_workqueue::pwqs_node) {
			raw_spin_lock_irqsave(&pwq->pool->lock, flags);
			if (pwq->nr_active || !list_empty(&pwq->delayed_works))
				show_pwq(pwq);
			raw_spin_unlock_irqrestore(&pwq->pool->lock, flags);
			touch_softlockup_watchdog();
		}
	}
	int id = 0;
	for (;;) {
		auto *pool = static_cast<worker_pool *>(idr_get_next(&worker_pool_idr, &id));
		if (!pool)
			break;
		id++;
		raw_spin_lock_irqsave(&pool->lock, flags);
		if (pool->nr_workers == pool->nr_idle)
			goto next_pool;
		{
			pr_info("pool %d:", pool->id);
			pr_cont_pool_info(pool);
			pr_cont(" hung=%us workers=%d", jiffies_to_msecs(jiffies - pool->watchdog_ts) / 1000,
				pool->nr_workers);
			if (pool->manager)
				pr_cont(" manager: %d", pool->manager->task->pid);
			bool first = true;
			worker *w;
			list_for_each_entry(w, &pool->idle_list, &worker::entry) {
				pr_cont(" %s%d", first ? "idle: " : "", w->task->pid);
				first = false;
			}
			pr_cont("\n");
		}
	next_pool:
		raw_spin_unlock_irqrestore(&pool->lock, flags);
		touch_softlockup_watchdog();
	}
	rcu_read_unlock();
}
