#pragma once
// The functions that fault-injection and tracing tools may force to return
// an error, with the kind of error each may return.
#include <korva/compiler.h>
#include <korva/types.h>

enum {
	EI_ETYPE_NONE = 0,
	EI_ETYPE_NULL = 1,
	EI_ETYPE_ERRNO = 2,
	EI_ETYPE_ERRNO_NULL = 3,
};

// One entry of a whitelist section.
struct error_injection_entry {
	unsigned long addr;
	int etype;
};
static_assert(sizeof(error_injection_entry) == 16);
static_assert(__builtin_offsetof(error_injection_entry, etype) == 8);

// One function of the list: its address range, end exclusive.
struct ei_entry {
	ei_entry *list;
	unsigned long start_addr;
	unsigned long end_addr;
	int etype;
	void *priv; // the owning module, or null for the core kernel
};

// Whitelists fname with an error type (NULL, ERRNO or ERRNO_NULL). The entry
// is emitted from a never-called function so that the compiler resolves the
// function's address, whatever its linkage.
#define ALLOW_ERROR_INJECTION(fname, _etype)                                                     \
	static void __used __maybe_unused __eil_##fname()                                        \
	{                                                                                        \
		asm volatile(".pushsection _error_injection_whitelist,\"a\"\n"                    \
			     ".balign 8\n"                                                       \
			     ".quad %c0\n"                                                       \
			     ".long %c1\n"                                                       \
			     ".long 0\n"                                                         \
			     ".popsection" ::"i"(&fname),                                        \
			     "i"(EI_ETYPE_##_etype));                                            \
	}

void populate_error_injection_list(error_injection_entry *start, error_injection_entry *end,
				   void *priv);
bool within_error_injection_list(unsigned long addr);
int get_injectable_error_type(unsigned long addr);
int init_error_injection(void);
