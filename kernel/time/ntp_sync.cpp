// Copying system time into the hardware clock about every 11 minutes while
// the clock is synchronised. The write must land half a second before a
// full second of the CMOS clock, so the work re-queues itself to that
// moment.
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/jiffies.h>
#include <korva/timekeeping.h>
#include <korva/timex.h>
#include <korva/workqueue.h>

__weak int update_persistent_clock64(timespec64) { return -ENODEV; }

static bool no_sync_cmos_clock;
static delayed_work sync_work;

static void sched_sync_hw_clock(timespec64 now, unsigned long target_nsec, bool fail)
{
	timespec64 next{};
	if (!fail)
		next.tv_sec = 659;
	next.tv_nsec = static_cast<long>(target_nsec) - now.tv_nsec;
	if (next.tv_nsec <= 0)
		next.tv_nsec += NSEC_PER_SEC;
	if (next.tv_nsec >= NSEC_PER_SEC) {
		next.tv_sec++;
		next.tv_nsec -= NSEC_PER_SEC;
	}
	queue_delayed_work(system_power_efficient_wq, &sync_work, timespec64_to_jiffies(&next));
}

static void sync_hw_clock(work_struct *)
{
	if (!ntp_synced())
		return;
	if (no_sync_cmos_clock)
		return;
	timespec64 now;
	ktime_get_real_ts64(&now);
	timespec64 adjust = now;
	adjust.tv_nsec -= NSEC_PER_SEC / 2;
	if (adjust.tv_nsec < 0) {
		adjust.tv_nsec += NSEC_PER_SEC;
		adjust.tv_sec--;
	}
	int rc = -EPROTO;
	constexpr long window = 5 * static_cast<long>(TICK_NSEC);
	if (adjust.tv_nsec < window || adjust.tv_nsec > NSEC_PER_SEC - window) {
		if (adjust.tv_nsec > NSEC_PER_SEC - window)
			adjust.tv_sec++;
		adjust.tv_nsec = 0;
		rc = update_persistent_clock64(adjust);
		if (rc == -ENODEV) {
			// No RTC-class devices here: the synchronisation stops.
			no_sync_cmos_clock = true;
			return;
		}
	}
	sched_sync_hw_clock(now, NSEC_PER_SEC / 2, rc != 0);
}

void ntp_notify_cmos_timer(void)
{
	if (!ntp_synced() || !READ_ONCE(sync_work.work.func))
		return;
	queue_delayed_work(system_power_efficient_wq, &sync_work, 0);
}

static int __init ntp_sync_init(void)
{
	INIT_DELAYED_WORK(&sync_work, sync_hw_clock);
	return 0;
}
core_initcall(ntp_sync_init);
