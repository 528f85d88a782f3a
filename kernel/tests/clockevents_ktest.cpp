// Clock-event registration and the tick layer's idle statistics.
#include "kmsg_reader.h"
#include <korva/clockchips.h>
#include <korva/cpumask.h>
#include <korva/jiffies.h>
#include <korva/ktest.h>
#include <korva/sched.h>
#include <korva/smp.h>
#include <korva/tick_sched.h>
#include <korva/workqueue.h>

// A device offered for "every CPU" is stored with the CPUs that may exist.
// It is per-CPU, a placeholder and rated 0, so no tick or broadcast takes
// it; it stays on the device list, detached.
KTEST(clockevents, all_cpus_mask_becomes_possible_mask)
{
	static clock_event_device dev;
	dev.name = "ktest-all-cpus";
	dev.features = CLOCK_EVT_CAP_PER_CPU | CLOCK_EVT_CAP_DUMMY;
	dev.rating = 0;
	dev.irq = -1;
	dev.cpumask = cpu_all_mask;
	kernel_ds_guard ds;
	kmsg_reader r;
	KASSERT_EQ(r.open(), 0);
	clockevents_register_device(&dev);
	KEXPECT_TRUE(dev.cpumask == cpu_possible_mask);
	KEXPECT_EQ(dev.state_use_accessors, CLOCK_EVT_STATE_DETACHED);
	KEXPECT_TRUE(r.find("ktest-all-cpus cpumask == cpu_all_mask, using cpu_possible_mask instead"));
	r.close();
}

namespace {
void io_sleep(work_struct *)
{
	int token = io_schedule_prepare();
	schedule_timeout_uninterruptible(msecs_to_jiffies(300));
	io_schedule_finish(token);
}
} // namespace

// A CPU idle while one of its tasks waits for I/O counts I/O-wait time,
// not idle time.
KTEST(clockevents, idle_time_with_io_waiters_is_iowait)
{
	if (!tick_nohz_active) {
		KEXPECT_EQ(get_cpu_iowait_time_us(0, nullptr), ~0ull);
		KTEST_SKIP("no tickless mode");
	}
	if (num_online_cpus() < 2)
		KTEST_SKIP("one processor: nothing idles while the test runs");
	int other = static_cast<int>(cpumask_first(cpu_online_mask));
	if (other == smp_processor_id())
		other = static_cast<int>(cpumask_next(static_cast<unsigned>(other), cpu_online_mask));
	u64 t0;
	u64 io0 = get_cpu_iowait_time_us(other, &t0);
	u64 idle0 = get_cpu_idle_time_us(other, nullptr);
	work_struct w;
	INIT_WORK_ONSTACK(&w, io_sleep);
	queue_work_on(other, system_wq, &w);
	flush_work(&w);
	u64 t1;
	u64 io = get_cpu_iowait_time_us(other, &t1) - io0;
	u64 idle = get_cpu_idle_time_us(other, nullptr) - idle0;
	KTEST_INFO("cpu %d over %llu us: iowait %llu us, idle %llu us\n", other,
		   static_cast<unsigned long long>(t1 - t0), static_cast<unsigned long long>(io),
		   static_cast<unsigned long long>(idle));
	KEXPECT_GE(io, 150000ull);
	KEXPECT_LE(io, t1 - t0);
	KEXPECT_LT(idle, io);
}
