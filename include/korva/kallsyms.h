#pragma once
// Symbol names for kernel addresses.
#include <korva/types.h>

constexpr int KSYM_NAME_LEN = 128;
// Room for "name+0x<offset>/0x<size> [module]" and the terminator.
constexpr int KSYM_SYMBOL_LEN = 239;

// "name+off/size [module]", or "0x<address>" when no symbol is known.
int sprint_symbol(char *buffer, unsigned long address);
// "name [module]", or "0x<address>".
int sprint_symbol_no_offset(char *buffer, unsigned long address);
// Like sprint_symbol for a return address: looks up address - 1.
int sprint_backtrace(char *buffer, unsigned long address);

const char *kallsyms_lookup(unsigned long addr, unsigned long *symbolsize, unsigned long *offset,
			    char **modname, char *namebuf);
