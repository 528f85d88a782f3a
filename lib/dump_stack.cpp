// Stack dumps, NMI backtraces of other CPUs, oops mode and switching lock
// debugging off: diagnostic services of the report paths.
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <korva/atomic.h>
#include <korva/irqflags.h>
#include <korva/preempt.h>
#include <korva/console.h>
#include <korva/cpumask.h>
#include <korva/nmi.h>
#include <korva/panic.h>
#include <korva/printk.h>
#include <korva/sched.h>
#include <korva/smp.h>
#include <korva/sprintf.h>
#include <korva/string.h>
#include <korva/version.h>
#include <korva/workqueue.h>

void printk_busy_wait_us(unsigned long us);

int debug_locks = 1;
int debug_locks_silent;

int debug_locks_off(void)
{
	if (debug_locks && __atomic_exchange_n(&debug_locks, 0, __ATOMIC_SEQ_CST)) {
		if (!debug_locks_silent) {
			console_verbose();
			return 1;
		}
	}
	return 0;
}

void bust_spinlocks(int yes)
{
	if (yes) {
		++oops_in_progress;
	} else {
		// INTERIM (docs/interim.md): the screen is unblanked here once
		// virtual terminals exist.
		console_unblank();
		if (--oops_in_progress == 0)
			wake_up_klogd();
	}
}

static char dump_stack_arch_desc_str[128];

void dump_stack_set_arch_desc(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	vsnprintf(dump_stack_arch_desc_str, sizeof(dump_stack_arch_desc_str), fmt, args);
	va_end(args);
}

void dump_stack_print_info(const char *log_lvl)
{
	size_t vlen = strcspn(korva_version, " ");
	printk("%sCPU: %d PID: %d Comm: %.20s %s%s %s %.*s\n", log_lvl, raw_smp_processor_id(),
	       current->pid, current->comm, print_tainted(), "", korva_release,
	       static_cast<int>(vlen), korva_version);
	if (dump_stack_arch_desc_str[0] != '\0')
		printk("%sHardware name: %s\n", log_lvl, dump_stack_arch_desc_str);
	print_worker_info(log_lvl, current);
}

void show_regs_print_info(const char *log_lvl) { dump_stack_print_info(log_lvl); }

static void __dump_stack(void)
{
	dump_stack_print_info(KERN_DEFAULT);
	show_stack(nullptr, nullptr);
}

static atomic_t dump_lock = ATOMIC_INIT(-1);

void dump_stack(void)
{
	unsigned long flags;
	int was_locked, old, cpu;
retry:
	local_irq_save(flags);
	cpu = smp_processor_id();
	old = atomic_cmpxchg(&dump_lock, -1, cpu);
	if (old == -1) {
		was_locked = 0;
	} else if (old == cpu) {
		// A nested dump on the dumping CPU, from an NMI for example.
		was_locked = 1;
	} else {
		local_irq_restore(flags);
		while (atomic_read(&dump_lock) != -1)
			cpu_relax();
		goto retry;
	}
	__dump_stack();
	if (!was_locked)
		atomic_set(&dump_lock, -1);
	local_irq_restore(flags);
}

static cpumask backtrace_mask;
static unsigned long backtrace_flag;

void nmi_trigger_cpumask_backtrace(const cpumask *mask, bool exclude_self,
				   void (*raise)(cpumask *mask))
{
	preempt_disable();
	int this_cpu = smp_processor_id();

	// A request in flight would print every backtrace twice.
	if (__atomic_fetch_or(&backtrace_flag, 1ul, __ATOMIC_ACQUIRE) & 1) {
		preempt_enable();
		return;
	}

	cpumask_copy(&backtrace_mask, mask);
	if (exclude_self)
		cpumask_clear_cpu(this_cpu, &backtrace_mask);

	if (cpumask_test_cpu(this_cpu, &backtrace_mask))
		nmi_cpu_backtrace(nullptr);

	if (!cpumask_empty(&backtrace_mask)) {
		pr_info("Sending NMI from CPU %d to CPUs %*pbl:\n", this_cpu,
			static_cast<int>(nr_cpu_ids), backtrace_mask.bits);
		raise(&backtrace_mask);
	}

	for (int i = 0; i < 10 * 1000; i++) {
		if (cpumask_empty(&backtrace_mask))
			break;
		printk_busy_wait_us(1000);
		touch_softlockup_watchdog();
	}

	printk_safe_flush();
	__atomic_and_fetch(&backtrace_flag, ~1ul, __ATOMIC_RELEASE);
	preempt_enable();
}

extern char __cpuidle_text_start[], __cpuidle_text_end[];

// Registers taken in the idle loop's own text show nothing worth a dump.
static bool cpu_in_idle(unsigned long pc)
{
	return pc >= reinterpret_cast<unsigned long>(__cpuidle_text_start) &&
	       pc < reinterpret_cast<unsigned long>(__cpuidle_text_end);
}

bool nmi_cpu_backtrace(pt_regs *regs)
{
	int cpu = smp_processor_id();
	if (!cpumask_test_cpu(cpu, &backtrace_mask))
		return false;
	if (regs && cpu_in_idle(regs->ip)) {
		pr_warn("NMI backtrace for cpu %d skipped: idling at %pS\n", cpu,
			reinterpret_cast<void *>(regs->ip));
	} else {
		pr_err("NMI backtrace for cpu %d\n", cpu);
		if (regs) {
			show_regs(regs);
		} else {
			dump_stack();
		}
	}
	cpumask_clear_cpu(cpu, &backtrace_mask);
	return true;
}

