#pragma once
// Parameters of the built-in code, set from the command line.
#include <korva/types.h>

struct kernel_param;

char *parse_args(const char *doing, char *args, const kernel_param *params, unsigned num,
		 s16 min_level, s16 max_level, void *arg,
		 int (*unknown)(char *param, char *val, const char *doing, void *arg));
bool parameq(const char *a, const char *b);
bool parameqn(const char *a, const char *b, size_t n);
