// The symbol table of an image linked without one (the first link pass and
// host programs): no symbols. The table generated from the first pass
// replaces these.
#include <korva/compiler.h>
#include <korva/types.h>

extern "C" {
__weak extern const u64 kallsyms_num_syms = 0;
__weak extern const u32 kallsyms_offsets[1] = {};
__weak extern const u32 kallsyms_sizes[1] = {};
__weak extern const u32 kallsyms_name_offsets[1] = {};
__weak extern const char kallsyms_names[1] = {};
}
