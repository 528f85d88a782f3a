// Runs the test image's suites at start-up, as selected by "ktest=".
#include <korva/init.h>
#include <korva/ktest.h>
#include <korva/printk.h>

static const char *ktest_filter = "";

static int __init ktest_setup(char *val)
{
	ktest_filter = val ? val : "";
	return 0;
}
early_param("ktest", ktest_setup);

void ktest_write(const char *text) { printk(KERN_INFO "%s", text); }

int ktest_boot_run(void)
{
	int failed = ktest_run(ktest_filter);
	printk(KERN_INFO "KTEST: done\n");
	return failed;
}
