// The main command-line pass: words no built-in parameter takes go to the
// start-up handlers, and what those leave becomes the first program's
// environment (name=value) or arguments.
#include "init_args.h"
#include <korva/bug.h>
#include <korva/kstrtox.h>
#include <korva/moduleparam.h>
#include <korva/printk.h>
#include <korva/string.h>

const char *argv_init[MAX_INIT_ARGS + 2] = {"init", nullptr};
const char *envp_init[MAX_INIT_ENVS + 2] = {"HOME=/", "TERM=korva", nullptr};
const char *execute_command;
const char *ramdisk_execute_command;
const char *panic_later, *panic_param;
int reset_devices;
bool rodata_enabled = true;

#ifdef KORVA_HOST
static const obs_kernel_param *setup_start, *setup_end;
#else
static const obs_kernel_param *setup_start = __setup_start, *setup_end = __setup_end;
#endif

void get_boot_setup_table(const obs_kernel_param **start, const obs_kernel_param **end)
{
	*start = setup_start;
	*end = setup_end;
}

void set_boot_setup_table(const obs_kernel_param *start, const obs_kernel_param *end)
{
	setup_start = start;
	setup_end = end;
}

// The parser cut the word at "=" (and dropped an opening quote of the
// value); put the word back together so it reads as given.
int repair_env_string(char *param, char *val, const char *, void *)
{
	if (!val)
		return 0;
	if (val == param + strlen(param) + 1) {
		val[-1] = '=';
	} else if (val == param + strlen(param) + 2) {
		val[-2] = '=';
		memmove(val - 1, val, strlen(val) + 1);
	} else {
		BUG();
	}
	return 0;
}

// Words after "--": all of them are arguments, "=" or not.
int set_init_arg(char *param, char *val, const char *doing, void *)
{
	if (panic_later)
		return 0;
	repair_env_string(param, val, doing, nullptr);

	unsigned i;
	for (i = 0; argv_init[i]; i++) {
		if (i == MAX_INIT_ARGS) {
			panic_later = "init";
			panic_param = param;
			return 0;
		}
	}
	argv_init[i] = param;
	return 0;
}

// True when a start-up handler consumed the word.
static bool obsolete_checksetup(char *line)
{
	bool had_early_param = false;

	for (const obs_kernel_param *p = setup_start; p < setup_end; p++) {
		size_t n = strlen(p->str);
		if (!parameqn(line, p->str, n))
			continue;
		if (p->early) {
			// Already handled by the early pass, so it does not go
			// on to the first program.
			if (line[n] == '\0' || line[n] == '=')
				had_early_param = true;
		} else if (!p->setup_func) {
			pr_warn("Parameter %s is obsolete, ignored\n", p->str);
			return true;
		} else if (p->setup_func(line + n)) {
			return true;
		}
	}
	return had_early_param;
}

int unknown_bootoption(char *param, char *val, const char *doing, void *)
{
	repair_env_string(param, val, doing, nullptr);

	if (obsolete_checksetup(param))
		return 0;

	// A parameter of a module that is not built in.
	if (strchr(param, '.') && (!val || strchr(param, '.') < val))
		return 0;

	if (panic_later)
		return 0;

	if (val) {
		// Environment variable: replace one of the same name. The
		// repair may have moved the value, so measure the name anew.
		size_t name_len = static_cast<size_t>(strchr(param, '=') - param) + 1;
		unsigned i;
		for (i = 0; envp_init[i]; i++) {
			if (i == MAX_INIT_ENVS) {
				panic_later = "env";
				panic_param = param;
			}
			if (!strncmp(param, envp_init[i], name_len))
				break;
		}
		// The slot past the last one is kept free as the terminator.
		if (i <= MAX_INIT_ENVS)
			envp_init[i] = param;
	} else {
		unsigned i;
		for (i = 0; argv_init[i]; i++) {
			if (i == MAX_INIT_ARGS) {
				panic_later = "init";
				panic_param = param;
			}
		}
		if (i <= MAX_INIT_ARGS)
			argv_init[i] = param;
	}
	return 0;
}

int init_setup(char *str)
{
	execute_command = str;
	// Arguments collected so far were for the default program.
	for (int i = 1; i < MAX_INIT_ARGS; i++)
		argv_init[i] = nullptr;
	return 1;
}
__setup("init=", init_setup);

int rdinit_setup(char *str)
{
	ramdisk_execute_command = str;
	for (int i = 1; i < MAX_INIT_ARGS; i++)
		argv_init[i] = nullptr;
	return 1;
}
__setup("rdinit=", rdinit_setup);

int set_reset_devices(char *)
{
	reset_devices = 1;
	return 1;
}
__setup("reset_devices", set_reset_devices);

int set_debug_rodata(char *str)
{
	return kstrtobool(str, &rodata_enabled);
}
__setup("rodata=", set_debug_rodata);
