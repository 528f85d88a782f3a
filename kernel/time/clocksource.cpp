// The clocksource registry: counters sorted by rating, the choice handed to
// timekeeping (the best one, or the one the user named), and the watchdog
// that compares counters needing verification against a trusted one.
#define MODULE_PARAM_PREFIX "clocksource."
#include <korva/bug.h>
#include <korva/clocksource.h>
#include <korva/cpumask.h>
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/irqflags.h>
#include <korva/jiffies.h>
#include <korva/kthread.h>
#include <korva/sched.h>
#include <korva/moduleparam.h>
#include <korva/mutex.h>
#include <korva/printk.h>
#include <korva/smp.h>
#include <korva/spinlock.h>
#include <korva/string.h>
#include <korva/tick.h>
#include <korva/timekeeping.h>
#include <korva/timer.h>
#include <korva/workqueue.h>

static LIST_HEAD(clocksource_list);
static DEFINE_MUTEX(clocksource_mutex);
static clocksource *curr_clocksource;
static clocksource *suspend_clocksource;
static u64 suspend_start;
static char override_name[32];
static int finished_booting;

static clocksource *watchdog;
static LIST_HEAD(watchdog_list);
static timer_list watchdog_timer;
static int watchdog_running;
static atomic_t watchdog_reset_pending;
// The watchdog runs from the timer soft interrupt, where sleeping locks are
// allowed in this configuration.
static DEFINE_SPINLOCK(watchdog_lock);
unsigned long max_cswd_read_retries = 3;
module_param(max_cswd_read_retries, ulong, 0644);

#ifndef KORVA_HOST
static void clocksource_watchdog_work(work_struct *work);
static DECLARE_WORK(watchdog_work, clocksource_watchdog_work);
#endif

void __clocksource_update_freq_scale(clocksource *cs, u32 scale, u32 freq)
{
	if (freq) {
		u64 sec = cs->mask;
		sec /= freq;
		sec /= scale;
		if (!sec)
			sec = 1;
		else if (sec > 600 && cs->mask > 0xffffffffULL)
			sec = 600;
		clocks_calc_mult_shift(&cs->mult, &cs->shift, freq, NSEC_PER_SEC / scale, static_cast<u32>(sec * scale));
		cs->maxadj = static_cast<u32>(static_cast<u64>(cs->mult) * 11 / 100);
		// Shrink the multiplier until an 11 % adjustment fits both ways.
		while (freq && (static_cast<u64>(cs->mult) + cs->maxadj > 0xffffffffULL || cs->mult < cs->maxadj)) {
			cs->mult >>= 1;
			cs->shift--;
			cs->maxadj = static_cast<u32>(static_cast<u64>(cs->mult) * 11 / 100);
		}
	} else {
		cs->maxadj = static_cast<u32>(static_cast<u64>(cs->mult) * 11 / 100);
	}
	WARN_ONCE(static_cast<u64>(cs->mult) + cs->maxadj > 0xffffffffULL,
		  "timekeeping: Clocksource %s might overflow on 11%% adjustment\n", cs->name);
	cs->max_idle_ns = clocks_calc_max_nsecs(cs->mult, cs->shift, cs->maxadj, cs->mask, &cs->max_cycles);
	pr_info("clocksource: %s: mask: 0x%llx max_cycles: 0x%llx, max_idle_ns: %lld ns\n", cs->name,
		static_cast<unsigned long long>(cs->mask), static_cast<unsigned long long>(cs->max_cycles),
		static_cast<long long>(cs->max_idle_ns));
}

static void clocksource_enqueue(clocksource *cs)
{
	list_head *entry = &clocksource_list;
	clocksource *tmp;
	list_for_each_entry(tmp, &clocksource_list, &clocksource::list) {
		if (tmp->rating < cs->rating)
			break;
		entry = &tmp->list;
	}
	list_add(&cs->list, entry);
}

// Statically defined clocksources start with null links.
static bool cs_registered(const clocksource *cs) { return cs->list.next && !list_empty(&cs->list); }
static bool cs_watched(const clocksource *cs) { return cs->wd_list.next && !list_empty(&cs->wd_list); }

static void watchdog_work_queue(void)
{
#ifndef KORVA_HOST
	if (system_wq)
		queue_work(system_wq, &watchdog_work);
#endif
}

static void __clocksource_unstable(clocksource *cs)
{
	cs->flags &= ~(CS_VALID_FOR_HRES | CS_WATCHDOG);
	cs->flags |= CS_UNSTABLE;
	// Not registered yet: it simply never gets chosen.
	if (!cs_registered(cs)) {
		cs->rating = 0;
		return;
	}
	if (cs->mark_unstable)
		cs->mark_unstable(cs);
	if (finished_booting)
		watchdog_work_queue();
}

void clocksource_mark_unstable(clocksource *cs)
{
	spin_lock(&watchdog_lock);
	if (!(cs->flags & CS_UNSTABLE)) {
		if (cs_registered(cs) && !cs_watched(cs))
			list_add(&cs->wd_list, &watchdog_list);
		__clocksource_unstable(cs);
	}
	spin_unlock(&watchdog_lock);
}

// Nanoseconds of a counter delta; a delta in the upper half of the mask is
// a counter that went backwards and counts as nothing.
static s64 cs_delta_ns(const clocksource *cs, u64 now, u64 last)
{
	u64 delta = (now - last) & cs->mask;
	if (delta & ~(cs->mask >> 1))
		return 0;
	return clocksource_cyc2ns(delta, cs->mult, cs->shift);
}

enum wd_read_status { WD_READ_SUCCESS, WD_READ_UNSTABLE };

static wd_read_status cs_watchdog_read(clocksource *cs, u64 *csnow, u64 *wdnow)
{
	s64 wd_delay = 0;
	for (unsigned long nretries = 0; nretries <= max_cswd_read_retries; nretries++) {
		unsigned long flags;
		local_irq_save(flags);
		*wdnow = watchdog->read(watchdog);
		*csnow = cs->read(cs);
		u64 wd_end = watchdog->read(watchdog);
		local_irq_restore(flags);
		wd_delay = cs_delta_ns(watchdog, wd_end, *wdnow);
		if (wd_delay <= WATCHDOG_MAX_SKEW) {
			if (nretries > 1 || nretries >= max_cswd_read_retries)
				pr_warn("clocksource: timekeeping watchdog on CPU%d: %s retried %d times before success\n",
					smp_processor_id(), watchdog->name, static_cast<int>(nretries));
			return WD_READ_SUCCESS;
		}
	}
	pr_warn("clocksource: timekeeping watchdog on CPU%d: %s read-back delay of %lldns, attempt %d, marking unstable\n",
		smp_processor_id(), watchdog->name, static_cast<long long>(wd_delay),
		static_cast<int>(max_cswd_read_retries + 1));
	return WD_READ_UNSTABLE;
}

void clocksource_watchdog_pass(void)
{
	spin_lock(&watchdog_lock);
	if (!watchdog_running) {
		spin_unlock(&watchdog_lock);
		return;
	}
	int reset_pending = atomic_read(&watchdog_reset_pending);
	clocksource *cs;
	list_for_each_entry(cs, &watchdog_list, &clocksource::wd_list) {
		if (cs->flags & CS_UNSTABLE) {
			if (finished_booting)
				watchdog_work_queue();
			continue;
		}
		u64 csnow, wdnow;
		if (cs_watchdog_read(cs, &csnow, &wdnow) == WD_READ_UNSTABLE) {
			__clocksource_unstable(cs);
			continue;
		}
		if (!(cs->flags & CS_WATCHDOG) || atomic_read(&watchdog_reset_pending)) {
			cs->flags |= CS_WATCHDOG;
			cs->wd_last = wdnow;
			cs->cs_last = csnow;
			continue;
		}
		s64 wd_nsec = cs_delta_ns(watchdog, wdnow, cs->wd_last);
		s64 cs_nsec = cs_delta_ns(cs, csnow, cs->cs_last);
		u64 wdlast = cs->wd_last, cslast = cs->cs_last;
		cs->cs_last = csnow;
		cs->wd_last = wdnow;
		if (atomic_read(&watchdog_reset_pending))
			continue;
		s64 skew = cs_nsec - wd_nsec;
		if (skew > WATCHDOG_THRESHOLD || -skew > WATCHDOG_THRESHOLD) {
			pr_warn("clocksource: timekeeping watchdog on CPU%d: Marking clocksource '%s' as unstable because the skew is too large:\n",
				smp_processor_id(), cs->name);
			pr_warn("clocksource:                       '%s' wd_now: %llx wd_last: %llx mask: %llx\n",
				watchdog->name, static_cast<unsigned long long>(wdnow),
				static_cast<unsigned long long>(wdlast), static_cast<unsigned long long>(watchdog->mask));
			pr_warn("clocksource:                       '%s' cs_now: %llx cs_last: %llx mask: %llx\n",
				cs->name, static_cast<unsigned long long>(csnow), static_cast<unsigned long long>(cslast),
				static_cast<unsigned long long>(cs->mask));
			__clocksource_unstable(cs);
			continue;
		}
		if (cs == curr_clocksource && cs->tick_stable)
			cs->tick_stable(cs);
		if (!(cs->flags & CS_VALID_FOR_HRES) && (cs->flags & CS_CONTINUOUS) &&
		    (watchdog->flags & CS_CONTINUOUS)) {
			cs->flags |= CS_VALID_FOR_HRES;
			if (!finished_booting)
				continue;
			if (cs == curr_clocksource) {
				tick_clock_notify();
			} else {
				cs->flags |= CS_RESELECT;
				watchdog_work_queue();
			}
		}
	}
	if (reset_pending)
		atomic_dec(&watchdog_reset_pending);
	// Visit the CPUs in turn.
	unsigned int next_cpu = cpumask_next(raw_smp_processor_id(), cpu_online_mask);
	if (next_cpu >= nr_cpu_ids)
		next_cpu = cpumask_first(cpu_online_mask);
	if (!timer_pending(&watchdog_timer)) {
		watchdog_timer.expires += WATCHDOG_INTERVAL;
		add_timer_on(&watchdog_timer, static_cast<int>(next_cpu));
	}
	spin_unlock(&watchdog_lock);
}

static void clocksource_watchdog(timer_list *) { clocksource_watchdog_pass(); }

static void clocksource_start_watchdog(void)
{
	if (watchdog_running || !watchdog || list_empty(&watchdog_list))
		return;
	timer_setup(&watchdog_timer, clocksource_watchdog, 0);
	watchdog_timer.expires = jiffies + WATCHDOG_INTERVAL;
	add_timer_on(&watchdog_timer, static_cast<int>(cpumask_first(cpu_online_mask)));
	watchdog_running = 1;
}

static void clocksource_stop_watchdog(void)
{
	if (!watchdog_running || (watchdog && !list_empty(&watchdog_list)))
		return;
	del_timer(&watchdog_timer);
	watchdog_running = 0;
}

static void clocksource_reset_watchdog(void)
{
	clocksource *cs;
	list_for_each_entry(cs, &watchdog_list, &clocksource::wd_list)
		cs->flags &= ~CS_WATCHDOG;
}

void clocksource_touch_watchdog(void) { atomic_inc(&watchdog_reset_pending); }

static void clocksource_enqueue_watchdog(clocksource *cs)
{
	INIT_LIST_HEAD(&cs->wd_list);
	if (cs->flags & CS_MUST_VERIFY) {
		list_add(&cs->wd_list, &watchdog_list);
		cs->flags &= ~CS_WATCHDOG;
	} else if (cs->flags & CS_CONTINUOUS) {
		cs->flags |= CS_VALID_FOR_HRES;
	}
}

static void clocksource_select_watchdog(bool fallback)
{
	spin_lock(&watchdog_lock);
	clocksource *old_wd = watchdog;
	if (fallback)
		watchdog = nullptr;
	clocksource *cs;
	list_for_each_entry(cs, &clocksource_list, &clocksource::list) {
		if (cs->flags & CS_MUST_VERIFY)
			continue;
		if (fallback && cs == old_wd)
			continue;
		if (!watchdog || cs->rating > watchdog->rating)
			watchdog = cs;
	}
	if (!watchdog)
		watchdog = old_wd;
	if (watchdog != old_wd)
		clocksource_reset_watchdog();
	clocksource_start_watchdog();
	spin_unlock(&watchdog_lock);
}

static void clocksource_dequeue_watchdog(clocksource *cs)
{
	if (cs != watchdog && (cs->flags & CS_MUST_VERIFY) && cs_watched(cs)) {
		list_del_init(&cs->wd_list);
		clocksource_stop_watchdog();
	}
}

static void __clocksource_change_rating(clocksource *cs, int rating)
{
	list_del(&cs->list);
	cs->rating = rating;
	clocksource_enqueue(cs);
}

static int __clocksource_watchdog_kthread(void)
{
	int select = 0;
	spin_lock(&watchdog_lock);
	clocksource *cs, *tmp;
	list_for_each_entry_safe(cs, tmp, &watchdog_list, &clocksource::wd_list) {
		if (cs->flags & CS_UNSTABLE) {
			list_del_init(&cs->wd_list);
			__clocksource_change_rating(cs, 0);
			select = 1;
		}
		if (cs->flags & CS_RESELECT) {
			cs->flags &= ~CS_RESELECT;
			select = 1;
		}
	}
	clocksource_stop_watchdog();
	spin_unlock(&watchdog_lock);
	return select;
}

static void clocksource_select(void);

void clocksource_watchdog_kthread_pass(void)
{
	mutex_lock(&clocksource_mutex);
	if (__clocksource_watchdog_kthread())
		clocksource_select();
	mutex_unlock(&clocksource_mutex);
}

#ifndef KORVA_HOST
// Re-rating sleeps on the clocksource mutex, which the system workqueue's
// workers must not wait for: a short-lived thread of its own does it.
static int clocksource_watchdog_kthread(void *)
{
	clocksource_watchdog_kthread_pass();
	return 0;
}

static void clocksource_watchdog_work(work_struct *)
{
	kthread_run(clocksource_watchdog_kthread, nullptr, "kwatchdog");
}
#endif

static void clocksource_suspend_select(bool fallback)
{
	clocksource *old_suspend = suspend_clocksource;
	if (fallback)
		suspend_clocksource = nullptr;
	clocksource *cs;
	list_for_each_entry(cs, &clocksource_list, &clocksource::list) {
		if (fallback && cs == old_suspend)
			continue;
		if (!(cs->flags & CS_SUSPEND_NONSTOP))
			continue;
		if (cs->suspend || cs->resume)
			pr_warn("clocksource: Nonstop clocksource %s should not supply suspend/resume interfaces\n",
				cs->name);
		if (!suspend_clocksource || cs->rating > suspend_clocksource->rating)
			suspend_clocksource = cs;
	}
}

static clocksource *clocksource_find_best(bool oneshot, bool skipcur)
{
	clocksource *cs;
	list_for_each_entry(cs, &clocksource_list, &clocksource::list) {
		if (skipcur && cs == curr_clocksource)
			continue;
		if (oneshot && !(cs->flags & CS_VALID_FOR_HRES))
			continue;
		return cs;
	}
	return nullptr;
}

static void __clocksource_select(bool skipcur)
{
	if (!finished_booting || list_empty(&clocksource_list))
		return;
	bool oneshot = tick_oneshot_mode_active();
	clocksource *best = clocksource_find_best(oneshot, skipcur);
	if (!best)
		return;
	if (override_name[0]) {
		clocksource *cs;
		list_for_each_entry(cs, &clocksource_list, &clocksource::list) {
			if (skipcur && cs == curr_clocksource)
				continue;
			if (strcmp(cs->name, override_name) != 0)
				continue;
			if (!(cs->flags & CS_VALID_FOR_HRES) && oneshot) {
				if (cs->flags & CS_UNSTABLE) {
					pr_warn("clocksource: Override clocksource %s is unstable and not HRT compatible - cannot switch while in HRT/NOHZ mode\n",
						cs->name);
					override_name[0] = 0;
				} else {
					pr_info("clocksource: Override clocksource %s is not currently HRT compatible - deferring\n",
						cs->name);
				}
			} else {
				best = cs;
			}
			break;
		}
	}
	if (curr_clocksource != best && !timekeeping_notify(best)) {
		pr_info("clocksource: Switched to clocksource %s\n", best->name);
		curr_clocksource = best;
	}
}

static void clocksource_select(void) { __clocksource_select(false); }
static void clocksource_select_fallback(void) { __clocksource_select(true); }

int __clocksource_register_scale(clocksource *cs, u32 scale, u32 freq)
{
	__clocksource_update_freq_scale(cs, scale, freq);
	mutex_lock(&clocksource_mutex);
	spin_lock(&watchdog_lock);
	clocksource_enqueue(cs);
	clocksource_enqueue_watchdog(cs);
	spin_unlock(&watchdog_lock);
	clocksource_select();
	clocksource_select_watchdog(false);
	if (cs->flags & CS_SUSPEND_NONSTOP)
		clocksource_suspend_select(false);
	mutex_unlock(&clocksource_mutex);
	return 0;
}

void clocksource_change_rating(clocksource *cs, int rating)
{
	mutex_lock(&clocksource_mutex);
	spin_lock(&watchdog_lock);
	__clocksource_change_rating(cs, rating);
	spin_unlock(&watchdog_lock);
	clocksource_select();
	clocksource_select_watchdog(false);
	clocksource_suspend_select(false);
	mutex_unlock(&clocksource_mutex);
}

static int clocksource_unbind(clocksource *cs)
{
	if (cs == watchdog) {
		clocksource_select_watchdog(true);
		if (cs == watchdog)
			return -EBUSY;
	}
	if (cs == curr_clocksource) {
		clocksource_select_fallback();
		if (cs == curr_clocksource)
			return -EBUSY;
	}
	if (cs == suspend_clocksource)
		clocksource_suspend_select(true);
	spin_lock(&watchdog_lock);
	clocksource_dequeue_watchdog(cs);
	list_del_init(&cs->list);
	spin_unlock(&watchdog_lock);
	return 0;
}

int clocksource_unregister(clocksource *cs)
{
	int ret = 0;
	mutex_lock(&clocksource_mutex);
	if (cs_registered(cs))
		ret = clocksource_unbind(cs);
	mutex_unlock(&clocksource_mutex);
	return ret;
}

void clocksource_start_suspend_timing(clocksource *cs, u64 start_cycles)
{
	if (!suspend_clocksource)
		return;
	if (suspend_clocksource == cs) {
		suspend_start = start_cycles;
		return;
	}
	if (suspend_clocksource->enable && suspend_clocksource->enable(suspend_clocksource)) {
		static bool warned;
		if (!warned) {
			warned = true;
			pr_warn("clocksource: Failed to enable the non-suspend-able clocksource.\n");
		}
		return;
	}
	suspend_start = suspend_clocksource->read(suspend_clocksource);
}

u64 clocksource_stop_suspend_timing(clocksource *cs, u64 cycle_now)
{
	if (!suspend_clocksource)
		return 0;
	u64 now = suspend_clocksource == cs ? cycle_now : suspend_clocksource->read(suspend_clocksource);
	u64 nsec = 0;
	if (now > suspend_start) {
		u64 delta = (now - suspend_start) & suspend_clocksource->mask;
		if (!(delta & ~(suspend_clocksource->mask >> 1)))
			nsec = static_cast<u64>((static_cast<unsigned __int128>(delta) * suspend_clocksource->mult) >>
						suspend_clocksource->shift);
	}
	if (suspend_clocksource != cs && suspend_clocksource->disable)
		suspend_clocksource->disable(suspend_clocksource);
	return nsec;
}

void clocksource_suspend(void)
{
	clocksource *cs;
	list_for_each_entry_reverse(cs, &clocksource_list, &clocksource::list)
		if (cs->suspend)
			cs->suspend(cs);
}

void clocksource_resume(void)
{
	clocksource *cs;
	list_for_each_entry(cs, &clocksource_list, &clocksource::list)
		if (cs->resume)
			cs->resume(cs);
	clocksource_touch_watchdog();
}

int clocksource_done_booting(void)
{
	mutex_lock(&clocksource_mutex);
	curr_clocksource = clocksource_default_clock();
	finished_booting = 1;
	__clocksource_watchdog_kthread();
	clocksource_select();
	mutex_unlock(&clocksource_mutex);
	return 0;
}
fs_initcall(clocksource_done_booting);

long sysfs_get_uname(const char *buf, char *dst, unsigned long cnt)
{
	unsigned long ret = cnt;
	if (!cnt || cnt >= 32)
		return -EINVAL;
	if (buf[cnt - 1] == '\n')
		cnt--;
	if (cnt > 0)
		memcpy(dst, buf, cnt);
	dst[cnt] = 0;
	return static_cast<long>(ret);
}

long current_clocksource_show(char *buf)
{
	mutex_lock(&clocksource_mutex);
	long n = snprintf(buf, 4096, "%s\n", curr_clocksource ? curr_clocksource->name : "");
	mutex_unlock(&clocksource_mutex);
	return n;
}

long current_clocksource_store(const char *buf, unsigned long count)
{
	mutex_lock(&clocksource_mutex);
	long ret = sysfs_get_uname(buf, override_name, count);
	if (ret >= 0)
		clocksource_select();
	mutex_unlock(&clocksource_mutex);
	return ret;
}

long available_clocksource_show(char *buf)
{
	constexpr long page = 4096;
	long count = 0;
	mutex_lock(&clocksource_mutex);
	clocksource *src;
	list_for_each_entry(src, &clocksource_list, &clocksource::list) {
		if (!tick_oneshot_mode_active() || (src->flags & CS_VALID_FOR_HRES))
			count += snprintf(buf + count, static_cast<size_t>(page - count > 0 ? page - count : 0), "%s ",
					  src->name);
	}
	mutex_unlock(&clocksource_mutex);
	if (count > page - 1)
		count = page - 1;
	count += snprintf(buf + count, static_cast<size_t>(page - count > 0 ? page - count : 0), "\n");
	return count;
}

long unbind_clocksource_store(const char *buf, unsigned long count)
{
	char name[32];
	long ret = sysfs_get_uname(buf, name, count);
	if (ret < 0)
		return ret;
	ret = -ENODEV;
	mutex_lock(&clocksource_mutex);
	clocksource *cs;
	list_for_each_entry(cs, &clocksource_list, &clocksource::list) {
		if (strcmp(cs->name, name) != 0)
			continue;
		ret = clocksource_unbind(cs);
		break;
	}
	mutex_unlock(&clocksource_mutex);
	return ret ? ret : static_cast<long>(count);
}

const clocksource *clocksource_current(void) { return curr_clocksource; }
const clocksource *clocksource_watchdog_current(void) { return watchdog; }

static int boot_override_clocksource(char *str)
{
	mutex_lock(&clocksource_mutex);
	if (str)
		strscpy(override_name, str, sizeof(override_name));
	mutex_unlock(&clocksource_mutex);
	return 1;
}
__setup("clocksource=", boot_override_clocksource);

static int boot_override_clock(char *str)
{
	if (!strcmp(str, "pmtmr")) {
		pr_warn("clocksource: clock=pmtmr is deprecated - use clocksource=acpi_pm\n");
		return boot_override_clocksource(const_cast<char *>("acpi_pm"));
	}
	pr_warn("clocksource: clock= boot option is deprecated - use clocksource=xyz\n");
	return boot_override_clocksource(str);
}
__setup("clock=", boot_override_clock);
