// Unbound workqueues on a machine with memory nodes (QEMU "-numa", two
// nodes of two CPUs each in CI): one pool_workqueue per node on the node's
// CPUs, shared pools for equal attributes, work queued on a node running
// there, and the node's entry following its CPUs through hot-plug.
#include <korva/cpu.h>
#include <korva/cpumask.h>
#include <korva/jiffies.h>
#include <korva/ktest.h>
#include <korva/kthread.h>
#include <korva/nodemask.h>
#include <korva/rcupdate.h>
#include <korva/sched.h>
#include <korva/smp.h>
#include <korva/workqueue.h>

#include "../workqueue_internal.h"

namespace {

// The node's online CPUs, as its pool_workqueue should use them.
void node_online_cpus(int node, cpumask *out)
{
	cpumask_and(out, cpumask_of_node(node), cpu_online_mask);
}

// The highest node with at least two online CPUs, or -1.
int node_with_two_cpus(void)
{
	for (int node = nr_node_ids - 1; node >= 0; node--) {
		cpumask m;
		node_online_cpus(node, &m);
		if (cpumask_weight(&m) >= 2 && !cpumask_test_cpu(0, &m))
			return node;
	}
	return -1;
}

struct where_work {
	work_struct work;
	volatile int cpu;
};

void where_fn(work_struct *w) { container_of(w, where_work, work)->cpu = smp_processor_id(); }

struct queue_from {
	workqueue_struct *wq;
	where_work *ww;
	volatile int done;
};

int queue_from_fn(void *arg)
{
	auto *q = static_cast<queue_from *>(arg);
	queue_work(q->wq, &q->ww->work);
	WRITE_ONCE(q->done, 1);
	return 0;
}

} // namespace

KTEST(workqueue_numa, per_node_pool_workqueues)
{
	workqueue_struct *wq = alloc_workqueue("wq_numa_a", WQ_UNBOUND, 0);
	workqueue_struct *wq2 = alloc_workqueue("wq_numa_b", WQ_UNBOUND, 0);
	workqueue_struct *owq = alloc_ordered_workqueue("wq_numa_o", 0);
	KASSERT_TRUE(wq && wq2 && owq);
	mutex_lock(&wq_pool_mutex);
	for (int node = 0; node < nr_node_ids; node++) {
		pool_workqueue *pwq = wq->numa_pwq_tbl[node];
		KEXPECT_TRUE(owq->numa_pwq_tbl[node] == owq->dfl_pwq);
		cpumask m;
		node_online_cpus(node, &m);
		if (!wq_numa_enabled || cpumask_empty(&m) || cpumask_equal(&m, &wq_unbound_cpumask)) {
			KEXPECT_TRUE(pwq == wq->dfl_pwq);
			continue;
		}
		KEXPECT_TRUE(pwq != wq->dfl_pwq);
		KEXPECT_TRUE(cpumask_equal(&pwq->pool->attrs->cpumask, &m));
		KEXPECT_EQ(pwq->pool->node, node);
		// Equal attributes share the pool.
		KEXPECT_EQ(wq2->numa_pwq_tbl[node]->pool->id, pwq->pool->id);
	}
	mutex_unlock(&wq_pool_mutex);

	int node = node_with_two_cpus();
	if (node >= 0) {
		where_work ww;
		INIT_WORK(&ww.work, where_fn);
		ww.cpu = -1;
		queue_from q = {wq, &ww, 0};
		task_struct *t = kthread_create(queue_from_fn, &q, "wq_numa_q");
		kthread_bind(t, cpumask_first(cpumask_of_node(node)));
		wake_up_process(t);
		while (!READ_ONCE(q.done))
			schedule_timeout_uninterruptible(1);
		flush_work(&ww.work);
		KEXPECT_EQ(cpu_to_node(ww.cpu), node);
	}
	destroy_workqueue(owq);
	destroy_workqueue(wq2);
	destroy_workqueue(wq);
}

KTEST(workqueue_numa, node_entry_follows_hotplug)
{
	int node = node_with_two_cpus();
	if (!wq_numa_enabled || node < 0)
		KTEST_SKIP("needs a second memory node with two CPUs");
	workqueue_struct *wq = alloc_workqueue("wq_numa_hp", WQ_UNBOUND, 0);
	KASSERT_TRUE(wq != nullptr);
	cpumask cpus;
	node_online_cpus(node, &cpus);
	unsigned int first = cpumask_first(&cpus);
	unsigned int second = cpumask_next(static_cast<int>(first), &cpus);

	// The entry keeps the node's possible CPUs while one of them is on line.
	KEXPECT_EQ(cpu_down(second), 0);
	mutex_lock(&wq_pool_mutex);
	KEXPECT_TRUE(wq->numa_pwq_tbl[node] != wq->dfl_pwq);
	KEXPECT_TRUE(cpumask_equal(&wq->numa_pwq_tbl[node]->pool->attrs->cpumask, &cpus));
	mutex_unlock(&wq_pool_mutex);

	KEXPECT_EQ(cpu_down(first), 0);
	mutex_lock(&wq_pool_mutex);
	KEXPECT_TRUE(wq->numa_pwq_tbl[node] == wq->dfl_pwq);
	mutex_unlock(&wq_pool_mutex);

	KEXPECT_EQ(cpu_up(first), 0);
	mutex_lock(&wq_pool_mutex);
	KEXPECT_TRUE(cpumask_equal(&wq->numa_pwq_tbl[node]->pool->attrs->cpumask, &cpus));
	mutex_unlock(&wq_pool_mutex);
	KEXPECT_EQ(cpu_up(second), 0);
	mutex_lock(&wq_pool_mutex);
	KEXPECT_TRUE(cpumask_equal(&wq->numa_pwq_tbl[node]->pool->attrs->cpumask, &cpus));
	mutex_unlock(&wq_pool_mutex);
	destroy_workqueue(wq);
}
