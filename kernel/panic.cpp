// Panic and warnings.
//
// INTERIM (docs/interim.md): panic prints its message and ends the machine;
// notifier chains, kmsg dumpers, other processors and the panic timeout come
// with the kernel-services issue. Warnings print without registers or a
// backtrace until the bug table and stack dumps exist.
#include <korva/bug.h>
#include <korva/printk.h>

#include <korva/reboot.h>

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
	pr_warn("------------[ cut here ]------------\n");
	va_list args;
	va_start(args, fmt);
	vprintk(fmt, args);
	va_end(args);
}

void __warn(const char *file, int line)
{
	pr_warn("WARNING: CPU: 0 PID: 0 at %s:%d\n", file, line);
	pr_warn("---[ end trace 0000000000000000 ]---\n");
}
