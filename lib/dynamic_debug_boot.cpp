// Dynamic debug at start-up: registers the image's debug sites and applies
// "ddebug_query=" and every "dyndbg" option of the command line.
#define MODULE_PARAM_PREFIX "dynamic_debug."
#define pr_fmt(fmt) "dynamic_debug:%s: " fmt, __func__

#include <korva/dynamic_debug.h>
#include <korva/init.h>
#include <korva/moduleparam.h>
#include <korva/printk.h>
#include <korva/slab.h>
#include <korva/string.h>

extern _ddebug __start___verbose[] __attribute__((weak));
extern _ddebug __stop___verbose[] __attribute__((weak));
extern char *saved_command_line;

module_param_named(verbose, ddebug_verbose, int, 0644);

static char ddebug_setup_string[1024] __initdata;

static int __init ddebug_setup_query(char *str)
{
	if (strlen(str) >= sizeof(ddebug_setup_string)) {
		pr_warn("ddebug boot param string too large\n");
		return 0;
	}
	strscpy(ddebug_setup_string, str, sizeof(ddebug_setup_string));
	return 1;
}
__setup("ddebug_query=", ddebug_setup_query);

// "dyndbg" alone or as "<module>.dyndbg"; every other option is ignored.
static int __init ddebug_dyndbg_boot_param_cb(char *param, char *val, const char *, void *)
{
	const char *modname = nullptr;
	char *sep = strchr(param, '.');
	if (sep) {
		*sep = '\0';
		modname = param;
		param = sep + 1;
	}
	if (strcmp(param, "dyndbg"))
		return 0;
	char plus_p[] = "+p";
	ddebug_exec_queries(val ? val : plus_p, modname);
	return 0;
}

static void __init ddebug_remove_all_tables(_ddebug *end)
{
	const char *last = nullptr;
	for (_ddebug *iter = __start___verbose; iter < end; iter++) {
		if (last && !strcmp(last, iter->modname))
			continue;
		last = iter->modname;
		ddebug_remove_module(last);
	}
}

static int __init dynamic_debug_init()
{
	if (&__start___verbose[0] == &__stop___verbose[0]) {
		pr_warn("_ddebug table is empty in a dynamic debug kernel\n");
		return 1;
	}
	_ddebug *iter = __start___verbose, *iter_start = iter;
	const char *modname = iter->modname;
	int n = 0, entries = 0, modct = 0, ret = 0;
	int verbose_bytes = 0;
	for (; iter < __stop___verbose; iter++) {
		entries++;
		verbose_bytes += static_cast<int>(strlen(iter->modname) + strlen(iter->function) +
						  strlen(iter->filename) + strlen(iter->format));
		if (strcmp(modname, iter->modname)) {
			modct++;
			ret = ddebug_add_module(iter_start, n, modname);
			if (ret)
				goto out_err;
			n = 0;
			modname = iter->modname;
			iter_start = iter;
		}
		n++;
	}
	ret = ddebug_add_module(iter_start, n, modname);
	if (ret)
		goto out_err;
	modct++;
	ddebug_init_success = true;
	if (ddebug_verbose)
		pr_info("%d modules, %d entries and %d bytes in ddebug tables, %d bytes in (readonly) verbose section\n",
			modct, entries, static_cast<int>(modct * sizeof(ddebug_table)), verbose_bytes +
			static_cast<int>(entries * sizeof(_ddebug)));

	if (ddebug_setup_string[0] != '\0') {
		pr_warn("ddebug_query param name is deprecated, change it to dyndbg\n");
		ret = ddebug_exec_queries(ddebug_setup_string, nullptr);
		if (ret < 0)
			pr_warn("Invalid ddebug boot param %s\n", ddebug_setup_string);
		else
			pr_info("%d changes by ddebug_query\n", ret);
	}
	{
		char *cmdline = kstrdup(saved_command_line ? saved_command_line : "", GFP_KERNEL);
		if (!cmdline)
			return 0;
		parse_args("dyndbg params", cmdline, nullptr, 0, 0, 0, nullptr,
			   &ddebug_dyndbg_boot_param_cb);
		kfree(cmdline);
	}
	return 0;

out_err:
	ddebug_remove_all_tables(iter);
	return 0;
}
early_initcall(dynamic_debug_init);
