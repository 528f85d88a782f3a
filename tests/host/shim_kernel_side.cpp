// Kernel services for library code running in a host test program. Built like
// kernel code (no host headers); reaches the host through shim_host_side.cpp.
#include <asm/ptrace.h>
#include <korva/bug.h>
#include <korva/console.h>
#include <korva/ktest.h>
#include <korva/printk.h>
#include <korva/slab.h>
#include <korva/string.h>

extern "C" void korva_host_write(const char *text, unsigned long n);
extern "C" __noreturn void korva_host_abort(void);
extern "C" void *korva_host_malloc(unsigned long n);
extern "C" void korva_host_free(void *p);
extern "C" unsigned long korva_host_malloc_size(void *p);

int console_printk[4] = {7, 4, 1, 7};

// Consoles registered by tests (the log capture) see every message too.
console *console_drivers;

void register_console(console *con)
{
	con->next = console_drivers;
	console_drivers = con;
	con->flags |= CON_ENABLED;
}

int unregister_console(console *con)
{
	for (console **pp = &console_drivers; *pp; pp = &(*pp)->next)
		if (*pp == con) {
			*pp = con->next;
			return 0;
		}
	return -1;
}

extern "C" const char *korva_host_getenv(const char *name);

// The test program's own output stays readable: the code under test reports
// warnings and errors there, the rest of its log only when KORVA_HOST_LOG is
// set. Registered consoles see everything.
static bool host_log_shown(int level)
{
	static int verbose = -1;
	int v = __atomic_load_n(&verbose, __ATOMIC_RELAXED);
	if (v < 0) {
		v = korva_host_getenv("KORVA_HOST_LOG") ? 1 : 0;
		__atomic_store_n(&verbose, v, __ATOMIC_RELAXED);
	}
	return v || level <= 4;
}

// A message without its newline yet, and whether it was shown. Threads of
// the ThreadSanitizer programs print too: the flags only shape the output,
// so relaxed atomics are enough.
static bool line_open, line_shown;
static bool get(const bool &b) { return __atomic_load_n(&b, __ATOMIC_RELAXED); }
static void set(bool &b, bool v) { __atomic_store_n(&b, v, __ATOMIC_RELAXED); }

int vprintk(const char *fmt, va_list args)
{
	char text[1024];
	int len = vscnprintf(text, sizeof(text), fmt, args);
	const char *p = text;
	int level = 4; // the default message level
	bool cont = false;
	while (p[0] == KERN_SOH_ASCII && p[1]) {
		if (p[1] == 'c')
			cont = true;
		else if (p[1] >= '0' && p[1] <= '7')
			level = p[1] - '0';
		p += 2;
		len -= 2;
	}
	bool open = get(line_open), open_shown = get(line_shown);
	bool shown = cont && open ? open_shown : host_log_shown(level);
	if (shown) {
		// A new message ends an unfinished line, as the kernel's log does.
		if (open && !cont && open_shown)
			korva_host_write("\n", 1);
		korva_host_write(p, len);
	}
	if (len > 0) {
		set(line_open, p[len - 1] != '\n');
		set(line_shown, shown);
	}
	for (console *con = console_drivers; con; con = con->next)
		con->write(con, p, static_cast<unsigned>(len));
	return len;
}

int printk(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = vprintk(fmt, args);
	va_end(args);
	return r;
}

int printk_deferred(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = vprintk(fmt, args);
	va_end(args);
	return r;
}

int early_printk(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = vprintk(fmt, args);
	va_end(args);
	return r;
}

void panic(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	vprintk(fmt, args);
	va_end(args);
	korva_host_write("\n", 1);
	korva_host_abort();
}

void __warn_printk(const char *fmt, ...)
{
	printk("------------[ cut here ]------------\n");
	va_list args;
	va_start(args, fmt);
	vprintk(fmt, args);
	va_end(args);
}

void __warn(const char *file, int line, void *caller, unsigned, pt_regs *, warn_args *)
{
	// The kernel's own form, so that tests can look for it on both sides.
	if (file)
		printk("WARNING: CPU: 0 PID: 0 at %s:%d %pS\n", file, line, caller);
	else
		printk("WARNING: CPU: 0 PID: 0 at %pS\n", caller);
}

void ktest_write(const char *text)
{
	if (get(line_open) && get(line_shown))
		korva_host_write("\n", 1);
	set(line_open, false);
	korva_host_write(text, strlen(text));
}
unsigned long ktest_context_save(void) { return 0; }
const char *ktest_context_restore(unsigned long) { return nullptr; }

void *__kmalloc(size_t size, gfp_t flags)
{
	void *p = korva_host_malloc(size ? size : 1);
	if (p && (flags & __GFP_ZERO))
		memset(p, 0, size);
	return p;
}
void *__kmalloc_node(size_t size, gfp_t flags, int) { return __kmalloc(size, flags); }
void *__kmalloc_track_caller(size_t size, gfp_t flags, unsigned long) { return __kmalloc(size, flags); }
void *__kmalloc_node_track_caller(size_t size, gfp_t flags, int, unsigned long)
{
	return __kmalloc(size, flags);
}
void kfree(const void *p) { korva_host_free(const_cast<void *>(p)); }
size_t ksize(const void *p) { return korva_host_malloc_size(const_cast<void *>(p)); }
void *vmalloc(size_t size) { return korva_host_malloc(size ? size : 1); }
void vfree(const void *p) { korva_host_free(const_cast<void *>(p)); }
void *vzalloc(size_t size) { return __kmalloc(size, __GFP_ZERO); }
void *vzalloc_node(size_t size, int) { return __kmalloc(size, __GFP_ZERO); }
void *__vmalloc_node_flags_caller(unsigned long size, int, gfp_t flags, const void *)
{
	return __kmalloc(size, flags);
}
// The window code's hooks: host tests count the flushes.
unsigned long host_tlb_flushes;
void flush_tlb_kernel_range(unsigned long, unsigned long) { host_tlb_flushes++; }
void purge_fragmented_blocks_allcpus(void) {}

// The processor-tuned block routines are assembly in the image; the host
// build uses the compiler's.
void *memcpy(void *d, const void *s, size_t n) { return __builtin_memcpy(d, s, n); }
void *memmove(void *d, const void *s, size_t n) { return __builtin_memmove(d, s, n); }
void *memset(void *d, int c, size_t n) { return __builtin_memset(d, c, n); }

int korva_ktest_run_host(const char *filter) { return ktest_run(filter); }

void refcount_error_report(pt_regs *regs, const char *kind)
{
	printk("refcount_t %s at %px\n", kind, reinterpret_cast<void *>(regs->ip));
}

// Host tests do not hot-plug CPUs: the hot-plug read lock has nothing to
// keep out.
void cpus_read_lock(void) {}
void cpus_read_unlock(void) {}
// Nor do they sleep on the timer wheel: a short wait returns at once.
void msleep(unsigned int) {}
// Nothing initialises asynchronously on the host.
void async_synchronize_full(void) {}
// The host has no tick to stop and no other processors to interrupt.
bool tick_nohz_tick_stopped(void) { return false; }
void arch_send_call_function_single_ipi(int) {}
// Affinity notifiers need the work queues, which the host lacks; no host
// test registers one.
struct irq_desc;
void irq_affinity_notify_schedule(irq_desc *) {}

// Host memory never raises machine checks.
unsigned long __memcpy_mcsafe(void *dst, const void *src, size_t len)
{
	__builtin_memcpy(dst, src, len);
	return 0;
}

// Per-CPU data on the host: the per-CPU section is copied once per CPU
// the test asks for; each thread standing in for a CPU reads its copy
// through its thread-local offset.
#include <korva/percpu.h>
extern "C" char __start_korva_percpu[] __attribute__((weak));
extern "C" char __stop_korva_percpu[] __attribute__((weak));
unsigned long __per_cpu_offset[NR_CPUS];
thread_local unsigned long host_this_cpu_off;
DEFINE_PER_CPU(int, cpu_number);

void host_percpu_setup(unsigned int ncpus)
{
	unsigned long size = __stop_korva_percpu - __start_korva_percpu;
	for (unsigned int cpu = 0; cpu < ncpus && cpu < NR_CPUS; cpu++) {
		char *copy = static_cast<char *>(korva_host_malloc(size ? size : 1));
		memcpy(copy, __start_korva_percpu, size);
		__per_cpu_offset[cpu] = reinterpret_cast<unsigned long>(copy) -
					reinterpret_cast<unsigned long>(__start_korva_percpu);
		per_cpu(cpu_number, cpu) = static_cast<int>(cpu);
	}
	host_set_this_cpu(0);
}

void host_set_this_cpu(unsigned int cpu) { host_this_cpu_off = __per_cpu_offset[cpu]; }

// Runs fn on ncpus host threads at once, thread i standing in for CPU i
// (host_percpu_setup must have made at least ncpus copies).
extern "C" void korva_host_run_threads(unsigned int n, void (*fn)(unsigned int, void *), void *arg);
struct host_cpu_call {
	void (*fn)(unsigned int, void *);
	void *arg;
};
static void host_cpu_entry(unsigned int cpu, void *p)
{
	host_cpu_call *call = static_cast<host_cpu_call *>(p);
	host_set_this_cpu(cpu);
	call->fn(cpu, call->arg);
}
void host_run_cpus(unsigned int ncpus, void (*fn)(unsigned int cpu, void *arg), void *arg)
{
	host_cpu_call call = {fn, arg};
	korva_host_run_threads(ncpus, host_cpu_entry, &call);
}

// Interrupts are "on" in every host thread until code under test masks them;
// the preemption count starts enabled and nothing preempts.
#include <korva/irqflags.h>
#include <korva/preempt.h>
thread_local unsigned long host_irq_flags = X86_EFLAGS_IF;
DEFINE_PER_CPU(int, __preempt_count) = PREEMPT_ENABLED;
thread_local void (*host_preempt_point)(void);
void host_maybe_preempt(void)
{
	static thread_local bool inside;
	if (inside || !(host_irq_flags & X86_EFLAGS_IF) || preempt_count() != 0)
		return;
	inside = true;
	host_preempt_point();
	inside = false;
}
__weak void preempt_schedule(void) {}

// The scheduler clock of host programs: tests set the time they want stamped.
#include <korva/sched_clock.h>
u64 host_clock_ns;
u64 sched_clock(void) { return host_clock_ns; }
u64 local_clock(void) { return host_clock_ns; }
void dump_stack(void) { printk("Call Trace: (host)\n"); }
int __printk_ratelimit(const char *) { return 1; }
__weak void preempt_lazy_check(void) {}

// Processor identification ends with the FPU set-up, which host programs
// cannot run.
void fpu__init_system(void) {}

#include <korva/system_state.h>
system_states system_state = SYSTEM_BOOTING;
// The clock code asks for the right to set the clock and for the
// interrupted registers; host tests grant the right unless they revoke it.
#include <asm/hw_irq.h>
bool host_capable = true;
#include <korva/cred.h>
int security_capable(const cred *, user_namespace *, int, unsigned) { return host_capable ? 0 : -1; }
DEFINE_PER_CPU(pt_regs *, irq_regs);

// A host program is one processor: a call on every processor runs here, and
// no hot-plug operation is ever freezing tasks.
#include <korva/cpuhotplug.h>
#include <korva/smp_call.h>
__weak int on_each_cpu(smp_call_func_t func, void *info, int)
{
	unsigned long flags;
	local_irq_save(flags);
	func(info);
	local_irq_restore(flags);
	return 0;
}
__weak void on_each_cpu_mask(const cpumask *mask, smp_call_func_t func, void *info, bool)
{
	if (!cpumask_test_cpu(static_cast<unsigned int>(smp_processor_id()), mask))
		return;
	unsigned long flags;
	local_irq_save(flags);
	func(info);
	local_irq_restore(flags);
}
__weak bool cpuhp_tasks_frozen;
__weak int smp_call_function_single(int, smp_call_func_t func, void *info, int)
{
	return on_each_cpu(func, info, 1);
}
// A machine-wide stop on the one host processor: the function runs here with
// interrupts off; the hot-plug lock has nothing to exclude.
#include <asm/smp.h>
#include <korva/cpu.h>
#include <korva/stop_machine.h>
__weak int stop_machine_cpuslocked(cpu_stop_fn_t fn, void *data, const cpumask *)
{
	unsigned long flags;
	local_irq_save(flags);
	int ret = fn(data);
	local_irq_restore(flags);
	return ret;
}
__weak int stop_machine(cpu_stop_fn_t fn, void *data, const cpumask *cpus)
{
	return stop_machine_cpuslocked(fn, data, cpus);
}
__weak int stop_machine_from_inactive_cpu(cpu_stop_fn_t fn, void *data, const cpumask *cpus)
{
	return stop_machine_cpuslocked(fn, data, cpus);
}
__weak cpumask cpu_callout_mask;
// The firmware's APIC ids are the recorded ones.
#include <asm/smp.h>
__weak int cpu_present_to_apicid(unsigned int cpu) { return static_cast<int>(per_cpu(x86_cpu_to_apicid, cpu)); }
// Hot-plug states on the one host processor: the start-up runs at once for
// processor 0 when asked, the tear-down when the state goes. A test sets
// host_cpuhp_setup_error to make the next registrations fail with it.
int host_cpuhp_setup_error;
__weak int __cpuhp_setup_state(cpuhp_state state, const char *, bool invoke, int (*startup)(unsigned int),
			       int (*)(unsigned int), bool)
{
	if (host_cpuhp_setup_error)
		return host_cpuhp_setup_error;
	int ret = invoke && startup ? startup(0) : 0;
	if (ret)
		return ret;
	return state == CPUHP_AP_ONLINE_DYN ? static_cast<int>(CPUHP_AP_ONLINE_DYN) : 0;
}
__weak void __cpuhp_remove_state(cpuhp_state, bool) {}
// Guest drivers hook the processor bring-up and the reboot path, which host
// programs do not have.
#include <asm/smp.h>
#include <korva/reboot.h>
__weak struct smp_ops smp_ops;
__weak void native_smp_prepare_boot_cpu(void) {}
__weak int register_reboot_notifier(notifier_block *) { return 0; }
// The delay routines are kernel-only; AMD set-up may ask for MWAITX.
void use_mwaitx_delay(void) {}
// Host programs run hrtimers only from their own calls: the tick layer
// never switches them to one-shot operation.
int tick_check_oneshot_change(int) { return 0; }
int tick_init_highres(void) { return -1; }
void tick_setup_sched_timer(void) {}
void tick_cancel_sched_timer(int) {}
void wake_up_nohz_cpu(int) {}
// No scheduler: host timers stay where they are started.
int get_nohz_timer_target(void) { return smp_processor_id(); }
void tick_clock_notify(void) {}
void tick_oneshot_notify(void) {}

// Read-copy-update for host threads. Each thread that reads owns a slot
// holding the grace-period counter it saw, with bit 0 set while it reads; a
// grace period advances the counter and waits for every slot that is still
// reading under an older value. The full fences on both sides make either
// the updater see the reader's slot or the reader see the update.
namespace {
constexpr int HOST_RCU_SLOTS = 64;
unsigned long host_rcu_ctr = 2;
unsigned long host_rcu_slot[HOST_RCU_SLOTS];
int host_rcu_nslots;
int host_rcu_gp_lock;
thread_local int host_rcu_me = -1;
thread_local int host_rcu_nest;
} // namespace

void host_rcu_read_lock(void)
{
	if (host_rcu_nest++)
		return;
	if (host_rcu_me < 0) {
		host_rcu_me = __atomic_fetch_add(&host_rcu_nslots, 1, __ATOMIC_RELAXED);
		BUG_ON(host_rcu_me >= HOST_RCU_SLOTS);
	}
	__atomic_store_n(&host_rcu_slot[host_rcu_me], __atomic_load_n(&host_rcu_ctr, __ATOMIC_RELAXED) | 1,
			 __ATOMIC_RELAXED);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
}

void host_rcu_read_unlock(void)
{
	if (--host_rcu_nest)
		return;
	__atomic_store_n(&host_rcu_slot[host_rcu_me], 0ul, __ATOMIC_RELEASE);
}

void host_synchronize_rcu(void)
{
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	while (__atomic_exchange_n(&host_rcu_gp_lock, 1, __ATOMIC_ACQUIRE))
		;
	unsigned long now = __atomic_add_fetch(&host_rcu_ctr, 2, __ATOMIC_SEQ_CST);
	int n = __atomic_load_n(&host_rcu_nslots, __ATOMIC_ACQUIRE);
	for (int i = 0; i < n; i++) {
		// A grace period asked for inside a read section waits for the
		// others only.
		if (i == host_rcu_me)
			continue;
		for (;;) {
			unsigned long v = __atomic_load_n(&host_rcu_slot[i], __ATOMIC_ACQUIRE);
			if (!(v & 1) || (v | 1) == (now | 1))
				break;
		}
	}
	__atomic_store_n(&host_rcu_gp_lock, 0, __ATOMIC_RELEASE);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
}
// The hardware-clock copy runs from a kernel work item.
#include <korva/timex.h>
void ntp_notify_cmos_timer(void) {}
// Delay-loop calibration on the host: the time-stamp counter is the timer,
// no sibling has measured anything, and a loop is a compiler barrier.
#include <asm/processor.h>
unsigned long lpj_fine;
int read_current_timer(unsigned long *timer_val)
{
	*timer_val = rdtsc();
	return 0;
}
unsigned long calibrate_delay_is_known(void) { return 0; }
void __delay(unsigned long loops)
{
	for (unsigned long i = 0; i < loops; i++)
		asm volatile("" ::: "memory");
}
// Work items on the host: no worker thread runs them behind a test's back.
// Queued items wait on one list until a test runs them (host_run_queued_work,
// from any thread) or waits for one (flush_work). One item runs at a time.
#include <korva/workqueue.h>
workqueue_struct *system_wq;
namespace {
LIST_HEAD(host_work_list);
int host_work_list_lock;
int host_work_runner; // held while an item runs
work_struct *host_work_running;

void host_flag_take(int *flag)
{
	while (__atomic_exchange_n(flag, 1, __ATOMIC_ACQUIRE))
		;
}
void host_flag_drop(int *flag) { __atomic_store_n(flag, 0, __ATOMIC_RELEASE); }

// Runs work if it is still queued (any queued item when work is NULL).
// Returns whether one ran.
bool host_run_one(work_struct *work)
{
	host_flag_take(&host_work_runner);
	host_flag_take(&host_work_list_lock);
	if (!work && !list_empty(&host_work_list))
		work = list_first_entry(&host_work_list, &work_struct::entry);
	bool queued = work && !list_empty(&work->entry);
	if (queued) {
		list_del_init(&work->entry);
		// Clear pending before the run, so that the function may queue
		// its own item again.
		clear_bit(0, work_data_bits(work));
		__atomic_store_n(&host_work_running, work, __ATOMIC_RELAXED);
	}
	host_flag_drop(&host_work_list_lock);
	if (queued) {
		work->func(work);
		__atomic_store_n(&host_work_running, nullptr, __ATOMIC_RELEASE);
	}
	host_flag_drop(&host_work_runner);
	return queued;
}
} // namespace

bool queue_work_on(int, workqueue_struct *, work_struct *work)
{
	if (test_and_set_bit(0, work_data_bits(work)))
		return false;
	host_flag_take(&host_work_list_lock);
	list_add_tail(&work->entry, &host_work_list);
	host_flag_drop(&host_work_list_lock);
	return true;
}

unsigned int host_run_queued_work(void)
{
	unsigned int n = 0;
	while (host_run_one(nullptr))
		n++;
	return n;
}

bool flush_work(work_struct *work) { return host_run_one(work); }

bool cancel_work_sync(work_struct *work)
{
	host_flag_take(&host_work_list_lock);
	bool was_pending = !list_empty(&work->entry);
	list_del_init(&work->entry);
	// Pending stays set until the run is over, so nothing queues it again.
	set_bit(0, work_data_bits(work));
	host_flag_drop(&host_work_list_lock);
	while (__atomic_load_n(&host_work_running, __ATOMIC_ACQUIRE) == work)
		;
	clear_bit(0, work_data_bits(work));
	return was_pending;
}

// Delayed work on the host: no timer waits, the item is queued at once and
// runs when a test flushes it; the delay asked for is kept for the test.
unsigned long host_last_work_delay;
__weak bool queue_delayed_work_on(int cpu, workqueue_struct *wq, delayed_work *dwork, unsigned long delay)
{
	host_last_work_delay = delay;
	return queue_work_on(cpu, wq, &dwork->work);
}
__weak bool flush_delayed_work(delayed_work *dwork) { return flush_work(&dwork->work); }
__weak bool cancel_delayed_work_sync(delayed_work *dwork) { return cancel_work_sync(&dwork->work); }

// The TSC's state as guest set-up leaves it.
#include <korva/tsc.h>
const char *host_tsc_unstable_reason;
__weak unsigned int tsc_khz;
__weak void mark_tsc_unstable(const char *reason) { host_tsc_unstable_reason = reason; }

// What a hypervisor guest's platform set-up changes outside the host build:
// the NMI chain, the machine's shutdown hooks and a few switches.
#include <asm/mp_config.h>
#include <asm/nmi.h>
#include <korva/i8253.h>
#include <korva/panic.h>
#include <korva/reboot.h>
__weak bool crash_kexec_post_notifiers;
__weak int panic_on_oops;
__weak int unknown_nmi_panic;
__weak int no_timer_check;
__weak bool i8253_clear_counter_on_shutdown = true;
__weak struct machine_ops machine_ops;
__weak int __register_nmi_handler(unsigned int, nmiaction *) { return 0; }
__weak void unregister_nmi_handler(unsigned int, const char *) {}
__weak void touch_nmi_watchdog(void) {}
__weak void delayed_work_timer_fn(timer_list *) {}

// Stacks on the host: only a task's own stack is known, and text is the
// program's own.
#include <asm/stacktrace.h>
#include <korva/sched.h>
extern "C" char __executable_start[], etext[];
__weak int __kernel_text_address(unsigned long addr)
{
	return addr >= reinterpret_cast<unsigned long>(__executable_start) &&
	       addr < reinterpret_cast<unsigned long>(etext);
}
__weak int get_stack_info(unsigned long *stack, task_struct *task, stack_info *info,
			  unsigned long *visit_mask)
{
	if (!task)
		task = current;
	auto *begin = static_cast<unsigned long *>(task->stack);
	auto *end = begin + TASK_STACK_SIZE / sizeof(long);
	if (stack && begin && stack >= begin && stack < end &&
	    !(visit_mask && (*visit_mask & (1ul << STACK_TYPE_TASK)))) {
		*info = {STACK_TYPE_TASK, begin, end, nullptr};
		if (visit_mask)
			*visit_mask |= 1ul << STACK_TYPE_TASK;
		return 0;
	}
	info->type = STACK_TYPE_UNKNOWN;
	return -22;
}
// A register dump reads the processor state tests put here.
show_regs_hw host_regs_hw;
__weak void show_regs_read_hw(show_regs_hw *hw, bool) { *hw = host_regs_hw; }
__weak void show_opcodes(pt_regs *, const char *loglvl) { printk("%sCode: Bad RIP value.\n", loglvl); }
// The APIC routing set-up masks the IO-APICs and the 8259 around the
// x2APIC switch, and the remote-APIC dump reads another CPU's registers:
// host programs have neither.
#include <asm/apic.h>
__weak void enable_IR_x2apic(void) {}
__weak void __inquire_remote_apic(int) {}

// The shared per-core store-bypass state needs the running machine's
// topology; host programs never select that control.
__weak void amd_set_core_ssb_state(unsigned long) {}

// The platform tables with every member empty (the kernel's defaults are
// kernel routines): a host test installs the members it exercises.
#include <asm/x86_init.h>
x86_init_ops x86_init;
x86_platform_ops x86_platform;

// ACPI boot's kernel-side neighbours: the I/O APIC registration operations
// and the serial-console table are not part of the host build.
void acpi_set_irq_model_ioapic(void) {}
bool earlycon_acpi_spcr_enable;
int acpi_parse_spcr(bool, bool) { return -2; }
