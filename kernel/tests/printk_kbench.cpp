// printk of a 40-byte line stored in the log with no console attached.
#include <korva/console.h>
#include <korva/kbench.h>
#include <korva/printk.h>

KBENCH_GOAL(printk_40_byte_line, 3800)
{
	console *saved = console_drivers;
	console_drivers = nullptr;
	for (unsigned long i = 0; i < ops; i++)
		printk(KERN_INFO "benchmark line of 40 bytes, no. %07lu\n", i % 10000000);
	console_drivers = saved;
}
