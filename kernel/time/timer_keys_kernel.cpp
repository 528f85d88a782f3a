// The switches that let re-armed timers move: migration of wheel timers
// and hrtimers, and the idle kick of the wheel, turn on once tickless
// operation is active; the "timer_migration" setting can hold migration
// off. Key changes patch code and sleep, so the tickless layer's request
// runs later, from a work item.
#include "timer_wheel.h"
#include <korva/mutex.h>
#include <korva/sched.h>
#include <korva/sysctl.h>
#include <korva/tick_sched.h>
#include <korva/workqueue.h>

static DEFINE_MUTEX(timer_keys_mutex);

// Called with timer_keys_mutex held.
static void timers_update_migration(void)
{
	if (sysctl_timer_migration && tick_nohz_active)
		static_branch_enable(&timers_migration_enabled);
	else
		static_branch_disable(&timers_migration_enabled);
}

static void timer_update_keys(work_struct *)
{
	mutex_lock(&timer_keys_mutex);
	timers_update_migration();
	static_branch_enable(&timers_nohz_active);
	mutex_unlock(&timer_keys_mutex);
}

// INTERIM (docs/interim.md): a system work item stands in for the
// simple-work thread.
static DECLARE_WORK(timer_update_work, timer_update_keys);

void timers_update_nohz(void) { schedule_work(&timer_update_work); }

int timer_migration_handler(ctl_table *table, int write, user_ptr<void> buffer, size_t *lenp, loff_t *ppos)
{
	mutex_lock(&timer_keys_mutex);
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (!ret && write)
		timers_update_migration();
	mutex_unlock(&timer_keys_mutex);
	return ret;
}
