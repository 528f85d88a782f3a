// The switches that let re-armed timers move: migration of wheel timers
// and hrtimers, and the idle kick of the wheel, turn on once tickless
// operation is active; the "timer_migration" setting can hold migration
// off. Key changes patch code and sleep, so the tickless layer's request
// runs later, from the simple-work thread.
#include "timer_wheel.h"
#include <korva/mutex.h>
#include <korva/sched.h>
#include <korva/sysctl.h>
#include <korva/tick_sched.h>
#include <korva/bug.h>
#include <korva/init.h>
#include <korva/swork.h>

static DEFINE_MUTEX(timer_keys_mutex);

// Called with timer_keys_mutex held.
static void timers_update_migration(void)
{
	if (sysctl_timer_migration && tick_nohz_active)
		static_branch_enable(&timers_migration_enabled);
	else
		static_branch_disable(&timers_migration_enabled);
}

static void timer_update_keys(swork_event *)
{
	mutex_lock(&timer_keys_mutex);
	timers_update_migration();
	static_branch_enable(&timers_nohz_active);
	mutex_unlock(&timer_keys_mutex);
}

static swork_event timer_update_swork;

void timers_update_nohz(void) { swork_queue(&timer_update_swork); }

static int __init hrtimer_init_thread(void)
{
	WARN_ON(swork_get());
	INIT_SWORK(&timer_update_swork, timer_update_keys);
	return 0;
}
early_initcall(hrtimer_init_thread);

int timer_migration_handler(ctl_table *table, int write, user_ptr<void> buffer, size_t *lenp, loff_t *ppos)
{
	mutex_lock(&timer_keys_mutex);
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (!ret && write)
		timers_update_migration();
	mutex_unlock(&timer_keys_mutex);
	return ret;
}
