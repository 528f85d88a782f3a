// The early pass over the command line and the log-level options.
#include <asm/bootparam.h>
#include <asm/setup.h>
#include <korva/init.h>
#include <korva/kstrtox.h>
#include <korva/moduleparam.h>
#include <korva/printk.h>
#include <korva/string.h>

static int __init do_early_param(char *param, char *val, const char *, void *)
{
	for (const obs_kernel_param *p = __setup_start; p < __setup_end; p++) {
		if ((p->early && parameq(param, p->str)) ||
		    (strcmp(param, "console") == 0 && strcmp(p->str, "earlycon") == 0)) {
			if (p->setup_func(val) != 0)
				pr_warn("Malformed early option '%s'\n", param);
		}
	}
	return 0;
}

void __init parse_early_options(char *cmdline)
{
	parse_args("early options", cmdline, nullptr, 0, 0, 0, nullptr, do_early_param);
}

void __init parse_early_param(void)
{
	static bool done __initdata;
	static char tmp_cmdline[COMMAND_LINE_SIZE] __initdata;

	if (done)
		return;
	strlcpy(tmp_cmdline, boot_command_line, COMMAND_LINE_SIZE);
	parse_early_options(tmp_cmdline);
	done = true;
}

static int __init loglevel(char *str)
{
	int newlevel;
	if (get_option(&str, &newlevel)) {
		console_loglevel = newlevel;
		return 0;
	}
	return -22;
}
early_param("loglevel", loglevel);

static int __init quiet_kernel(char *)
{
	console_loglevel = 4;
	return 0;
}
early_param("quiet", quiet_kernel);

static int __init debug_kernel(char *)
{
	console_loglevel = 10;
	return 0;
}
early_param("debug", debug_kernel);
