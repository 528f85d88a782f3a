// Asynchronous function calls. Cookies are taken and entries appended
// under one lock, so both pending lists stay in cookie order and the first
// entry of a list is its lowest unfinished cookie.
#include <korva/async.h>
#include <korva/atomic.h>
#include <korva/bug.h>
#include <korva/ktime.h>
#include <korva/printk.h>
#include <korva/sched.h>
#include <korva/slab.h>
#include <korva/spinlock.h>
#include <korva/system_state.h>
#include <korva/timekeeping.h>
#include <korva/wait.h>
#include <korva/workqueue.h>
#include "workqueue_internal.h"

extern bool initcall_debug;

namespace {
struct async_entry {
	list_head domain_list;
	list_head global_list;
	work_struct work;
	async_cookie_t cookie;
	async_func_t func;
	void *data;
	async_domain *domain;
};
} // namespace

static async_cookie_t next_cookie = 1;
static DEFINE_SPINLOCK(async_lock);
static LIST_HEAD(async_global_pending);
static DECLARE_WAIT_QUEUE_HEAD(async_done);
static atomic_t entry_count;
static ASYNC_DOMAIN(async_dfl_domain);

static bool async_debug() { return initcall_debug && system_state <= SYSTEM_SCHEDULING; }

static async_cookie_t lowest_in_progress(async_domain *domain)
{
	async_cookie_t ret = ~0ull;
	spin_lock_irq(&async_lock);
	list_head *pending = domain ? &domain->pending : &async_global_pending;
	if (!list_empty(pending)) {
		if (domain)
			ret = list_first_entry(pending, &async_entry::domain_list)->cookie;
		else
			ret = list_first_entry(pending, &async_entry::global_list)->cookie;
	}
	spin_unlock_irq(&async_lock);
	return ret;
}

static void async_run_entry_fn(work_struct *work)
{
	async_entry *entry = container_of(work, async_entry, work);
	ktime_t calltime = 0;
	if (async_debug()) {
		pr_debug("calling  %lli_%pF @ %i\n", static_cast<long long>(entry->cookie),
			 reinterpret_cast<void *>(entry->func), task_pid_nr(current));
		calltime = ktime_get();
	}
	entry->func(entry->data, entry->cookie);
	if (async_debug()) {
		ktime_t delta = ktime_get() - calltime;
		pr_debug("initcall %lli_%pF returned 0 after %lld usecs\n", static_cast<long long>(entry->cookie),
			 reinterpret_cast<void *>(entry->func), static_cast<long long>(delta) >> 10);
	}
	spin_lock_irq(&async_lock);
	list_del_init(&entry->domain_list);
	list_del_init(&entry->global_list);
	kfree(entry);
	atomic_dec(&entry_count);
	spin_unlock_irq(&async_lock);
	wake_up_all(&async_done);
}

static async_cookie_t __async_schedule(async_func_t func, void *data, async_domain *domain)
{
	async_cookie_t newcookie;
	auto *entry = static_cast<async_entry *>(kzalloc(sizeof(async_entry), GFP_ATOMIC));
	if (!entry || atomic_read(&entry_count) > MAX_WORK) {
		kfree(entry);
		spin_lock_irq(&async_lock);
		newcookie = next_cookie++;
		spin_unlock_irq(&async_lock);
		func(data, newcookie);
		return newcookie;
	}
	INIT_LIST_HEAD(&entry->domain_list);
	INIT_LIST_HEAD(&entry->global_list);
	INIT_WORK(&entry->work, async_run_entry_fn);
	entry->func = func;
	entry->data = data;
	entry->domain = domain;

	spin_lock_irq(&async_lock);
	newcookie = entry->cookie = next_cookie++;
	list_add_tail(&entry->domain_list, &domain->pending);
	if (domain->registered)
		list_add_tail(&entry->global_list, &async_global_pending);
	atomic_inc(&entry_count);
	spin_unlock_irq(&async_lock);

	current->flags |= PF_USED_ASYNC;
	queue_work_on(WORK_CPU_UNBOUND, system_unbound_wq, &entry->work);
	return newcookie;
}

async_cookie_t async_schedule(async_func_t func, void *data) { return __async_schedule(func, data, &async_dfl_domain); }

async_cookie_t async_schedule_domain(async_func_t func, void *data, async_domain *domain)
{
	return __async_schedule(func, data, domain);
}

void async_synchronize_cookie_domain(async_cookie_t cookie, async_domain *domain)
{
	ktime_t starttime = 0;
	if (async_debug()) {
		pr_debug("async_waiting @ %i\n", task_pid_nr(current));
		starttime = ktime_get();
	}
	wait_event(async_done, lowest_in_progress(domain) >= cookie);
	if (async_debug()) {
		ktime_t delta = ktime_get() - starttime;
		pr_debug("async_continuing @ %i after %lli usec\n", task_pid_nr(current),
			 static_cast<long long>(delta) >> 10);
	}
}

void async_synchronize_full(void) { async_synchronize_cookie_domain(~0ull, nullptr); }
void async_synchronize_full_domain(async_domain *domain) { async_synchronize_cookie_domain(~0ull, domain); }
void async_synchronize_cookie(async_cookie_t cookie) { async_synchronize_cookie_domain(cookie, &async_dfl_domain); }

void async_unregister_domain(async_domain *domain)
{
	spin_lock_irq(&async_lock);
	WARN_ON(!domain->registered || !list_empty(&domain->pending));
	domain->registered = 0;
	spin_unlock_irq(&async_lock);
}

bool current_is_async(void)
{
	worker *w = current_wq_worker();
	return w && w->current_func == async_run_entry_fn;
}
