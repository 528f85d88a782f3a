// Panic and warnings.
//
// INTERIM (docs/interim.md): panic prints its message and ends the machine;
// notifier chains, kmsg dumpers, other processors and the panic timeout come
// with the kernel-services issue. A warning report has no module list and no
// backtrace until modules and stack dumps exist, the oops identifier stays 0
// until the random-number generator exists, and CPU and PID are those of the
// only flow of control (0 and 0) until tasks exist.
#include <asm/ptrace.h>
#include <korva/bug.h>
#include <korva/printk.h>
#include <korva/ratelimit.h>

#include <korva/reboot.h>

void show_regs(pt_regs *regs);

unsigned long tainted_mask;
int panic_on_warn;
static u64 oops_id;

void add_taint(unsigned flag) { tainted_mask |= 1ul << flag; }

void panic(const char *fmt, ...)
{
	char buf[1024];
	va_list args;
	va_start(args, fmt);
	vscnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	pr_emerg("Kernel panic - not syncing: %s\n", buf);
	pr_emerg("---[ end Kernel panic - not syncing: %s ]---\n", buf);
	arch_emergency_exit(3);
}

void __warn_printk(const char *fmt, ...)
{
	pr_warn(CUT_HERE);
	va_list args;
	va_start(args, fmt);
	vprintk(fmt, args);
	va_end(args);
}

static void print_oops_end_marker(void)
{
	pr_warn("---[ end trace %016llx ]---\n", static_cast<unsigned long long>(oops_id));
}

void __warn(const char *file, int line, void *caller, unsigned taint, pt_regs *regs,
	    warn_args *args)
{
	(void)args; // sites format their message before trapping
	if (file)
		pr_warn("WARNING: CPU: %d PID: %d at %s:%d %pS\n", 0, 0, file, line, caller);
	else
		pr_warn("WARNING: CPU: %d PID: %d at %pS\n", 0, 0, caller);
	if (panic_on_warn) {
		// Cleared so that a warning inside panic cannot recurse.
		panic_on_warn = 0;
		panic("panic_on_warn set ...\n");
	}
	if (regs)
		show_regs(regs);
	print_oops_end_marker();
	add_taint(taint);
}

void refcount_error_report(pt_regs *regs, const char *kind)
{
	static ratelimit_state rs = RATELIMIT_STATE_INIT(1250, 10);
	if (!__ratelimit(&rs))
		return;
	pr_warn("refcount_t %s at %pB in %s[%d], uid/euid: %u/%u\n", kind,
		reinterpret_cast<void *>(regs->ip), "swapper/0", 0, 0u, 0u);
}
