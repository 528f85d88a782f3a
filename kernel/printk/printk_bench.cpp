// Cost of printk for a 40-byte line stored in the log with no console
// attached: the loop an in-kernel benchmark runner calls. Under
// "-icount shift=0" the TSC counts guest instructions.
#include "internal.h"
#include <asm/processor.h>
#include <korva/console.h>
#include <korva/init.h>

// Runs printk `iterations` times with the console list detached and
// returns the TSC cycles spent per call.
u64 printk_bench_40_byte_line(unsigned iterations)
{
	console *saved = console_drivers;
	console_drivers = nullptr;
	u64 t0 = rdtsc();
	for (unsigned i = 0; i < iterations; i++)
		printk(KERN_INFO "benchmark line of 40 bytes, no. %07u\n", i);
	u64 t1 = rdtsc();
	console_drivers = saved;
	return iterations ? (t1 - t0) / iterations : 0;
}

// "printk_bench" runs it once at the end of start-up and prints the result.
static bool run_bench;
static int __init printk_bench_setup(char *)
{
	run_bench = true;
	return 0;
}
early_param("printk_bench", printk_bench_setup);

static int __init printk_bench_run(void)
{
	if (run_bench)
		pr_info("printk of a 40-byte line, no console: %llu TSC cycles per call\n",
			static_cast<unsigned long long>(printk_bench_40_byte_line(1000)));
	return 0;
}
late_initcall(printk_bench_run);
