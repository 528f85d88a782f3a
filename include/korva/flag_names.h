#pragma once
// Tables naming the bits of page, VMA and allocation flag words, walked by
// the %pG conversions. Each ends with an entry whose name is NULL.
struct trace_print_flags {
	unsigned long mask;
	const char *name;
};

// The page-flags conversion prints only the low bits that hold flags.
constexpr int NR_PAGEFLAGS = 23;

extern const trace_print_flags pageflag_names[];
extern const trace_print_flags vmaflag_names[];
extern const trace_print_flags gfpflag_names[];
