#pragma once
// The "crashkernel=" forms: how much memory to set aside for a crash
// kernel, and where.
#include <korva/types.h>

// The last plain option (neither ",high" nor ",low"), ranged
// ("start-[end]:size,...[@base]") or simple ("size[@base]"), evaluated
// against the machine's memory. 0 with the size (and base, 0 when not
// given), or -EINVAL; size and base are cleared first.
int parse_crashkernel(const char *cmdline, unsigned long long system_ram,
		      unsigned long long *crash_size, unsigned long long *crash_base);
// The last "size,high" respectively "size,low" option.
int parse_crashkernel_high(const char *cmdline, unsigned long long system_ram,
			   unsigned long long *crash_size, unsigned long long *crash_base);
int parse_crashkernel_low(const char *cmdline, unsigned long long system_ram,
			  unsigned long long *crash_size, unsigned long long *crash_base);

struct resource;
extern resource crashk_res, crashk_low_res;
