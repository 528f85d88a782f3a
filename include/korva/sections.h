#pragma once
// Bounds of the image's sections, defined by the linker script.
#include <korva/types.h>

extern "C" {
extern char _text[], _stext[], _etext[];
extern char __start_rodata[], __end_rodata[];
extern char _sdata[], _edata[];
extern char __bss_start[], __bss_stop[];
extern char __init_begin[], __init_end[];
extern char _sinittext[], _einittext[];
extern char __brk_base[], __brk_limit[];
extern char _end[];
}

#ifdef KORVA_HOST
// The host test build has no image; nothing counts as its read-only data.
inline bool is_kernel_rodata(unsigned long) { return false; }
#else
inline bool is_kernel_rodata(unsigned long addr)
{
	return addr >= reinterpret_cast<unsigned long>(__start_rodata) &&
	       addr < reinterpret_cast<unsigned long>(__end_rodata);
}
#endif
