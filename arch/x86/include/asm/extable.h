#pragma once
// Exception-table entries: an instruction whose fault is expected, where to
// continue, and the handler that decides. Every field is a displacement
// from the field's own address, so the table needs no relocation and sorting
// must adjust the fields it moves.
//
// The section flag "?" places an entry in the section group of the code it
// describes, so that the entries of an inline function emitted in several
// objects vanish with the copies the linker discards.

#ifdef __ASSEMBLER__
#define _ASM_EXTABLE_HANDLE(from, to, handler)                                                   \
	.pushsection "__ex_table", "a?";                                                         \
	.balign 4;                                                                               \
	.long(from) - .;                                                                         \
	.long(to) - .;                                                                           \
	.long(handler) - .;                                                                      \
	.popsection
#else
#define _ASM_EXTABLE_HANDLE(from, to, handler)                                                   \
	" .pushsection \"__ex_table\",\"a?\"\n"                                                  \
	" .balign 4\n"                                                                           \
	" .long (" #from ") - .\n"                                                               \
	" .long (" #to ") - .\n"                                                                 \
	" .long (" #handler ") - .\n"                                                            \
	" .popsection\n"
#endif

#define _ASM_EXTABLE(from, to) _ASM_EXTABLE_HANDLE(from, to, ex_handler_default)
#define _ASM_EXTABLE_UA(from, to) _ASM_EXTABLE_HANDLE(from, to, ex_handler_default)
#define _ASM_EXTABLE_FAULT(from, to) _ASM_EXTABLE_HANDLE(from, to, ex_handler_fault)
#define _ASM_EXTABLE_EX(from, to) _ASM_EXTABLE_HANDLE(from, to, ex_handler_ext)
#define _ASM_EXTABLE_REFCOUNT(from, to) _ASM_EXTABLE_HANDLE(from, to, ex_handler_refcount)

#ifndef __ASSEMBLER__
#include <korva/types.h>

struct pt_regs;

struct exception_table_entry {
	s32 insn, fixup, handler;
};
static_assert(sizeof(exception_table_entry) == 12);
static_assert(__builtin_offsetof(exception_table_entry, fixup) == 4);
static_assert(__builtin_offsetof(exception_table_entry, handler) == 8);

inline unsigned long ex_to_insn(const exception_table_entry *x)
{
	return reinterpret_cast<unsigned long>(&x->insn) + x->insn;
}
inline unsigned long ex_fixup_addr(const exception_table_entry *x)
{
	return reinterpret_cast<unsigned long>(&x->fixup) + x->fixup;
}

typedef bool (*ex_handler_t)(const exception_table_entry *, pt_regs *, int);

// The handlers are named from assembly, hence C linkage.
extern "C" {
bool ex_handler_default(const exception_table_entry *fixup, pt_regs *regs, int trapnr);
bool ex_handler_fault(const exception_table_entry *fixup, pt_regs *regs, int trapnr);
bool ex_handler_ext(const exception_table_entry *fixup, pt_regs *regs, int trapnr);
bool ex_handler_refcount(const exception_table_entry *fixup, pt_regs *regs, int trapnr);
bool ex_handler_rdmsr_unsafe(const exception_table_entry *fixup, pt_regs *regs, int trapnr);
bool ex_handler_wrmsr_unsafe(const exception_table_entry *fixup, pt_regs *regs, int trapnr);
bool ex_handler_clear_fs(const exception_table_entry *fixup, pt_regs *regs, int trapnr);
bool ex_handler_fprestore(const exception_table_entry *fixup, pt_regs *regs, int trapnr);
}

// Continues a kernel-mode fault at its fix-up: nonzero when an entry covered
// the faulting instruction.
int fixup_exception(pt_regs *regs, int trapnr);
// The same for an invalid-opcode trap at a warning site.
int fixup_bug(pt_regs *regs, int trapnr);
#endif
