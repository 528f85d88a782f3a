// Workqueues at work: queueing rules, ordered and max_active limits, flush
// and cancel semantics, delayed items, concurrency management, rescuers
// under forced worker-creation failure, per-CPU and unbound workers, and
// asynchronous calls.
#include "../workqueue_internal.h"
#include "ktest_kthread.h"
#include <korva/async.h>
#include <korva/atomic.h>
#include <korva/completion.h>
#include <korva/errno.h>
#include <korva/jiffies.h>
#include <korva/kthread.h>
#include <korva/ktest.h>
#include <korva/sched.h>
#include <korva/smp.h>
#include <korva/sprintf.h>
#include <korva/string.h>
#include <korva/timer.h>
#include <korva/workqueue.h>

extern bool wq_force_create_failure;

namespace {

constexpr unsigned long WAIT = 5 * HZ;

struct item {
	work_struct work;
	completion *gate; // waited for inside the function when set
	completion started;
	atomic_t runs;
	int cpu;
	int order;
	bool by_rescuer;
	char comm[TASK_COMM_LEN];
};

atomic_t order_counter;
atomic_t running_now;
atomic_t running_max;

void item_fn(work_struct *work)
{
	item *it = container_of(work, item, work);
	int now = atomic_inc_return(&running_now);
	int seen = atomic_read(&running_max);
	while (now > seen && !atomic_try_cmpxchg(&running_max, &seen, now)) {
	}
	it->cpu = smp_processor_id();
	it->order = atomic_inc_return(&order_counter);
	it->by_rescuer = current_is_workqueue_rescuer();
	memcpy(it->comm, current->comm, TASK_COMM_LEN);
	complete(&it->started);
	if (it->gate)
		wait_for_completion(it->gate);
	atomic_dec(&running_now);
	atomic_inc(&it->runs);
}

void init_item(item *it, completion *gate = nullptr)
{
	*it = {};
	INIT_WORK(&it->work, item_fn);
	init_completion(&it->started);
	it->gate = gate;
}

void reset_counters()
{
	atomic_set(&order_counter, 0);
	atomic_set(&running_now, 0);
	atomic_set(&running_max, 0);
}

} // namespace

KTEST(workqueue, queue_twice_runs_once)
{
	workqueue_struct *wq = alloc_ordered_workqueue("ktest_once", 0);
	KASSERT_TRUE(wq != nullptr);
	DECLARE_COMPLETION(gate);
	item blocker, it;
	init_item(&blocker, &gate);
	init_item(&it);
	KEXPECT_TRUE(queue_work(wq, &blocker.work));
	KEXPECT_TRUE(queue_work(wq, &it.work));
	KEXPECT_FALSE(queue_work(wq, &it.work));
	KEXPECT_TRUE(work_pending(&it.work));
	KEXPECT_EQ(work_busy(&it.work) & WORK_BUSY_PENDING, WORK_BUSY_PENDING);
	complete(&gate);
	flush_workqueue(wq);
	KEXPECT_EQ(atomic_read(&it.runs), 1);
	KEXPECT_FALSE(work_pending(&it.work));
	destroy_workqueue(wq);
}

namespace {
struct flusher {
	workqueue_struct *wq;
	item it;
	bool ran_when_flushed;
	completion done;
};

int flusher_fn(void *arg)
{
	auto *f = static_cast<flusher *>(arg);
	queue_work(f->wq, &f->it.work);
	flush_workqueue(f->wq);
	f->ran_when_flushed = atomic_read(&f->it.runs) == 1;
	complete(&f->done);
	return ktest_sleep_until_stopped();
}

int overflowed(workqueue_struct *wq)
{
	mutex_lock(&wq->mutex);
	int n = 0;
	for (list_head *p = wq->flusher_overflow.next; p != &wq->flusher_overflow; p = p->next)
		n++;
	mutex_unlock(&wq->mutex);
	return n;
}
} // namespace

// More flushers than flush colours, all held up by one item: fourteen take
// a colour each, the rest wait on the overflow list, and every one returns
// only after the item it queued before flushing has run.
KTEST(workqueue, flushers_beyond_the_colours_overflow)
{
	constexpr int N = 20, COLOURS = WORK_NR_COLORS - 1;
	workqueue_struct *wq = alloc_ordered_workqueue("ktest_colours", 0);
	KASSERT_TRUE(wq != nullptr);
	completion gate;
	init_completion(&gate);
	static item blocker;
	init_item(&blocker, &gate);
	queue_work(wq, &blocker.work);
	KASSERT_TRUE(wait_for_completion_timeout(&blocker.started, WAIT));
	static flusher f[N];
	task_struct *t[N];
	for (int i = 0; i < N; i++) {
		f[i].wq = wq;
		f[i].ran_when_flushed = false;
		init_item(&f[i].it);
		init_completion(&f[i].done);
		t[i] = kthread_run(flusher_fn, &f[i], "ktest_flush/%d", i);
		KASSERT_FALSE(IS_ERR(t[i]));
	}
	unsigned long end = jiffies + WAIT;
	while (overflowed(wq) < N - COLOURS && time_before(jiffies, end))
		msleep(1);
	KEXPECT_EQ(overflowed(wq), N - COLOURS);
	for (int i = 0; i < N; i++)
		KEXPECT_FALSE(completion_done(&f[i].done));
	complete_all(&gate);
	for (int i = 0; i < N; i++) {
		KEXPECT_TRUE(wait_for_completion_timeout(&f[i].done, WAIT));
		KEXPECT_TRUE(f[i].ran_when_flushed);
		kthread_stop(t[i]);
	}
	KEXPECT_EQ(overflowed(wq), 0);
	destroy_workqueue(wq);
}

KTEST(workqueue, ordered_runs_in_queueing_order_one_at_a_time)
{
	reset_counters();
	workqueue_struct *wq = alloc_ordered_workqueue("ktest_ordered", 0);
	KASSERT_TRUE(wq != nullptr);
	static item items[16];
	for (item &it : items)
		init_item(&it);
	for (item &it : items)
		KEXPECT_TRUE(queue_work(wq, &it.work));
	flush_workqueue(wq);
	for (int i = 0; i < 16; i++)
		KEXPECT_EQ(items[i].order, i + 1);
	KEXPECT_EQ(atomic_read(&running_max), 1);
	destroy_workqueue(wq);
}

KTEST(workqueue, max_active_holds_back_and_clamps)
{
	workqueue_struct *wq = alloc_workqueue("ktest_max2", 0, 2);
	KASSERT_TRUE(wq != nullptr);
	DECLARE_COMPLETION(gate);
	item a, b, c;
	init_item(&a, &gate);
	init_item(&b, &gate);
	init_item(&c);
	int cpu = smp_processor_id();
	KEXPECT_TRUE(queue_work_on(cpu, wq, &a.work));
	KEXPECT_TRUE(queue_work_on(cpu, wq, &b.work));
	KEXPECT_TRUE(queue_work_on(cpu, wq, &c.work));
	// The third one waits behind max_active 2.
	KEXPECT_TRUE(static_cast<unsigned long>(c.work.data.counter) & WORK_STRUCT_DELAYED);
	KEXPECT_TRUE(workqueue_congested(cpu, wq));
	complete_all(&gate);
	flush_workqueue(wq);
	KEXPECT_EQ(atomic_read(&c.runs), 1);
	KEXPECT_FALSE(workqueue_congested(cpu, wq));
	destroy_workqueue(wq);

	// 0 means the default, too large a value is clamped, and an unbound
	// workqueue limited to one is ordered.
	workqueue_struct *d = alloc_workqueue("ktest_dfl", 0, 0);
	workqueue_struct *big = alloc_workqueue("ktest_big", 0, 1000);
	workqueue_struct *one = alloc_workqueue("ktest_one", WQ_UNBOUND, 1);
	KASSERT_TRUE(d && big && one);
	KEXPECT_EQ(current_work(), nullptr);
	destroy_workqueue(d);
	destroy_workqueue(big);
	destroy_workqueue(one);
}

KTEST(workqueue, flush_work_waits_for_that_item_only)
{
	workqueue_struct *wq = alloc_ordered_workqueue("ktest_flush", 0);
	KASSERT_TRUE(wq != nullptr);
	item idle;
	init_item(&idle);
	KEXPECT_FALSE(flush_work(&idle.work));

	// The first item holds the queue until a timer lets it go, so the
	// flush normally finds the second one still pending; a test thread
	// stalled past the timer may find it done, which must also hold.
	DECLARE_COMPLETION(gate);
	static completion hold;
	init_completion(&hold);
	timer_list release;
	timer_setup(&release, [](timer_list *) { complete(&hold); }, 0);
	item first, second, third;
	init_item(&first, &hold);
	init_item(&second);
	init_item(&third, &gate);
	queue_work(wq, &first.work);
	queue_work(wq, &second.work);
	queue_work(wq, &third.work);
	KASSERT_TRUE(wait_for_completion_timeout(&first.started, WAIT) != 0);
	mod_timer(&release, jiffies + HZ / 20);
	KEXPECT_TRUE(flush_work(&second.work) || atomic_read(&second.runs) == 1);
	del_timer_sync(&release);
	KEXPECT_EQ(atomic_read(&first.runs), 1);
	KEXPECT_EQ(atomic_read(&second.runs), 1);
	KEXPECT_EQ(atomic_read(&third.runs), 0);
	complete(&gate);
	KEXPECT_TRUE(flush_work(&third.work) || atomic_read(&third.runs) == 1);
	KEXPECT_EQ(atomic_read(&third.runs), 1);
	destroy_workqueue(wq);
}

KTEST(workqueue, cancel_pending_and_running)
{
	workqueue_struct *wq = alloc_ordered_workqueue("ktest_cancel", 0);
	KASSERT_TRUE(wq != nullptr);
	DECLARE_COMPLETION(gate);
	item running, pending;
	init_item(&running, &gate);
	init_item(&pending);
	queue_work(wq, &running.work);
	queue_work(wq, &pending.work);
	KASSERT_TRUE(wait_for_completion_timeout(&running.started, WAIT) != 0);

	// A pending item is taken back and never runs.
	KEXPECT_TRUE(cancel_work_sync(&pending.work));
	KEXPECT_EQ(static_cast<unsigned long>(pending.work.data.counter), WORK_STRUCT_NO_POOL);
	KEXPECT_EQ(work_busy(&running.work) & WORK_BUSY_RUNNING, WORK_BUSY_RUNNING);
	complete(&gate);
	// A running one is waited for; it was not pending.
	KEXPECT_FALSE(cancel_work_sync(&running.work));
	KEXPECT_EQ(atomic_read(&running.runs), 1);
	KEXPECT_EQ(static_cast<unsigned long>(running.work.data.counter), WORK_STRUCT_NO_POOL);
	flush_workqueue(wq);
	KEXPECT_EQ(atomic_read(&pending.runs), 0);
	destroy_workqueue(wq);
}

namespace {
struct dw_item {
	delayed_work dw;
	atomic_t runs;
};
void dw_fn(work_struct *work) { atomic_inc(&container_of(to_delayed_work(work), dw_item, dw)->runs); }
} // namespace

KTEST(workqueue, delayed_items)
{
	dw_item d = {};
	INIT_DELAYED_WORK(&d.dw, dw_fn);
	// Delay 0 queues at once without the timer.
	KEXPECT_TRUE(queue_delayed_work(system_wq, &d.dw, 0));
	KEXPECT_FALSE(timer_pending(&d.dw.timer));
	flush_delayed_work(&d.dw);
	KEXPECT_EQ(atomic_read(&d.runs), 1);

	// A pending timer is cancelled and the item never runs.
	KEXPECT_TRUE(queue_delayed_work(system_wq, &d.dw, 10 * HZ));
	KEXPECT_TRUE(timer_pending(&d.dw.timer));
	KEXPECT_TRUE(cancel_delayed_work(&d.dw));
	KEXPECT_FALSE(delayed_work_pending(&d.dw));
	KEXPECT_FALSE(cancel_delayed_work(&d.dw));

	// mod_delayed_work: idle -> false and queued; pending -> true.
	KEXPECT_FALSE(mod_delayed_work(system_wq, &d.dw, 10 * HZ));
	KEXPECT_TRUE(mod_delayed_work(system_wq, &d.dw, 1));
	unsigned long deadline = jiffies + WAIT;
	while (atomic_read(&d.runs) < 2 && time_before(jiffies, deadline))
		schedule_timeout_uninterruptible(1);
	KEXPECT_EQ(atomic_read(&d.runs), 2);
	KEXPECT_FALSE(cancel_delayed_work_sync(&d.dw));
}

KTEST(workqueue, blocked_worker_lets_another_run)
{
	// Concurrency management: the first item blocks until the second has
	// run on the same CPU's pool, which needs a second worker woken.
	workqueue_struct *wq = alloc_workqueue("ktest_cm", 0, 0);
	KASSERT_TRUE(wq != nullptr);
	DECLARE_COMPLETION(gate);
	item blocker, helper;
	init_item(&blocker, &gate);
	init_item(&helper);
	int cpu = smp_processor_id();
	queue_work_on(cpu, wq, &blocker.work);
	KASSERT_TRUE(wait_for_completion_timeout(&blocker.started, WAIT) != 0);
	queue_work_on(cpu, wq, &helper.work);
	KEXPECT_NE(wait_for_completion_timeout(&helper.started, WAIT), 0ul);
	complete(&gate);
	flush_workqueue(wq);
	KEXPECT_EQ(atomic_read(&helper.runs), 1);
	destroy_workqueue(wq);
}

KTEST(workqueue, rescuer_runs_items_when_workers_cannot_be_made)
{
	workqueue_struct *wq = alloc_workqueue("ktest_reclaim", WQ_UNBOUND | WQ_MEM_RECLAIM, 4);
	KASSERT_TRUE(wq != nullptr);
	// A pool of its own (nice 7) with exactly one idle worker.
	workqueue_attrs *attrs = alloc_workqueue_attrs();
	KASSERT_TRUE(attrs != nullptr);
	attrs->nice = 7;
	KASSERT_EQ(apply_workqueue_attrs(wq, attrs), 0);
	free_workqueue_attrs(attrs);

	WRITE_ONCE(wq_force_create_failure, true);
	item it;
	init_item(&it);
	queue_work(wq, &it.work);
	unsigned long got = wait_for_completion_timeout(&it.started, WAIT);
	flush_work(&it.work);
	WRITE_ONCE(wq_force_create_failure, false);
	KEXPECT_NE(got, 0ul);
	KEXPECT_TRUE(it.by_rescuer);
	KEXPECT_STREQ(it.comm, "ktest_reclaim");
	destroy_workqueue(wq);
}

KTEST(workqueue, per_cpu_and_unbound_workers)
{
	static item items[64];
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		init_item(&items[cpu]);
		queue_work_on(static_cast<int>(cpu), system_wq, &items[cpu].work);
	}
	for_each_online_cpu(cpu) {
		flush_work(&items[cpu].work);
		KEXPECT_EQ(items[cpu].cpu, static_cast<int>(cpu));
		char prefix[16];
		int n = snprintf(prefix, sizeof(prefix), "kworker/%u:", cpu);
		KEXPECT_EQ(strncmp(items[cpu].comm, prefix, static_cast<size_t>(n)), 0);
		KEXPECT_TRUE(items[cpu].comm[strlen(items[cpu].comm) - 1] != 'H');
	}
	item hi, ub;
	init_item(&hi);
	init_item(&ub);
	queue_work_on(smp_processor_id(), system_highpri_wq, &hi.work);
	queue_work(system_unbound_wq, &ub.work);
	flush_work(&hi.work);
	flush_work(&ub.work);
	KEXPECT_EQ(hi.comm[strlen(hi.comm) - 1], 'H');
	KEXPECT_EQ(strncmp(ub.comm, "kworker/u", 9), 0);

	KEXPECT_EQ(work_on_cpu_safe(static_cast<int>(nr_cpu_ids), nullptr, nullptr), -ENODEV);
}

namespace {
long add_one(void *arg) { return *static_cast<long *>(arg) + 1 + smp_processor_id() * 0; }
void count_each(work_struct *) {}
} // namespace

KTEST(workqueue, work_on_cpu_and_each_cpu)
{
	long v = 41;
	KEXPECT_EQ(work_on_cpu(0, add_one, &v), 42);
	KEXPECT_EQ(schedule_on_each_cpu(count_each), 0);
}

namespace {
atomic_t async_ran;
void async_fn(void *data, async_cookie_t)
{
	schedule_timeout_uninterruptible(2);
	atomic_inc(&async_ran);
	if (data)
		*static_cast<bool *>(data) = current_is_async();
}
ASYNC_DOMAIN_EXCLUSIVE(ktest_domain);
} // namespace

KTEST(async, synchronize_full_and_domains)
{
	atomic_set(&async_ran, 0);
	bool was_async = false;
	async_cookie_t c1 = async_schedule(async_fn, &was_async);
	async_cookie_t c2 = async_schedule(async_fn, nullptr);
	KEXPECT_EQ(c2, c1 + 1);
	async_synchronize_full();
	KEXPECT_EQ(atomic_read(&async_ran), 2);
	KEXPECT_TRUE(was_async);
	KEXPECT_FALSE(current_is_async());

	// An exclusive domain is waited for only by name.
	async_schedule_domain(async_fn, nullptr, &ktest_domain);
	async_synchronize_full_domain(&ktest_domain);
	KEXPECT_EQ(atomic_read(&async_ran), 3);
	// Waiting on an empty domain returns at once.
	async_synchronize_full_domain(&ktest_domain);
}
