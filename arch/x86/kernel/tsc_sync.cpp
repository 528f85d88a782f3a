// TSC synchronisation: each CPU's TSC_ADJUST kept in step within its
// package, and a two-CPU test at bring-up in which the source and the new
// CPU read the TSC alternately under one lock, looking for time that goes
// backwards between them.
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include <korva/atomic.h>
#include <korva/bug.h>
#include <korva/cpumask.h>
#include <korva/jiffies.h>
#include <korva/percpu.h>
#include <korva/printk.h>
#include <korva/smp.h>
#include <korva/spinlock.h>
#include <korva/tsc.h>

constexpr u32 MSR_IA32_TSC_ADJUST = 0x3b;

namespace {
struct tsc_adjust {
	s64 bootval;
	s64 adjusted;
	unsigned long nextcheck;
	bool warned;
};
DEFINE_PER_CPU(tsc_adjust, tsc_adjust_state);
bool tsc_async_resets;

atomic_t start_count, stop_count, skip_test, test_runs;
DEFINE_RAW_SPINLOCK(sync_lock);
u64 last_tsc, max_warp;
int nr_warps, random_warps;

s64 read_tsc_adjust(void) { return static_cast<s64>(rdmsr(MSR_IA32_TSC_ADJUST)); }
void write_tsc_adjust(s64 v) { wrmsr(MSR_IA32_TSC_ADJUST, static_cast<u64>(v)); }
u64 rdtsc_ordered_sync(void)
{
	asm volatile("lfence" ::: "memory");
	return rdtsc();
}
} // namespace

void mark_tsc_async_resets(const char *reason)
{
	if (tsc_async_resets)
		return;
	tsc_async_resets = true;
	pr_info("tsc: Marking TSC async resets true due to %s\n", reason);
}

void tsc_verify_tsc_adjust(bool resume)
{
	if (!boot_cpu_has(X86_FEATURE_TSC_ADJUST))
		return;
	tsc_adjust *adj = this_cpu_ptr(&tsc_adjust_state);
	if (!resume && time_before(jiffies, adj->nextcheck))
		return;
	adj->nextcheck = jiffies + HZ;
	s64 curval = read_tsc_adjust();
	if (adj->adjusted == curval)
		return;
	write_tsc_adjust(adj->adjusted);
	if (!adj->warned || resume) {
		pr_warn("[Firmware Bug]: TSC ADJUST differs: CPU%u %lld --> %lld. Restoring\n", smp_processor_id(),
			static_cast<long long>(adj->adjusted), static_cast<long long>(curval));
		adj->warned = true;
	}
}

bool tsc_store_and_check_tsc_adjust(bool bootcpu)
{
	if (!boot_cpu_has(X86_FEATURE_TSC_ADJUST))
		return false;
	unsigned int cpu = smp_processor_id();
	tsc_adjust *cur = this_cpu_ptr(&tsc_adjust_state);
	s64 bootval = read_tsc_adjust();
	cur->bootval = bootval;
	cur->nextcheck = jiffies + HZ;
	cur->warned = false;
	if (tsc_async_resets)
		cur->adjusted = bootval;
	// Another online CPU of this package serves as the reference.
	u16 pkg = per_cpu(cpu_info, cpu).phys_proc_id;
	unsigned int refcpu = nr_cpu_ids;
	for (unsigned int c = 0; c < nr_cpu_ids; c++)
		if (c != cpu && cpu_online(c) && per_cpu(cpu_info, c).phys_proc_id == pkg) {
			refcpu = c;
			break;
		}
	if (refcpu >= nr_cpu_ids) {
		if (bootcpu && bootval) {
			if (!tsc_async_resets) {
				pr_warn("[Firmware Bug]: TSC ADJUST: CPU%u: %lld force to 0\n", cpu, static_cast<long long>(bootval));
				write_tsc_adjust(0);
				bootval = 0;
			} else {
				pr_info("TSC ADJUST: CPU%u: %lld NOT forced to 0\n", cpu, static_cast<long long>(bootval));
			}
		}
		cur->adjusted = bootval;
		return false;
	}
	tsc_adjust *ref = &per_cpu(tsc_adjust_state, refcpu);
	if (bootval != ref->bootval)
		printk_deferred_once("[Firmware Bug]: TSC ADJUST differs within socket(s), fixing all errors\n");
	if (bootval != ref->adjusted) {
		cur->adjusted = ref->adjusted;
		write_tsc_adjust(ref->adjusted);
	}
	return true;
}

static u64 check_tsc_warp(unsigned int timeout_ms)
{
	u64 start = rdtsc_ordered_sync(), now = start, prev, cur_max_warp = 0;
	u64 end = start + static_cast<u64>(tsc_khz) * timeout_ms;
	int cur_warps = 0;
	for (unsigned long i = 0;; i++) {
		raw_spin_lock(&sync_lock);
		prev = last_tsc;
		now = rdtsc_ordered_sync();
		last_tsc = now;
		raw_spin_unlock(&sync_lock);
		if (!(i & 7)) {
			if (now > end || i > 10000000)
				break;
			cpu_relax();
		}
		if (unlikely(prev > now)) {
			raw_spin_lock(&sync_lock);
			if (max_warp < prev - now)
				max_warp = prev - now;
			cur_max_warp = max_warp;
			if (cur_warps != nr_warps)
				random_warps++;
			nr_warps++;
			cur_warps = nr_warps;
			raw_spin_unlock(&sync_lock);
		}
	}
	WARN(!(now - start), "Warning: zero tsc calibration delta: %lld [max: %lld]\n",
	     static_cast<long long>(now - start), static_cast<long long>(end - start));
	return cur_max_warp;
}

static unsigned int loop_timeout(int cpu)
{
	unsigned int siblings = 0;
	u16 pkg = per_cpu(cpu_info, static_cast<unsigned int>(cpu)).phys_proc_id;
	for (unsigned int c = 0; c < nr_cpu_ids; c++)
		if (cpu_possible(c) && per_cpu(cpu_info, c).phys_proc_id == pkg)
			siblings++;
	return siblings > 1 ? 2 : 20;
}

void check_tsc_sync_source(int cpu)
{
	if (unsynchronized_tsc())
		return;
	atomic_set(&test_runs, boot_cpu_has(X86_FEATURE_TSC_ADJUST) ? 3 : 1);
	do {
		while (atomic_read(&start_count) != 1) {
			if (atomic_read(&skip_test) > 0) {
				atomic_set(&skip_test, 0);
				return;
			}
			cpu_relax();
		}
		atomic_inc(&start_count);
		check_tsc_warp(loop_timeout(cpu));
		while (atomic_read(&stop_count) != 1)
			cpu_relax();
		if (!nr_warps) {
			atomic_set(&test_runs, 0);
			pr_debug("TSC synchronization [CPU#%d -> CPU#%d]: passed\n", smp_processor_id(), cpu);
		} else if (atomic_dec_return(&test_runs) == 0 || random_warps) {
			atomic_set(&test_runs, 0);
			pr_warn("TSC synchronization [CPU#%d -> CPU#%d]:\n", smp_processor_id(), cpu);
			pr_warn("Measured %lld cycles TSC warp between CPUs, turning off TSC clock.\n",
				static_cast<long long>(max_warp));
			if (random_warps)
				pr_warn("TSC warped randomly between CPUs\n");
			mark_tsc_unstable("check_tsc_sync_source failed");
		}
		atomic_set(&start_count, 0);
		random_warps = 0;
		nr_warps = 0;
		max_warp = 0;
		last_tsc = 0;
		atomic_inc(&stop_count);
	} while (atomic_read(&test_runs) > 0);
}

void check_tsc_sync_target(void)
{
	if (unsynchronized_tsc())
		return;
	if (tsc_store_and_check_tsc_adjust(false) || tsc_clocksource_reliable) {
		atomic_inc(&skip_test);
		return;
	}
	int cpu = smp_processor_id();
	for (;;) {
		atomic_inc(&start_count);
		while (atomic_read(&start_count) != 2)
			cpu_relax();
		u64 cur_max_warp = check_tsc_warp(loop_timeout(cpu));
		u64 gbl_max_warp = max_warp;
		atomic_inc(&stop_count);
		while (atomic_read(&stop_count) != 2)
			cpu_relax();
		atomic_set(&stop_count, 0);
		if (!atomic_read(&test_runs))
			return;
		// This TSC is behind by what it saw, or ahead when only the
		// source saw warps.
		s64 warp = cur_max_warp ? static_cast<s64>(cur_max_warp) : -static_cast<s64>(gbl_max_warp);
		tsc_adjust *cur = this_cpu_ptr(&tsc_adjust_state);
		cur->adjusted += warp;
		pr_warn("TSC ADJUST compensate: CPU%u observed %lld warp. Adjust: %lld\n", cpu, static_cast<long long>(warp),
			static_cast<long long>(cur->adjusted));
		write_tsc_adjust(cur->adjusted);
	}
}
