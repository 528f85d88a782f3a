// INTERIM (docs/interim.md): what the kernel knows about its own code until
// the symbol table (subsystem 23) and the text-range queries of the kernel
// services (subsystem 6) exist: only the core image's text range; no symbol
// sizes, so lookups of a containing function fail.
#include <korva/sections.h>

int core_kernel_text(unsigned long addr)
{
	return addr >= reinterpret_cast<unsigned long>(_stext) &&
	       addr < reinterpret_cast<unsigned long>(_etext);
}

int kernel_text_address(unsigned long addr) { return core_kernel_text(addr); }

bool kallsyms_lookup_size_offset(unsigned long addr, unsigned long *symbolsize,
				 unsigned long *offset)
{
	(void)addr;
	*symbolsize = 0;
	*offset = 0;
	return false;
}
