// Runs the test image's suites at start-up, as selected by "ktest=", and its
// benchmarks, as selected by "kbench=".
#include <korva/init.h>
#include <korva/irqflags.h>
#include <asm/processor.h>
#include <korva/preempt.h>
#include <korva/kbench.h>
#include <korva/ktest.h>
#include <korva/printk.h>

static const char *ktest_filter;
static const char *kbench_filter;

static int __init ktest_setup(char *val)
{
	ktest_filter = val ? val : "";
	return 0;
}
early_param("ktest", ktest_setup);

static int __init kbench_setup(char *val)
{
	kbench_filter = val ? val : "";
	return 0;
}
early_param("kbench", kbench_setup);

void ktest_write(const char *text) { printk(KERN_INFO "%s", text); }

// Bit 63: interrupts were disabled; the rest: the preemption count.
constexpr unsigned long CONTEXT_IRQS_OFF = 1ul << 63;

unsigned long ktest_context_save(void)
{
	return preempt_count() | (irqs_disabled() ? CONTEXT_IRQS_OFF : 0);
}

const char *ktest_context_restore(unsigned long saved)
{
	unsigned long now = ktest_context_save();
	if (now == saved)
		return nullptr;
	preempt_count_set(static_cast<int>(saved & ~CONTEXT_IRQS_OFF));
	if (saved & CONTEXT_IRQS_OFF)
		local_irq_disable();
	else
		local_irq_enable();
	if ((now ^ saved) & CONTEXT_IRQS_OFF)
		return (now & CONTEXT_IRQS_OFF) ? "interrupts disabled" : "interrupts enabled";
	return "the preemption count changed";
}

int ktest_boot_run(void)
{
	int failed = 0;
	if (kbench_filter) {
		if (!kbench_run(kbench_filter))
			failed++;
		printk(KERN_INFO "KBENCH: done\n");
	}
	// Without "ktest=" every suite runs, unless the boot is for benchmarks.
	if (ktest_filter || !kbench_filter) {
		failed += ktest_run(ktest_filter ? ktest_filter : "");
		printk(KERN_INFO "KTEST: done\n");
	}
	return failed;
}
