#pragma once
// Start-up sections, option handlers and initcalls.
#include <korva/compiler.h>
#include <korva/types.h>

// One start-up option handler.
struct obs_kernel_param {
	const char *str;
	int (*setup_func)(char *);
	int early;
};

#define __setup_param(str, unique_id, fn, early)                                                 \
	static const char __setup_str_##unique_id[] __initconst __aligned(1) = str;              \
	static const obs_kernel_param __setup_##unique_id __used                                 \
		__section(".init.setup") __aligned(sizeof(long)) = {__setup_str_##unique_id, fn, \
								     early}

#define __setup(str, fn) __setup_param(str, fn, fn, 0)
#define early_param(str, fn) __setup_param(str, fn, fn, 1)

extern const obs_kernel_param __setup_start[], __setup_end[];

void parse_early_param(void);
void parse_early_options(char *cmdline);
