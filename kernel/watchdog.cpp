// Lock-up detectors. Soft: a per-CPU hard-interrupt timer queues a tiny
// job on the CPU's stopper thread; when the job has not run for twice the
// threshold, the CPU has not scheduled for that long and is reported.
// Hard: a cycle counter's NMI finds the timer's interrupt count unmoved.
#include <asm/hw_irq.h>
#include <asm/traps.h>
#include <korva/bug.h>
#include <korva/completion.h>
#include <korva/hrtimer.h>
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
#include <korva/sched/isolation.h>
#include <korva/sched_clock.h>
#include <korva/smp.h>
#include <korva/stop_machine.h>
#include <korva/tick_nohz_full.h>
#include <korva/string.h>
#include <korva/spinlock.h>
#include <korva/timekeeping.h>
#include <korva/workqueue.h>

void sched_clock_tick(void);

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
static DEFINE_PER_CPU(hrtimer, watchdog_hrtimer);
static DEFINE_PER_CPU(unsigned long, hrtimer_interrupts_saved);
static DEFINE_PER_CPU(bool, hard_watchdog_warn);
static DEFINE_PER_CPU(bool, watchdog_nmi_touch);
static DEFINE_PER_CPU(u64, last_timestamp);
static DEFINE_PER_CPU(unsigned int, nmi_rearmed);
static unsigned long hardlockup_allcpu_dumped;
static DEFINE_RAW_SPINLOCK(watchdog_output_lock);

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

// Hard-interrupt context, every sample_period.
static hrtimer_restart watchdog_timer_fn(hrtimer *timer)
{
	unsigned long touch_ts = __this_cpu_read(watchdog_touch_ts);
	if (!watchdog_enabled)
		return HRTIMER_NORESTART;

	__this_cpu_write(hrtimer_interrupts, __this_cpu_read(hrtimer_interrupts) + 1);

	completion *done = this_cpu_ptr(&softlockup_completion);
	if (completion_done(done)) {
		reinit_completion(done);
		stop_one_cpu_nowait(static_cast<unsigned int>(smp_processor_id()), softlockup_fn, nullptr,
				    this_cpu_ptr(&softlockup_stop_work));
	}

	hrtimer_forward_now(timer, static_cast<ktime_t>(sample_period));

	if (touch_ts == SOFTLOCKUP_RESET) {
		if (unlikely(__this_cpu_read(softlockup_touch_sync))) {
			__this_cpu_write(softlockup_touch_sync, false);
			sched_clock_tick();
		}
		__touch_watchdog();
		return HRTIMER_RESTART;
	}

	int duration = is_softlockup(touch_ts);
	if (!duration) {
		__this_cpu_write(soft_watchdog_warn, false);
		return HRTIMER_RESTART;
	}
	if (__this_cpu_read(soft_watchdog_warn)) {
		// Reported already: a new hog gets a full threshold of its own.
		if (__this_cpu_read(softlockup_task_ptr_saved) != current) {
			__this_cpu_write(soft_watchdog_warn, false);
			__touch_watchdog();
		}
		return HRTIMER_RESTART;
	}
	if (sysctl_softlockup_all_cpu_backtrace) {
		if (__atomic_fetch_or(&soft_lockup_nmi_warn, 1ul, __ATOMIC_SEQ_CST) & 1) {
			__this_cpu_write(soft_watchdog_warn, true);
			return HRTIMER_RESTART;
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
	return HRTIMER_RESTART;
}

// ---------------------------------------------------------------------
// The hard detector's counter overflow, NMI context.

void arch_touch_nmi_watchdog(void) { raw_cpu_write(watchdog_nmi_touch, true); }

void touch_nmi_watchdog(void)
{
	arch_touch_nmi_watchdog();
	touch_softlockup_watchdog();
}

static bool is_hardlockup(void)
{
	unsigned long hrint = __this_cpu_read(hrtimer_interrupts);
	if (__this_cpu_read(hrtimer_interrupts_saved) == hrint)
		return true;
	__this_cpu_write(hrtimer_interrupts_saved, hrint);
	return false;
}

// A counter that runs faster than the clock (turbo frequencies) would
// fire before the timer had a chance to tick: such early NMIs are
// ignored, but never more than ten in a row.
static bool watchdog_check_timestamp(void)
{
	u64 now = ktime_get_mono_fast_ns();
	u64 delta = now - __this_cpu_read(last_timestamp);
	if (delta < watchdog_hrtimer_sample_threshold) {
		unsigned int n = __this_cpu_read(nmi_rearmed) + 1;
		__this_cpu_write(nmi_rearmed, n);
		if (n < 10)
			return false;
	}
	__this_cpu_write(nmi_rearmed, 0);
	__this_cpu_write(last_timestamp, now);
	return true;
}

void watchdog_overflow_callback(pt_regs *regs)
{
	if (__this_cpu_read(watchdog_nmi_touch)) {
		__this_cpu_write(watchdog_nmi_touch, false);
		return;
	}
	if (!watchdog_check_timestamp())
		return;
	if (!is_hardlockup()) {
		__this_cpu_write(hard_watchdog_warn, false);
		return;
	}
	if (__this_cpu_read(hard_watchdog_warn))
		return;

	int this_cpu = smp_processor_id();
	// A console lock held by the stuck CPU must not swallow the report.
	printk_kill();
	raw_spin_lock(&watchdog_output_lock);
	pr_emerg("NMI watchdog: Watchdog detected hard LOCKUP on cpu %d", this_cpu);
	if (regs)
		show_regs(regs);
	else
		dump_stack();
	if (sysctl_hardlockup_all_cpu_backtrace &&
	    !(__atomic_fetch_or(&hardlockup_allcpu_dumped, 1ul, __ATOMIC_SEQ_CST) & 1))
		trigger_allbutself_cpu_backtrace();
	raw_spin_unlock(&watchdog_output_lock);
	if (hardlockup_panic)
		nmi_panic(regs, "Hard LOCKUP");
	__this_cpu_write(hard_watchdog_warn, true);
}

// INTERIM (docs/interim.md): no performance-event subsystem, so no cycle
// counter can be created and the probe always fails.
static int hardlockup_detector_perf_init(void) { return -19; }

void hardlockup_detector_disable(void) { nmi_watchdog_user_enabled = 0; }

static void watchdog_enable(unsigned int cpu)
{
	WARN_ON_ONCE(static_cast<int>(cpu) != smp_processor_id());
	completion *done = this_cpu_ptr(&softlockup_completion);
	init_completion(done);
	complete(done);
	hrtimer *timer = this_cpu_ptr(&watchdog_hrtimer);
	hrtimer_init(timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	timer->function = watchdog_timer_fn;
	hrtimer_start(timer, static_cast<ktime_t>(sample_period), HRTIMER_MODE_REL_PINNED_HARD);
	__touch_watchdog();
}

static void watchdog_disable(unsigned int cpu)
{
	WARN_ON_ONCE(static_cast<int>(cpu) != smp_processor_id());
	hrtimer_cancel(this_cpu_ptr(&watchdog_hrtimer));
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
	// A full-dynticks CPU must not be woken by the detector's timer.
	if (tick_nohz_full_enabled())
		pr_info("watchdog: Disabling watchdog on nohz_full cores by default\n");
	cpumask_copy(&watchdog_cpumask, housekeeping_cpumask(HK_FLAG_TIMER));
	if (hardlockup_detector_perf_init() == 0)
		nmi_watchdog_available = 1;
	else
		pr_info("NMI watchdog: Perf NMI watchdog permanently disabled\n");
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
