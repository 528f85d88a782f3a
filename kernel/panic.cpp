// Panic, oops bracketing, warning reports and the taint mask.
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/smp.h>
#include <korva/cred.h>
#include <korva/bug.h>
#include <korva/console.h>
#include <korva/init.h>
#include <korva/kstrtox.h>
#include <korva/moduleparam.h>
#include <korva/kmsg_dump.h>
#include <korva/notifier.h>
#include <korva/panic.h>
#include <korva/ratelimit.h>
#include <korva/reboot.h>
#include <korva/sched.h>
#include <korva/smp.h>
#include <korva/spinlock.h>
#include <korva/string.h>

void show_regs(pt_regs *regs);
void printk_busy_wait_us(unsigned long us);

unsigned long tainted_mask;
int panic_timeout;
int panic_on_warn;
int pause_on_oops;
bool crash_kexec_post_notifiers;
atomic_t panic_cpu = ATOMIC_INIT(PANIC_CPU_INVALID);
ATOMIC_NOTIFIER_HEAD(panic_notifier_list);
long (*panic_blink)(int state);

static u64 oops_id;
static int pause_on_oops_flag;
static DEFINE_SPINLOCK(pause_on_oops_lock);

const taint_flag taint_flags[TAINT_FLAGS_COUNT] = {
	{'P', 'G', true},  {'F', ' ', true},  {'S', ' ', false}, {'R', ' ', false},
	{'M', ' ', false}, {'B', ' ', false}, {'U', ' ', false}, {'D', ' ', false},
	{'A', ' ', false}, {'W', ' ', false}, {'C', ' ', true},	 {'I', ' ', false},
	{'O', ' ', true},  {'E', ' ', true},  {'L', ' ', false}, {'K', ' ', true},
	{'X', ' ', true},  {'T', ' ', true},
};

const char *print_tainted(void)
{
	static char buf[TAINT_FLAGS_COUNT + sizeof("Tainted: ")];
	if (!tainted_mask) {
		strcpy(buf, "Not tainted");
		return buf;
	}
	char *s = buf + sprintf(buf, "Tainted: ");
	for (unsigned i = 0; i < TAINT_FLAGS_COUNT; i++)
		*s++ = test_taint(i) ? taint_flags[i].c_true : taint_flags[i].c_false;
	*s = 0;
	return buf;
}

int test_taint(unsigned flag) { return (READ_ONCE(tainted_mask) >> flag) & 1; }

unsigned long get_taint(void) { return READ_ONCE(tainted_mask); }

// The oops path's form: after an oops lock checking cannot be trusted.
void add_taint(unsigned flag) { add_taint(flag, LOCKDEP_NOW_UNRELIABLE); }

void add_taint(unsigned flag, bool lockdep_ok)
{
	if (lockdep_ok == LOCKDEP_NOW_UNRELIABLE && debug_locks_off())
		pr_warn("Disabling lock debugging due to kernel taint\n");
	__atomic_fetch_or(&tainted_mask, 1ul << flag, __ATOMIC_SEQ_CST);
}

// INTERIM (docs/interim.md): no crash kernel can be loaded yet, so there is
// nothing to hand over to.
static void __crash_kexec_interim(void) {}

// INTERIM (docs/interim.md): reboot ends the machine through the emulator's
// exit port until the reboot code exists.
static __noreturn void emergency_restart_interim(void) { arch_emergency_exit(3); }

static long no_blink(int) { return 0; }

static __noreturn void panic_smp_self_stop(void)
{
	for (;;)
		cpu_relax();
}

void panic(const char *fmt, ...)
{
	static char buf[1024];
	bool _crash_kexec_post_notifiers = crash_kexec_post_notifiers;

	local_irq_disable();
	preempt_disable();

	int this_cpu = raw_smp_processor_id();
	int old_cpu = atomic_cmpxchg(&panic_cpu, PANIC_CPU_INVALID, this_cpu);
	if (old_cpu != PANIC_CPU_INVALID && old_cpu != this_cpu)
		panic_smp_self_stop();

	console_verbose();
	bust_spinlocks(1);
	va_list args;
	va_start(args, fmt);
	int len = vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	// Many callers end their message with a newline; the report adds its
	// own, and the closing marker must stay on one line.
	len = len < static_cast<int>(sizeof(buf)) ? len : static_cast<int>(sizeof(buf)) - 1;
	if (len > 0 && buf[len - 1] == '\n')
		buf[len - 1] = '\0';
	pr_emerg("Kernel panic - not syncing: %s\n", buf);
	if (!test_taint(TAINT_DIE) && oops_in_progress <= 1)
		dump_stack();

	if (!_crash_kexec_post_notifiers) {
		printk_safe_flush_on_panic();
		__crash_kexec_interim();
		smp_send_stop();
	} else {
		smp_send_stop();
	}

	atomic_notifier_call_chain(&panic_notifier_list, 0, buf);
	printk_safe_flush_on_panic();
	kmsg_dump(KMSG_DUMP_PANIC);
	if (_crash_kexec_post_notifiers)
		__crash_kexec_interim();

	bust_spinlocks(0);
	debug_locks_off();
	console_flush_on_panic();

	if (!panic_blink)
		panic_blink = no_blink;

	long i, i_next = 0;
	int state = 0;
	if (panic_timeout > 0) {
		pr_emerg("Rebooting in %d seconds..\n", panic_timeout);
		console_flush_on_panic();
		for (i = 0; i < panic_timeout * 1000; i += 100) {
			if (i >= i_next) {
				i += panic_blink(state ^= 1);
				i_next = i + 200;
			}
			printk_busy_wait_us(100 * 1000);
		}
	}
	if (panic_timeout != 0)
		emergency_restart_interim();

	pr_emerg("---[ end Kernel panic - not syncing: %s ]---\n", buf);
	console_flush_on_panic();
	local_irq_enable();
	for (i = 0;; i += 100) {
		if (i >= i_next) {
			i += panic_blink(state ^= 1);
			i_next = i + 200;
		}
		printk_busy_wait_us(100 * 1000);
	}
}

void nmi_panic(pt_regs *, const char *msg)
{
	int cpu = raw_smp_processor_id();
	int old_cpu = atomic_cmpxchg(&panic_cpu, PANIC_CPU_INVALID, cpu);
	if (old_cpu == PANIC_CPU_INVALID)
		panic("%s", msg);
	else if (old_cpu != cpu)
		// INTERIM (docs/interim.md): the NMI self-stop saves no
		// registers for a crash dump until crash dumps exist.
		panic_smp_self_stop();
}

void print_oops_end_marker(void)
{
	oops_id++;
	pr_warn("---[ end trace %016llx ]---\n", static_cast<unsigned long long>(oops_id));
}

static int __init init_oops_id(void)
{
	oops_id++;
	return 0;
}
late_initcall(init_oops_id);

static void do_oops_enter_exit(void)
{
	static int spin_counter;
	if (!pause_on_oops)
		return;

	unsigned long flags;
	spin_lock_irqsave(&pause_on_oops_lock, flags);
	if (pause_on_oops_flag == 0) {
		// This CPU prints.
		pause_on_oops_flag = 1;
	} else if (!spin_counter) {
		// This CPU holds the others for pause_on_oops seconds.
		spin_counter = pause_on_oops;
		do {
			spin_unlock_irqrestore(&pause_on_oops_lock, flags);
			for (int i = 0; i < 1000; i++)
				printk_busy_wait_us(1000);
			spin_lock_irqsave(&pause_on_oops_lock, flags);
		} while (--spin_counter);
		pause_on_oops_flag = 0;
	} else {
		while (spin_counter) {
			spin_unlock_irqrestore(&pause_on_oops_lock, flags);
			printk_busy_wait_us(1000);
			spin_lock_irqsave(&pause_on_oops_lock, flags);
		}
	}
	spin_unlock_irqrestore(&pause_on_oops_lock, flags);
}

bool oops_may_print(void) { return pause_on_oops_flag == 0; }

void oops_enter(void)
{
	// INTERIM (docs/interim.md): tracing is switched off here once it exists.
	debug_locks_off();
	do_oops_enter_exit();
}

void oops_exit(void)
{
	do_oops_enter_exit();
	print_oops_end_marker();
	kmsg_dump(KMSG_DUMP_OOPS);
}

struct warn_args {
	const char *fmt;
	va_list args;
};

void __warn(const char *file, int line, void *caller, unsigned taint, pt_regs *regs,
	    warn_args *args)
{
	if (args)
		pr_warn(CUT_HERE);
	if (file)
		pr_warn("WARNING: CPU: %d PID: %d at %s:%d %pS\n", raw_smp_processor_id(),
			current->pid, file, line, caller);
	else
		pr_warn("WARNING: CPU: %d PID: %d at %pS\n", raw_smp_processor_id(), current->pid,
			caller);
	if (args)
		vprintk(args->fmt, args->args);

	if (panic_on_warn) {
		// Cleared so that a warning inside panic cannot panic again.
		panic_on_warn = 0;
		panic("panic_on_warn set ...\n");
	}

	// INTERIM (docs/interim.md): the module list is printed here once
	// modules exist.
	if (regs)
		show_regs(regs);
	else
		dump_stack();
	print_oops_end_marker();
	add_taint(taint, LOCKDEP_STILL_OK);
}

void __warn_printk(const char *fmt, ...)
{
	pr_warn(CUT_HERE);
	va_list args;
	va_start(args, fmt);
	vprintk(fmt, args);
	va_end(args);
}

void refcount_error_report(pt_regs *regs, const char *kind)
{
	static ratelimit_state rs = RATELIMIT_STATE_INIT(1250, 10);
	if (!__ratelimit(&rs))
		return;
	pr_warn("refcount_t %s at %pB in %s[%d], uid/euid: %u/%u\n", kind,
		reinterpret_cast<void *>(regs->ip), current->comm, current->pid,
		from_kuid_munged(&init_user_ns, current_uid()), from_kuid_munged(&init_user_ns, current_euid()));
}

static int __init oops_setup(char *s)
{
	if (!s)
		return -EINVAL;
	if (!strcmp(s, "panic"))
		panic_on_oops = 1;
	return 0;
}
early_param("oops", oops_setup);

core_param(panic, panic_timeout, int, 0644);
core_param(panic_on_warn, panic_on_warn, int, 0644);
core_param(pause_on_oops, pause_on_oops, int, 0644);
core_param(crash_kexec_post_notifiers, crash_kexec_post_notifiers, bool, 0644);
