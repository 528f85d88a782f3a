// INTERIM (docs/interim.md): the options of the start-up option table that
// are not early ("console=", "panic=", "printk.time=" ...) are handed to
// their handlers by this one pass over the command line, until the
// start-up sequence's own pass and the built-in parameter tables exist.
#include <asm/setup.h>
#include <korva/init.h>
#include <korva/moduleparam.h>
#include <korva/string.h>

static int __init do_setup_option(char *param, char *val, const char *, void *)
{
	for (const obs_kernel_param *p = __setup_start; p < __setup_end; p++) {
		if (p->early)
			continue;
		size_t n = strlen(p->str);
		bool takes_value = n && p->str[n - 1] == '=';
		if (takes_value) {
			if (val && parameqn(param, p->str, n - 1) && param[n - 1] == '\0')
				p->setup_func(val);
		} else if (parameq(param, p->str)) {
			char empty[] = "";
			p->setup_func(val ? val : empty);
		}
	}
	return 0;
}

void __init parse_setup_options_interim(void)
{
	static char tmp_cmdline[COMMAND_LINE_SIZE] __initdata;
	strlcpy(tmp_cmdline, boot_command_line, COMMAND_LINE_SIZE);
	parse_args("setup options", tmp_cmdline, nullptr, 0, 0, 0, nullptr, do_setup_option);
}
