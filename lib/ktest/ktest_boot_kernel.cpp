// Runs the test image's suites at start-up, as selected by "ktest=", and its
// benchmarks, as selected by "kbench=".
#include <korva/init.h>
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
