#pragma once
// Rewriting paravirtual call sites: each site records which operation it
// calls; at start-up it becomes the native instruction, a direct call or
// jump to the operation's routine, or NOPs.
#include <korva/compiler.h>
#include <korva/types.h>

struct paravirt_patch_site {
	u8 *instr;
	u8 instrtype;
	u8 len;
	u16 clobbers;
} __aligned(8);
static_assert(sizeof(paravirt_patch_site) == 16);

// Slot numbers in the concatenated operation groups.
enum paravirt_type : u8 {
	PV_WBINVD = 24,
	PV_USERGS_SYSRET64 = 32,
	PV_IRET = 33,
	PV_SWAPGS = 34,
	PV_SAVE_FL = 37,
	PV_RESTORE_FL = 38,
	PV_IRQ_DISABLE = 39,
	PV_IRQ_ENABLE = 40,
	PV_READ_CR2 = 43,
	PV_READ_CR3 = 45,
	PV_WRITE_CR3 = 46,
};

extern "C" void _paravirt_nop(void);
extern "C" u32 _paravirt_ident_32(u32);
extern "C" u64 _paravirt_ident_64(u64);

unsigned paravirt_patch_insns(void *insn_buff, unsigned len, const u8 *start, const u8 *end);
unsigned paravirt_patch_call(void *insn_buff, const void *target, u16 tgt_clobbers,
			     unsigned long addr, u16 site_clobbers, unsigned len);
unsigned paravirt_patch_jmp(void *insn_buff, const void *target, unsigned long addr, unsigned len);
unsigned paravirt_patch_ident_32(void *insn_buff, unsigned len);
unsigned paravirt_patch_ident_64(void *insn_buff, unsigned len);
// The default patcher, given the slot's current target (null when the
// operation does not exist).
unsigned paravirt_patch_target(u8 type, const void *target, void *insn_buff, unsigned long addr,
			       unsigned len);
unsigned native_patch(u8 type, u16 clobbers, void *insn_buff, unsigned long addr, unsigned len);
// A call of whatever the slot holds now, kept at the site.
unsigned paravirt_patch_default(u8 type, u16 clobbers, void *insn_buff, unsigned long addr, unsigned len);
void apply_paravirt(paravirt_patch_site *start, paravirt_patch_site *end);
