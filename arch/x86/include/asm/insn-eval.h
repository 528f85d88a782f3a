#pragma once
// What a decoded user-mode instruction refers to: the register named by
// ModRM.rm, the linear address of its memory operand (segment base and
// limit included), and the operand and address size of the code segment.
#include <asm/desc.h>
#include <asm/desc_defs.h>
#include <asm/insn.h>
#include <asm/ptrace.h>
#include <korva/types.h>

// Segment register indices.
constexpr int INAT_SEG_REG_IGNORE = 0; // no segmentation (64-bit mode)
constexpr int INAT_SEG_REG_DEFAULT = 1; // no override prefix
constexpr int INAT_SEG_REG_CS = 2;
constexpr int INAT_SEG_REG_SS = 3;
constexpr int INAT_SEG_REG_DS = 4;
constexpr int INAT_SEG_REG_ES = 5;
constexpr int INAT_SEG_REG_FS = 6;
constexpr int INAT_SEG_REG_GS = 7;

constexpr u32 MSR_FS_BASE = 0xc0000100;
constexpr u32 MSR_KERNEL_GS_BASE = 0xc0000102;

// Code-segment parameters: operand size in bits 0-3, address size in 4-7.
constexpr int INSN_CODE_SEG_PARAMS(int oper_sz, int addr_sz) { return oper_sz | (addr_sz << 4); }
constexpr int INSN_CODE_SEG_OPND_SZ(int params) { return params & 0xf; }
constexpr int INSN_CODE_SEG_ADDR_SZ(int params) { return (params >> 4) & 0xf; }

// The processor state the evaluation reads, behind a table so that it can
// be exercised without a live task.
struct insn_eval_ops {
	// Selector loaded in DS, ES, FS or GS of the current task.
	u16 (*read_segment)(int seg_reg_idx);
	// This processor's GDT, as SGDT reports it.
	void (*store_gdt)(desc_ptr *gdt);
	// Entry index of the current address space's LDT, read under its
	// context lock; false when there is no LDT or it is shorter.
	bool (*read_ldt_entry)(unsigned int index, desc_struct *out);
	u64 (*read_msr)(u32 msr);
	// A second 64-bit user code selector a hypervisor may use.
	u16 (*extra_user_64bit_cs)();
};

extern const insn_eval_ops *insn_eval;

int insn_get_modrm_rm_off(insn *insn, pt_regs *regs);
// All ones when the address cannot be resolved.
void *insn_get_addr_ref(insn *insn, pt_regs *regs);
unsigned long insn_get_seg_base(pt_regs *regs, int seg_reg_idx);
int insn_get_code_seg_params(pt_regs *regs);
