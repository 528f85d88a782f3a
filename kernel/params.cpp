// The parameter parser shared by every command-line pass, and the value
// operations of built-in parameters.
#include <korva/errno.h>
#include <korva/kernel.h>
#include <korva/kstrtox.h>
#include <korva/moduleparam.h>
#include <korva/printk.h>
#include <korva/sprintf.h>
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

static int parse_one(char *param, char *val, const char *doing, const kernel_param *params,
		     unsigned num, s16 min_level, s16 max_level, void *arg,
		     int (*unknown)(char *param, char *val, const char *doing, void *arg))
{
	for (unsigned i = 0; i < num; i++) {
		if (!parameq(param, params[i].name))
			continue;
		// A parameter bound to another pass is left for that pass.
		if (params[i].level < min_level || params[i].level > max_level)
			return 0;
		if (!val && !(params[i].ops->flags & KERNEL_PARAM_OPS_FL_NOARG))
			return -EINVAL;
		return params[i].ops->set(val, &params[i]);
	}
	if (unknown)
		return unknown(param, val, doing, arg);
	return -ENOENT;
}

char *parse_args(const char *doing, char *args, const kernel_param *params, unsigned num,
		 s16 min_level, s16 max_level, void *arg,
		 int (*unknown)(char *param, char *val, const char *doing, void *arg))
{
	char *param, *val, *err = nullptr;

	args = skip_spaces(args);
	while (*args) {
		args = next_arg(args, &param, &val);
		if (!val && strcmp(param, "--") == 0)
			return err ? err : args;
		int ret = parse_one(param, val, doing, params, num, min_level, max_level, arg, unknown);
		switch (ret) {
		case 0:
			continue;
		case -ENOENT:
			pr_err("%s: Unknown parameter `%s'\n", doing, param);
			break;
		case -ENOSPC:
			pr_err("%s: `%s' too large for parameter `%s'\n", doing, val ? val : "", param);
			break;
		default:
			pr_err("%s: `%s' invalid for parameter `%s'\n", doing, val ? val : "", param);
			break;
		}
		err = ERR_PTR<char>(ret);
	}
	return err;
}

// Value operations. Each set leaves the value alone when the text is bad.
#define PARAM_NUMBER_OPS(name, type, conv, fmt)                                                 \
	int param_set_##name(const char *val, const kernel_param *kp)                           \
	{                                                                                        \
		return conv(val, 0, static_cast<type *>(kp->arg));                               \
	}                                                                                        \
	int param_get_##name(char *buffer, const kernel_param *kp)                              \
	{                                                                                        \
		return scnprintf(buffer, 4096, fmt "\n", *static_cast<type *>(kp->arg));         \
	}                                                                                        \
	const kernel_param_ops param_ops_##name = {0, param_set_##name, param_get_##name, nullptr}

PARAM_NUMBER_OPS(int, int, kstrtoint, "%i");
PARAM_NUMBER_OPS(uint, unsigned int, kstrtouint, "%u");
PARAM_NUMBER_OPS(long, long, kstrtol, "%li");
PARAM_NUMBER_OPS(ulong, unsigned long, kstrtoul, "%lu");

int param_set_bool(const char *val, const kernel_param *kp)
{
	// A bare name sets the flag.
	if (!val)
		val = "1";
	return kstrtobool(val, static_cast<bool *>(kp->arg));
}

int param_get_bool(char *buffer, const kernel_param *kp)
{
	return sprintf(buffer, "%c\n", *static_cast<bool *>(kp->arg) ? 'Y' : 'N');
}

const kernel_param_ops param_ops_bool = {KERNEL_PARAM_OPS_FL_NOARG, param_set_bool,
					 param_get_bool, nullptr};

// Start-up text stays in place: the parameter points into the command line.
int param_set_charp(const char *val, const kernel_param *kp)
{
	if (strlen(val) > 1024) {
		pr_err("%s: string parameter too long\n", kp->name);
		return -ENOSPC;
	}
	*static_cast<const char **>(kp->arg) = val;
	return 0;
}

int param_get_charp(char *buffer, const kernel_param *kp)
{
	const char *s = *static_cast<const char **>(kp->arg);
	return scnprintf(buffer, 4096, "%s\n", s ? s : "(null)");
}

const kernel_param_ops param_ops_charp = {0, param_set_charp, param_get_charp, nullptr};
