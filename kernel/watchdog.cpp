// Soft lock-up detector: a per-CPU timer queues a tiny job on the CPU's
// stopper thread; when the job has not run for twice the threshold, the
// CPU has not scheduled for that long and is reported. The hard lock-up
// half needs performance counters and stays off (no counter available).
#include <asm/hw_irq.h>
#include <asm/traps.h>
#include <korva/bug.h>
#include <korva/completion.h>
#include <korva/cpu.h>
#include <korva/cpumask.h>
#include <korva/init.h>
#include <korva/kstrtox.h>
#include <korva/mutex.h>
#include <korva/nmi.h>
#include <korva/panic.h>
#include <korva/percpu.h>
#include <korva/printk.h>
#include <korva/sched.h>
#include <korva/sched_clock.h>
#include <korva/smp.h>
#include <korva/stop_machine.h>
#include <korva/string.h>
#include <korva/workqueue.h>

static DEFINE_MUTEX(watchdog_mutex);

int watchdog_user_enabled = 1;
int nmi_watchdog_user_enabled = 1;
int soft_watchdog_user_enabled = 1;
int nmi_watchdog_available;
unsigned long watchdog_enabled;
int watchdog_thresh = 10;
unsigned int softlockup_panic;
int hardlockup_panic = 1;
unsigned int sysctl_softlockup_all_cpu_backtrace;
unsigned int sysctl_hardlockup_all_cpu_backtrace;
static cpumask watchdog_cpumask;
static cpumask watchdog_allowed_mask;
static bool softlockup_initialized;
static unsigned long soft_lockup_nmi_warn;
static u64 sample_period;
static u64 watchdog_hrtimer_sample_threshold;

constexpr unsigned long NMI_WATCHDOG_ENABLED = 1;
constexpr unsigned long SOFT_WATCHDOG_ENABLED = 2;
static constexpr unsigned long SOFTLOCKUP_RESET = ~0ul;

static DEFINE_PER_CPU(unsigned long, watchdog_touch_ts);
static DEFINE_PER_CPU(bool, softlockup_touch_sync);
static DEFINE_PER_CPU(unsigned long, hrtimer_interrupts);
static DEFINE_PER_CPU(bool, soft_watchdog_warn);
static DEFINE_PER_CPU(task_struct *, softlockup_task_ptr_saved);
static DEFINE_PER_CPU(completion, softlockup_completion);
static DEFINE_PER_CPU(cpu_stop_work, softlockup_stop_work);
// INTERIM (docs/interim.md): the per-CPU timer is driven from the tick
// until high-resolution timers exist: these hold its state.
static DEFINE_PER_CPU(bool, watchdog_timer_active);
static DEFINE_PER_CPU(u64, watchdog_timer_expires);

// ---------------------------------------------------------------------
// Boot options.

static int __init hardlockup_panic_setup(char *str)
{
	if (!strncmp(str, "panic", 5))
		hardlockup_panic = 1;
	else if (!strncmp(str, "nopanic", 7))
		hardlockup_panic = 0;
	else if (!strncmp(str, "0", 1))
		nmi_watchdog_user_enabled = 0;
	else if (!strncmp(str, "1", 1))
		nmi_watchdog_user_enabled = 1;
	return 1;
}
__setup("nmi_watchdog=", hardlockup_panic_setup);

static int __init softlockup_panic_setup(char *str)
{
	softlockup_panic = static_cast<unsigned int>(simple_strtoul(str, nullptr, 0));
	return 1;
}
__setup("softlockup_panic=", softlockup_panic_setup);

static int __init nowatchdog_setup(char *)
{
	watchdog_user_enabled = 0;
	return 1;
}
__setup("nowatchdog", nowatchdog_setup);

static int __init nosoftlockup_setup(char *)
{
	soft_watchdog_user_enabled = 0;
	return 1;
}
__setup("nosoftlockup", nosoftlockup_setup);

static int __init softlockup_all_cpu_backtrace_setup(char *str)
{
	sysctl_softlockup_all_cpu_backtrace = !!simple_strtol(str, nullptr, 0);
	return 1;
}
__setup("softlockup_all_cpu_backtrace=", softlockup_all_cpu_backtrace_setup);

static int __init hardlockup_all_cpu_backtrace_setup(char *str)
{
	sysctl_hardlockup_all_cpu_backtrace = !!simple_strtol(str, nullptr, 0);
	return 1;
}
__setup("hardlockup_all_cpu_backtrace=", hardlockup_all_cpu_backtrace_setup);

// The threshold as the "watchdog_thresh" row would set it; tests use a
// small one to see a report quickly.
static int __init watchdog_thresh_setup(char *str)
{
	long v = simple_strtol(str, nullptr, 0);
	if (v >= 0 && v <= 60)
		watchdog_thresh = static_cast<int>(v);
	return 1;
}
__setup("watchdog_thresh=", watchdog_thresh_setup);

// ---------------------------------------------------------------------
// Time in units of 2^30 ns (about a second).

static unsigned long get_timestamp(void) { return static_cast<unsigned long>(local_clock() >> 30); }

static void set_sample_period(void)
{
	// The timer fires five times per threshold window so that a report
	// comes between 2 and 2.4 thresholds after the last touch.
	sample_period = static_cast<u64>(watchdog_thresh) * 2 * 1000000000ull / 5;
	watchdog_hrtimer_sample_threshold = sample_period * 2;
}

static void __touch_watchdog(void) { __this_cpu_write(watchdog_touch_ts, get_timestamp()); }

void touch_softlockup_watchdog_sched(void) { raw_cpu_write(watchdog_touch_ts, SOFTLOCKUP_RESET); }
void touch_softlockup_watchdog(void) { touch_softlockup_watchdog_sched(); }

void touch_softlockup_watchdog_sync(void)
{
	__this_cpu_write(softlockup_touch_sync, true);
	__this_cpu_write(watchdog_touch_ts, SOFTLOCKUP_RESET);
}

void touch_all_softlockup_watchdogs(void)
{
	unsigned int cpu;
	for_each_cpu(cpu, &watchdog_allowed_mask) per_cpu(watchdog_touch_ts, cpu) = SOFTLOCKUP_RESET;
}

static int is_softlockup(unsigned long touch_ts)
{
	unsigned long now = get_timestamp();
	if ((watchdog_enabled & SOFT_WATCHDOG_ENABLED) && watchdog_thresh) {
		if (static_cast<long>(now - (touch_ts + 2 * static_cast<unsigned long>(watchdog_thresh))) > 0)
			return static_cast<int>(now - touch_ts);
	}
	return 0;
}

// ---------------------------------------------------------------------
// The per-CPU timer and the stopper job.

static int softlockup_fn(void *)
{
	__touch_watchdog();
	complete(this_cpu_ptr(&softlockup_completion));
	return 0;
}

// Hard-interrupt context, every sample_period. Returns whether the timer
// stays armed.
static bool watchdog_timer_fn(void)
{
	unsigned long touch_ts = __this_cpu_read(watchdog_touch_ts);
	if (!watchdog_enabled)
		return false;

	__this_cpu_write(hrtimer_interrupts, __this_cpu_read(hrtimer_interrupts) + 1);

	completion *done = this_cpu_ptr(&softlockup_completion);
	if (completion_done(done)) {
		reinit_completion(done);
		stop_one_cpu_nowait(static_cast<unsigned int>(smp_processor_id()), softlockup_fn, nullptr,
				    this_cpu_ptr(&softlockup_stop_work));
	}

	if (touch_ts == SOFTLOCKUP_RESET) {
		if (unlikely(__this_cpu_read(softlockup_touch_sync)))
			__this_cpu_write(softlockup_touch_sync, false);
		__touch_watchdog();
		return true;
	}

	int duration = is_softlockup(touch_ts);
	if (!duration) {
		__this_cpu_write(soft_watchdog_warn, false);
		return true;
	}
	if (__this_cpu_read(soft_watchdog_warn)) {
		// Reported already: a new hog gets a full threshold of its own.
		if (__this_cpu_read(softlockup_task_ptr_saved) != current) {
			__this_cpu_write(soft_watchdog_warn, false);
			__touch_watchdog();
		}
		return true;
	}
	if (sysctl_softlockup_all_cpu_backtrace) {
		if (__atomic_fetch_or(&soft_lockup_nmi_warn, 1ul, __ATOMIC_SEQ_CST) & 1) {
			__this_cpu_write(soft_watchdog_warn, true);
			return true;
		}
	}

	pr_emerg("watchdog: BUG: soft lockup - CPU#%d stuck for %us! [%s:%d]\n", smp_processor_id(),
		 static_cast<unsigned int>(duration), current->comm, task_pid_nr(current));
	__this_cpu_write(softlockup_task_ptr_saved, current);
	pt_regs *regs = get_irq_regs();
	if (regs)
		show_regs(regs);
	else
		dump_stack();
	if (sysctl_softlockup_all_cpu_backtrace) {
		trigger_allbutself_cpu_backtrace();
		__atomic_fetch_and(&soft_lockup_nmi_warn, ~1ul, __ATOMIC_SEQ_CST);
	}
	add_taint(TAINT_SOFTLOCKUP);
	if (softlockup_panic)
		panic("softlockup: hung tasks");
	__this_cpu_write(soft_watchdog_warn, true);
	return true;
}

// INTERIM (docs/interim.md): called from every tick on this CPU in place
// of a pinned hard-interrupt hrtimer of sample_period.
void watchdog_tick_interim(void)
{
	if (!__this_cpu_read(watchdog_timer_active))
		return;
	u64 now = local_clock();
	u64 expires = __this_cpu_read(watchdog_timer_expires);
	if (now < expires)
		return;
	// Forward past now, as hrtimer_forward_now would.
	while (expires <= now)
		expires += sample_period;
	__this_cpu_write(watchdog_timer_expires, expires);
	if (!watchdog_timer_fn())
		__this_cpu_write(watchdog_timer_active, false);
}

static void watchdog_enable(unsigned int cpu)
{
	WARN_ON_ONCE(static_cast<int>(cpu) != smp_processor_id());
	completion *done = this_cpu_ptr(&softlockup_completion);
	init_completion(done);
	complete(done);
	__this_cpu_write(watchdog_timer_expires, local_clock() + sample_period);
	__touch_watchdog();
	__this_cpu_write(watchdog_timer_active, true);
}

static void watchdog_disable(unsigned int cpu)
{
	WARN_ON_ONCE(static_cast<int>(cpu) != smp_processor_id());
	__this_cpu_write(watchdog_timer_active, false);
	wait_for_completion(this_cpu_ptr(&softlockup_completion));
}

static long watchdog_enable_fn(void *arg)
{
	watchdog_enable(static_cast<unsigned int>(reinterpret_cast<unsigned long>(arg)));
	return 0;
}

static long watchdog_disable_fn(void *arg)
{
	watchdog_disable(static_cast<unsigned int>(reinterpret_cast<unsigned long>(arg)));
	return 0;
}

static void run_on(unsigned int cpu, long (*fn)(void *))
{
	work_on_cpu(static_cast<int>(cpu), fn, reinterpret_cast<void *>(static_cast<unsigned long>(cpu)));
}

static void lockup_detector_update_enable(void)
{
	watchdog_enabled = 0;
	if (!watchdog_user_enabled)
		return;
	if (nmi_watchdog_available && nmi_watchdog_user_enabled)
		watchdog_enabled |= NMI_WATCHDOG_ENABLED;
	if (soft_watchdog_user_enabled)
		watchdog_enabled |= SOFT_WATCHDOG_ENABLED;
}

static void lockup_detector_reconfigure(void)
{
	cpus_read_lock();
	if (softlockup_initialized) {
		unsigned int cpu;
		for_each_cpu(cpu, &watchdog_allowed_mask) run_on(cpu, watchdog_disable_fn);
		cpumask_clear(&watchdog_allowed_mask);
	}
	set_sample_period();
	lockup_detector_update_enable();
	if (watchdog_enabled && watchdog_thresh) {
		cpumask_and(&watchdog_allowed_mask, &watchdog_cpumask, cpu_online_mask);
		unsigned int cpu;
		for_each_cpu(cpu, &watchdog_allowed_mask) run_on(cpu, watchdog_enable_fn);
		// CPUs that come on line later join through the hot-plug step.
		cpumask_copy(&watchdog_allowed_mask, &watchdog_cpumask);
	}
	cpus_read_unlock();
}

int lockup_detector_online_cpu(unsigned int cpu)
{
	if (cpumask_test_cpu(cpu, &watchdog_allowed_mask))
		watchdog_enable(cpu);
	return 0;
}

int lockup_detector_offline_cpu(unsigned int cpu)
{
	if (cpumask_test_cpu(cpu, &watchdog_allowed_mask))
		watchdog_disable(cpu);
	return 0;
}

void lockup_detector_soft_poweroff(void) { watchdog_enabled = 0; }

void __init lockup_detector_init(void)
{
	// INTERIM (docs/interim.md): no housekeeping sets or nohz_full CPUs:
	// every possible CPU is watched.
	cpumask_copy(&watchdog_cpumask, cpu_possible_mask);
	// No performance counter to count cycles: the hard detector stays off.
	pr_info("NMI watchdog: Perf NMI watchdog permanently disabled\n");
	nmi_watchdog_available = 0;
	mutex_lock(&watchdog_mutex);
	lockup_detector_reconfigure();
	softlockup_initialized = true;
	mutex_unlock(&watchdog_mutex);
}

// The "watchdog_thresh" row's update: reconfigure every CPU.
int watchdog_set_thresh(int thresh)
{
	if (thresh < 0 || thresh > 60)
		return -22;
	mutex_lock(&watchdog_mutex);
	watchdog_thresh = thresh;
	lockup_detector_reconfigure();
	mutex_unlock(&watchdog_mutex);
	return 0;
}
