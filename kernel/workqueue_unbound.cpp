// Unbound workqueues: attribute sets, the shared pools found by hashing
// them, pool_workqueue release, applying new attributes in prepare/commit
// steps, the system-wide unbound CPU mask and the attribute files' logic.
#include "workqueue_internal.h"
#include <korva/bug.h>
#include <korva/cpu.h>
#include <korva/errno.h>
#include <korva/jhash.h>
#include <korva/kstrtox.h>
#include <korva/moduleparam.h>
#include <korva/printk.h>
#include <korva/rculist.h>
#include <korva/slab.h>
#include <korva/sprintf.h>
#include <korva/string.h>

hlist_head unbound_pool_hash[1 << UNBOUND_POOL_HASH_ORDER];
bool wq_numa_enabled;
static cpumask **wq_numa_possible_cpumask;
static workqueue_attrs *wq_update_unbound_numa_attrs_buf;
static bool wq_disable_numa;
module_param_named(disable_numa, wq_disable_numa, bool, 0444);

void copy_workqueue_attrs(workqueue_attrs *to, const workqueue_attrs *from)
{
	to->nice = from->nice;
	cpumask_copy(&to->cpumask, &from->cpumask);
	to->no_numa = from->no_numa;
}

static u32 wqattrs_hash(const workqueue_attrs *attrs)
{
	u32 hash = jhash(&attrs->nice, sizeof(attrs->nice), 0);
	return jhash(cpumask_bits(&attrs->cpumask), BITS_TO_LONGS(nr_cpumask_bits) * sizeof(long), hash);
}

static bool wqattrs_equal(const workqueue_attrs *a, const workqueue_attrs *b)
{
	return a->nice == b->nice && cpumask_equal(&a->cpumask, &b->cpumask);
}

static void rcu_free_pool(rcu_head *rcu)
{
	worker_pool *pool = container_of(rcu, worker_pool, rcu);
	ida_destroy(&pool->worker_ida);
	free_workqueue_attrs(pool->attrs);
	kfree(pool);
}

void put_unbound_pool(worker_pool *pool)
{
	if (--pool->refcnt)
		return;
	if (WARN_ON(!(pool->cpu < 0)) || WARN_ON(!list_empty(&pool->worklist)))
		return;
	if (pool->id >= 0)
		idr_remove(&worker_pool_idr, static_cast<unsigned long>(pool->id));
	hlist_del_init(&pool->hash_node);

	// Keep managers out, then let every idle worker go.
	pool_lock_irq(pool);
	while (pool->flags & POOL_MANAGER_ACTIVE) {
		pool_unlock_irq(pool);
		wait_event(wq_manager_wait, !(READ_ONCE(pool->flags) & POOL_MANAGER_ACTIVE));
		pool_lock_irq(pool);
	}
	pool->flags |= POOL_MANAGER_ACTIVE;
	while (!list_empty(&pool->idle_list))
		destroy_worker(list_first_entry(&pool->idle_list, &worker::entry));
	WARN_ON(pool->nr_workers || pool->nr_idle);
	pool_unlock_irq(pool);

	completion detach;
	init_completion(&detach);
	bool wait = false;
	mutex_lock(&wq_pool_attach_mutex);
	if (!list_empty(&pool->workers)) {
		pool->detach_completion = &detach;
		wait = true;
	}
	mutex_unlock(&wq_pool_attach_mutex);
	if (wait)
		wait_for_completion(&detach);

	del_timer_sync(&pool->idle_timer);
	del_timer_sync(&pool->mayday_timer);
	call_rcu(&pool->rcu, rcu_free_pool);
}

static worker_pool *get_unbound_pool(const workqueue_attrs *attrs)
{
	u32 hash = wqattrs_hash(attrs);
	hlist_head *bucket = &unbound_pool_hash[wq_hash_32(hash, UNBOUND_POOL_HASH_ORDER)];
	for (hlist_node *n = bucket->first; n; n = n->next) {
		worker_pool *pool = container_of(n, worker_pool, hash_node);
		if (wqattrs_equal(pool->attrs, attrs)) {
			pool->refcnt++;
			return pool;
		}
	}
	int node = NUMA_NO_NODE;
	if (wq_numa_enabled) {
		for (int n = 0; n < nr_node_ids; n++) {
			if (bitmap_subset(cpumask_bits(&attrs->cpumask), cpumask_bits(wq_numa_possible_cpumask[n]),
					  nr_cpumask_bits)) {
				node = n;
				break;
			}
		}
	}
	auto *pool = static_cast<worker_pool *>(kzalloc(sizeof(worker_pool), GFP_KERNEL));
	if (!pool || init_worker_pool(pool) < 0)
		goto fail;
	copy_workqueue_attrs(pool->attrs, attrs);
	pool->node = node;
	pool->attrs->no_numa = false;
	{
		int id = idr_alloc(&worker_pool_idr, pool, 0, 0x7FFFFFFF, GFP_KERNEL);
		if (id < 0)
			goto fail;
		pool->id = id;
	}
	if (wq_online && !create_worker(pool))
		goto fail;
	hlist_add_head(&pool->hash_node, bucket);
	return pool;
fail:
	if (pool) {
		if (pool->attrs)
			put_unbound_pool(pool);
		else
			kfree(pool);
	}
	return nullptr;
}

static pool_workqueue *alloc_unbound_pwq(workqueue_struct *wq, const workqueue_attrs *attrs)
{
	worker_pool *pool = get_unbound_pool(attrs);
	if (!pool)
		return nullptr;
	auto *pwq = static_cast<pool_workqueue *>(kmem_cache_alloc(pwq_cache, GFP_KERNEL));
	if (!pwq) {
		put_unbound_pool(pool);
		return nullptr;
	}
	init_pwq(pwq, wq, pool);
	return pwq;
}

static void rcu_free_pwq(rcu_head *rcu) { kmem_cache_free(pwq_cache, container_of(rcu, pool_workqueue, rcu)); }

void pwq_unbound_release_workfn(work_struct *work)
{
	pool_workqueue *pwq = container_of(work, pool_workqueue, unbound_release_work);
	workqueue_struct *wq = pwq->wq;
	worker_pool *pool = pwq->pool;
	bool is_last = false;

	if (!list_empty(&pwq->pwqs_node)) {
		if (WARN_ON_ONCE(!(wq->flags & WQ_UNBOUND)))
			return;
		mutex_lock(&wq->mutex);
		list_del_rcu(&pwq->pwqs_node);
		is_last = list_empty(&wq->pwqs);
		mutex_unlock(&wq->mutex);
	}
	mutex_lock(&wq_pool_mutex);
	put_unbound_pool(pool);
	mutex_unlock(&wq_pool_mutex);
	call_rcu(&pwq->rcu, rcu_free_pwq);
	if (is_last)
		call_rcu(&wq->rcu, rcu_free_wq);
}

// ---------------------------------------------------------------------
// Applying attributes.

// Whether `node` needs a pool_workqueue of its own for `attrs`, and the
// CPUs it would use in `mask`.
static bool wq_calc_node_cpumask(const workqueue_attrs *attrs, int node, int cpu_going_down, cpumask *mask)
{
	if (!wq_numa_enabled || attrs->no_numa)
		goto use_dfl;
	cpumask_and(mask, cpumask_of_node(node), cpu_online_mask);
	cpumask_and(mask, mask, &attrs->cpumask);
	if (cpu_going_down >= 0)
		cpumask_clear_cpu(static_cast<unsigned int>(cpu_going_down), mask);
	if (cpumask_empty(mask))
		goto use_dfl;
	cpumask_and(mask, &attrs->cpumask, wq_numa_possible_cpumask[node]);
	if (cpumask_empty(mask)) {
		static bool warned;
		if (!warned) {
			warned = true;
			pr_warn("WARNING: workqueue cpumask: online intersect > possible intersect\n");
		}
		return false;
	}
	return !cpumask_equal(mask, &attrs->cpumask);
use_dfl:
	cpumask_copy(mask, &attrs->cpumask);
	return false;
}

namespace {
struct apply_wqattrs_ctx {
	workqueue_struct *wq;
	workqueue_attrs *attrs;
	list_head list;
	pool_workqueue *dfl_pwq;
	pool_workqueue *pwq_tbl[];
};
} // namespace

static void apply_wqattrs_cleanup(apply_wqattrs_ctx *ctx)
{
	if (!ctx)
		return;
	for (int node = 0; node < nr_node_ids; node++)
		put_pwq_unlocked(ctx->pwq_tbl[node]);
	put_pwq_unlocked(ctx->dfl_pwq);
	free_workqueue_attrs(ctx->attrs);
	kfree(ctx);
}

static apply_wqattrs_ctx *apply_wqattrs_prepare(workqueue_struct *wq, const workqueue_attrs *attrs)
{
	auto *ctx = static_cast<apply_wqattrs_ctx *>(
		kzalloc(sizeof(apply_wqattrs_ctx) + nr_node_ids * sizeof(pool_workqueue *), GFP_KERNEL));
	workqueue_attrs *new_attrs = alloc_workqueue_attrs();
	workqueue_attrs *tmp_attrs = alloc_workqueue_attrs();
	if (!ctx || !new_attrs || !tmp_attrs)
		goto out_free;
	INIT_LIST_HEAD(&ctx->list);

	copy_workqueue_attrs(new_attrs, attrs);
	cpumask_and(&new_attrs->cpumask, &new_attrs->cpumask, &wq_unbound_cpumask);
	if (unlikely(cpumask_empty(&new_attrs->cpumask)))
		cpumask_copy(&new_attrs->cpumask, &wq_unbound_cpumask);

	// The default pool_workqueue always exists: the fallback of every
	// node while CPUs come and go.
	ctx->dfl_pwq = alloc_unbound_pwq(wq, new_attrs);
	if (!ctx->dfl_pwq)
		goto out_free;
	copy_workqueue_attrs(tmp_attrs, new_attrs);
	for (int node = 0; node < nr_node_ids; node++) {
		if (wq_calc_node_cpumask(new_attrs, node, -1, &tmp_attrs->cpumask)) {
			ctx->pwq_tbl[node] = alloc_unbound_pwq(wq, tmp_attrs);
			if (!ctx->pwq_tbl[node])
				goto out_free;
		} else {
			ctx->dfl_pwq->refcnt++;
			ctx->pwq_tbl[node] = ctx->dfl_pwq;
		}
	}
	free_workqueue_attrs(tmp_attrs);
	copy_workqueue_attrs(new_attrs, attrs);
	cpumask_and(&new_attrs->cpumask, &new_attrs->cpumask, cpu_possible_mask);
	ctx->attrs = new_attrs;
	ctx->wq = wq;
	return ctx;
out_free:
	free_workqueue_attrs(tmp_attrs);
	free_workqueue_attrs(new_attrs);
	apply_wqattrs_cleanup(ctx);
	return nullptr;
}

static pool_workqueue *numa_pwq_tbl_install(workqueue_struct *wq, int node, pool_workqueue *pwq)
{
	link_pwq(pwq);
	pool_workqueue *old = wq->numa_pwq_tbl[node];
	rcu_assign_pointer(wq->numa_pwq_tbl[node], pwq);
	return old;
}

static void apply_wqattrs_commit(apply_wqattrs_ctx *ctx)
{
	workqueue_struct *wq = ctx->wq;
	mutex_lock(&wq->mutex);
	copy_workqueue_attrs(wq->unbound_attrs, ctx->attrs);
	for (int node = 0; node < nr_node_ids; node++)
		ctx->pwq_tbl[node] = numa_pwq_tbl_install(wq, node, ctx->pwq_tbl[node]);
	link_pwq(ctx->dfl_pwq);
	pool_workqueue *old = wq->dfl_pwq;
	rcu_assign_pointer(wq->dfl_pwq, ctx->dfl_pwq);
	ctx->dfl_pwq = old;
	mutex_unlock(&wq->mutex);
}

int apply_workqueue_attrs_locked(workqueue_struct *wq, const workqueue_attrs *attrs)
{
	if (WARN_ON(!(wq->flags & WQ_UNBOUND)))
		return -EINVAL;
	if (!list_empty(&wq->pwqs)) {
		if (WARN_ON(wq->flags & __WQ_ORDERED_EXPLICIT))
			return -EINVAL;
		wq->flags &= ~__WQ_ORDERED;
	}
	apply_wqattrs_ctx *ctx = apply_wqattrs_prepare(wq, attrs);
	if (!ctx)
		return -ENOMEM;
	apply_wqattrs_commit(ctx);
	apply_wqattrs_cleanup(ctx);
	return 0;
}

int apply_workqueue_attrs(workqueue_struct *wq, const workqueue_attrs *attrs)
{
	cpus_read_lock();
	mutex_lock(&wq_pool_mutex);
	int ret = apply_workqueue_attrs_locked(wq, attrs);
	mutex_unlock(&wq_pool_mutex);
	cpus_read_unlock();
	return ret;
}

// Under CPU-hotplug exclusion and wq_pool_mutex.
void wq_update_unbound_numa(workqueue_struct *wq, int cpu, bool online)
{
	if (!wq_numa_enabled || !(wq->flags & WQ_UNBOUND) || wq->unbound_attrs->no_numa)
		return;
	int node = cpu_to_node(cpu);
	int cpu_off = online ? -1 : cpu;
	workqueue_attrs *target_attrs = wq_update_unbound_numa_attrs_buf;
	copy_workqueue_attrs(target_attrs, wq->unbound_attrs);

	pool_workqueue *old_pwq = nullptr, *pwq;
	pwq = node >= 0 ? wq->numa_pwq_tbl[node] : wq->dfl_pwq;
	if (node >= 0 && wq_calc_node_cpumask(wq->dfl_pwq->pool->attrs, node, cpu_off, &target_attrs->cpumask)) {
		if (cpumask_equal(&target_attrs->cpumask, &pwq->pool->attrs->cpumask))
			return;
		pwq = alloc_unbound_pwq(wq, target_attrs);
		if (!pwq) {
			pr_warn("workqueue: allocation failed while updating NUMA affinity of \"%s\"\n", wq->name);
		} else {
			mutex_lock(&wq->mutex);
			old_pwq = numa_pwq_tbl_install(wq, node, pwq);
			mutex_unlock(&wq->mutex);
			put_pwq_unlocked(old_pwq);
			return;
		}
	}
	if (node < 0)
		return;
	mutex_lock(&wq->mutex);
	pool_lock_irq(wq->dfl_pwq->pool);
	get_pwq(wq->dfl_pwq);
	pool_unlock_irq(wq->dfl_pwq->pool);
	old_pwq = numa_pwq_tbl_install(wq, node, wq->dfl_pwq);
	mutex_unlock(&wq->mutex);
	put_pwq_unlocked(old_pwq);
}

void wq_numa_init(void)
{
	if (nr_node_ids <= 1)
		return;
	if (wq_disable_numa) {
		pr_info("workqueue: NUMA affinity support disabled\n");
		return;
	}
	wq_update_unbound_numa_attrs_buf = alloc_workqueue_attrs();
	BUG_ON(!wq_update_unbound_numa_attrs_buf);
	auto **tbl = static_cast<cpumask **>(kcalloc(static_cast<size_t>(nr_node_ids), sizeof(cpumask *), GFP_KERNEL));
	BUG_ON(!tbl);
	for (int node = 0; node < nr_node_ids; node++) {
		tbl[node] = static_cast<cpumask *>(kzalloc(sizeof(cpumask), GFP_KERNEL));
		BUG_ON(!tbl[node]);
	}
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		int node = cpu_to_node(static_cast<int>(cpu));
		if (WARN_ON(node == NUMA_NO_NODE)) {
			pr_warn("workqueue: NUMA node mapping not available for cpu%d, disabling NUMA support\n",
				static_cast<int>(cpu));
			return;
		}
		cpumask_set_cpu(cpu, tbl[node]);
	}
	wq_numa_possible_cpumask = tbl;
	wq_numa_enabled = true;
}

int workqueue_set_unbound_cpumask(cpumask *mask)
{
	int ret = 0;
	cpumask_and(mask, mask, cpu_possible_mask);
	if (cpumask_empty(mask))
		return -EINVAL;
	cpus_read_lock();
	mutex_lock(&wq_pool_mutex);
	if (cpumask_equal(mask, &wq_unbound_cpumask))
		goto out;
	{
		cpumask saved;
		cpumask_copy(&saved, &wq_unbound_cpumask);
		cpumask_copy(&wq_unbound_cpumask, mask);
		LIST_HEAD(ctxs);
		workqueue_struct *wq;
		list_for_each_entry(wq, &workqueues, &workqueue_struct::list) {
			if (!(wq->flags & WQ_UNBOUND) || (wq->flags & __WQ_ORDERED))
				continue;
			apply_wqattrs_ctx *ctx = apply_wqattrs_prepare(wq, wq->unbound_attrs);
			if (!ctx) {
				ret = -ENOMEM;
				break;
			}
			list_add_tail(&ctx->list, &ctxs);
		}
		apply_wqattrs_ctx *ctx, *n;
		list_for_each_entry_safe(ctx, n, &ctxs, &apply_wqattrs_ctx::list) {
			if (!ret)
				apply_wqattrs_commit(ctx);
			apply_wqattrs_cleanup(ctx);
		}
		if (ret < 0)
			cpumask_copy(&wq_unbound_cpumask, &saved);
	}
out:
	mutex_unlock(&wq_pool_mutex);
	cpus_read_unlock();
	return ret;
}

// ---------------------------------------------------------------------
// Attribute files' logic; the files themselves come with sysfs.

ssize_t wq_per_cpu_show(workqueue_struct *wq, char *buf)
{
	return scnprintf(buf, 4096, "%d\n", !(wq->flags & WQ_UNBOUND));
}

ssize_t wq_max_active_show(workqueue_struct *wq, char *buf) { return scnprintf(buf, 4096, "%d\n", wq->saved_max_active); }

ssize_t wq_max_active_store(workqueue_struct *wq, const char *buf, size_t count)
{
	int val;
	if (sscanf(buf, "%d", &val) != 1 || val <= 0)
		return -EINVAL;
	workqueue_set_max_active(wq, val);
	return static_cast<ssize_t>(count);
}

ssize_t wq_pool_ids_show(workqueue_struct *wq, char *buf)
{
	const char *delim = "";
	int written = 0;
	cpus_read_lock();
	rcu_read_lock();
	for (int node = 0; node < nr_node_ids; node++) {
		written += scnprintf(buf + written, static_cast<size_t>(4096 - written), "%s%d:%d", delim, node,
				     wq->numa_pwq_tbl[node]->pool->id);
		delim = " ";
	}
	written += scnprintf(buf + written, static_cast<size_t>(4096 - written), "\n");
	rcu_read_unlock();
	cpus_read_unlock();
	return written;
}

ssize_t wq_nice_show(workqueue_struct *wq, char *buf)
{
	mutex_lock(&wq->mutex);
	int written = scnprintf(buf, 4096, "%d\n", wq->unbound_attrs->nice);
	mutex_unlock(&wq->mutex);
	return written;
}

static workqueue_attrs *wq_sysfs_prep_attrs(workqueue_struct *wq)
{
	workqueue_attrs *attrs = alloc_workqueue_attrs();
	if (!attrs)
		return nullptr;
	copy_workqueue_attrs(attrs, wq->unbound_attrs);
	return attrs;
}

// Applies a copy of the attributes changed by edit (which returns 0 or an
// error) under the locks every unbound attribute store takes.
template <typename F> static ssize_t wq_apply_attr(workqueue_struct *wq, size_t count, F edit)
{
	cpus_read_lock();
	mutex_lock(&wq_pool_mutex);
	int ret = -ENOMEM;
	workqueue_attrs *attrs = wq_sysfs_prep_attrs(wq);
	if (attrs) {
		ret = edit(attrs);
		if (!ret)
			ret = apply_workqueue_attrs_locked(wq, attrs);
	}
	mutex_unlock(&wq_pool_mutex);
	cpus_read_unlock();
	free_workqueue_attrs(attrs);
	return ret ?: static_cast<ssize_t>(count);
}

ssize_t wq_nice_store(workqueue_struct *wq, const char *buf, size_t count)
{
	return wq_apply_attr(wq, count, [buf](workqueue_attrs *attrs) {
		int nice;
		if (sscanf(buf, "%d", &nice) == 1 && nice >= -20 && nice <= 19) {
			attrs->nice = nice;
			return 0;
		}
		return -EINVAL;
	});
}

ssize_t wq_numa_show(workqueue_struct *wq, char *buf)
{
	mutex_lock(&wq->mutex);
	int written = scnprintf(buf, 4096, "%d\n", !wq->unbound_attrs->no_numa);
	mutex_unlock(&wq->mutex);
	return written;
}

ssize_t wq_numa_store(workqueue_struct *wq, const char *buf, size_t count)
{
	return wq_apply_attr(wq, count, [buf](workqueue_attrs *attrs) {
		int v;
		if (sscanf(buf, "%d", &v) != 1)
			return -EINVAL;
		attrs->no_numa = !v;
		return 0;
	});
}
