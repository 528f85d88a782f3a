// The parameter parser shared by every command-line pass.
//
// INTERIM (docs/interim.md): built-in parameter tables (kernel_param) do not
// exist yet; every word goes to the caller's handler for unknown words.
#include <korva/errno.h>
#include <korva/kernel.h>
#include <korva/kstrtox.h>
#include <korva/moduleparam.h>
#include <korva/printk.h>
#include <korva/string.h>

static char dash2underscore(char c) { return c == '-' ? '_' : c; }

bool parameqn(const char *a, const char *b, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (dash2underscore(a[i]) != dash2underscore(b[i]))
			return false;
	return true;
}

bool parameq(const char *a, const char *b) { return parameqn(a, b, strlen(a) + 1); }

char *parse_args(const char *doing, char *args, const kernel_param *, unsigned, s16, s16,
		 void *arg, int (*unknown)(char *param, char *val, const char *doing, void *arg))
{
	char *param, *val, *err = nullptr;

	args = skip_spaces(args);
	while (*args) {
		args = next_arg(args, &param, &val);
		if (!val && strcmp(param, "--") == 0)
			return err ? err : args;
		int ret;
		if (unknown) {
			ret = unknown(param, val, doing, arg);
		} else {
			pr_err("%s: Unknown parameter `%s'\n", doing, param);
			ret = -ENOENT;
		}
		if (ret < 0)
			err = ERR_PTR<char>(ret);
	}
	return err;
}
