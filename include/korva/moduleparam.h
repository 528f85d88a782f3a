#pragma once
// Parameters of the built-in code, set from the command line. Each one is a
// kernel_param record in the "__param" section; the command-line passes find
// them between __start___param and __stop___param.
#include <korva/compiler.h>
#include <korva/types.h>

struct kernel_param;

// How a parameter's text becomes its value and back.
struct kernel_param_ops {
	unsigned int flags;
	int (*set)(const char *val, const kernel_param *kp);
	int (*get)(char *buffer, const kernel_param *kp);
	void (*free)(void *arg);
};
// The parameter may be given without "=value" (booleans).
constexpr unsigned int KERNEL_PARAM_OPS_FL_NOARG = 1 << 0;

struct kernel_param {
	const char *name;
	const void *mod;
	const kernel_param_ops *ops;
	u16 perm;
	s8 level;
	u8 flags;
	void *arg;
};
static_assert(sizeof(kernel_param) == 40);

extern const kernel_param_ops param_ops_bool, param_ops_int, param_ops_uint, param_ops_long,
	param_ops_ulong, param_ops_charp;

int param_set_bool(const char *val, const kernel_param *kp);
int param_get_bool(char *buffer, const kernel_param *kp);
int param_set_int(const char *val, const kernel_param *kp);
int param_get_int(char *buffer, const kernel_param *kp);
int param_set_uint(const char *val, const kernel_param *kp);
int param_get_uint(char *buffer, const kernel_param *kp);
int param_set_long(const char *val, const kernel_param *kp);
int param_get_long(char *buffer, const kernel_param *kp);
int param_set_ulong(const char *val, const kernel_param *kp);
int param_get_ulong(char *buffer, const kernel_param *kp);
int param_set_charp(const char *val, const kernel_param *kp);
int param_get_charp(char *buffer, const kernel_param *kp);

#ifdef KORVA_HOST
#define __PARAM_SECTION "korva_param"
#else
#define __PARAM_SECTION "__param"
#endif

// Every built-in parameter is set by the main command-line pass (level -1).
#define __module_param_call(prefix, name, ops, arg, perm, level, flags)                          \
	static const char __param_str_##name[] = prefix #name;                                   \
	static const kernel_param __param_##name __used __section(__PARAM_SECTION)               \
		__aligned(sizeof(void *)) = {__param_str_##name, nullptr, ops, perm, level, flags, \
					     arg}

#define module_param_cb(name, ops, arg, perm)                                                    \
	__module_param_call(MODULE_PARAM_PREFIX, name, ops, arg, perm, -1, 0)

// A parameter named "<module>.<name>": the file defines MODULE_PARAM_PREFIX
// as "<module>." before including this header.
#define module_param_named(name, value, type, perm)                                              \
	__module_param_call(MODULE_PARAM_PREFIX, name, &param_ops_##type, &(value), perm, -1, 0)
#define module_param(name, type, perm) module_param_named(name, name, type, perm)

// A parameter of the core kernel, named without a prefix.
#define core_param(name, var, type, perm)                                                        \
	__module_param_call("", name, &param_ops_##type, &(var), perm, -1, 0)

#ifndef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX ""
#endif

#ifndef KORVA_HOST
extern const kernel_param __start___param[], __stop___param[];
#endif

char *parse_args(const char *doing, char *args, const kernel_param *params, unsigned num,
		 s16 min_level, s16 max_level, void *arg,
		 int (*unknown)(char *param, char *val, const char *doing, void *arg));
bool parameq(const char *a, const char *b);
bool parameqn(const char *a, const char *b, size_t n);
