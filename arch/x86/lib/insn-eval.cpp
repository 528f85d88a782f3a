// Operands and effective addresses of a decoded user-mode instruction.
// Used to emulate instructions that trapped, so everything here distrusts
// the instruction bytes: any form it cannot resolve yields an error, never a
// guess.
#include "insn-eval-internal.h"

#include <asm/insn-eval.h>
#include <korva/bug.h>
#include <korva/errno.h>
#include <korva/kernel.h>

// Replaced by the kernel's accessors; with none, nothing resolves.
__weak const insn_eval_ops *insn_eval = nullptr;

namespace {

constexpr unsigned long USER_CS_64 = 0x33;

// No register takes part (displacement only, SIB without base or index).
constexpr int ENOREG = -EDOM;

enum reg_type { REG_TYPE_RM, REG_TYPE_INDEX, REG_TYPE_BASE };

#define OFF(field) static_cast<int>(__builtin_offsetof(pt_regs, field))

const int reg_offsets[16] = {
	OFF(ax), OFF(cx), OFF(dx), OFF(bx), OFF(sp), OFF(bp), OFF(si), OFF(di),
	OFF(r8), OFF(r9), OFF(r10), OFF(r11), OFF(r12), OFF(r13), OFF(r14), OFF(r15),
};

bool user_64bit_mode(const pt_regs *regs)
{
	if (regs->cs == USER_CS_64)
		return true;
	return insn_eval && insn_eval->extra_user_64bit_cs &&
	       regs->cs == insn_eval->extra_user_64bit_cs();
}

unsigned long regs_get_register(const pt_regs *regs, int offset)
{
	if (offset < 0 || offset > OFF(ss))
		return 0;
	return *reinterpret_cast<const unsigned long *>(reinterpret_cast<const char *>(regs) + offset);
}

int get_reg_offset(const insn *insn, reg_type type)
{
	int nr_registers = insn->x86_64 ? 16 : 8;
	int mod = X86_MODRM_MOD(insn->modrm.value);
	int regno;

	switch (type) {
	case REG_TYPE_RM:
		regno = X86_MODRM_RM(insn->modrm.value);
		if (mod == 0 && regno == 5)
			return ENOREG;
		if (X86_REX_B(insn->rex_prefix.value))
			regno += 8;
		break;
	case REG_TYPE_INDEX:
		regno = X86_SIB_INDEX(insn->sib.value);
		if (X86_REX_X(insn->rex_prefix.value))
			regno += 8;
		// Index 4 without REX.X means no index term.
		if (mod != 3 && regno == 4)
			return ENOREG;
		break;
	case REG_TYPE_BASE:
		regno = X86_SIB_BASE(insn->sib.value);
		if (mod == 0 && regno == 5)
			return ENOREG;
		if (X86_REX_B(insn->rex_prefix.value))
			regno += 8;
		break;
	default:
		return -EINVAL;
	}
	if (regno >= nr_registers) {
		WARN_ONCE(1, "decoded an instruction with an invalid register");
		return -EINVAL;
	}
	return reg_offsets[regno];
}

bool is_string_insn(const insn *insn)
{
	if (insn->opcode.nbytes != 1)
		return false;
	u8 op = insn->opcode.bytes[0];
	return (op >= 0x6c && op <= 0x6f) || (op >= 0xa4 && op <= 0xa7) || (op >= 0xaa && op <= 0xaf);
}

int resolve_default_seg(const insn *insn, const pt_regs *regs, int off)
{
	if (user_64bit_mode(regs))
		return INAT_SEG_REG_IGNORE;
	if (off == OFF(ax) || off == OFF(cx) || off == OFF(dx))
		return insn->addr_bytes == 2 ? -EINVAL : INAT_SEG_REG_DS;
	if (off == ENOREG || off == OFF(bx) || off == OFF(si))
		return INAT_SEG_REG_DS;
	if (off == OFF(di))
		return is_string_insn(insn) ? INAT_SEG_REG_ES : INAT_SEG_REG_DS;
	if (off == OFF(bp) || off == OFF(sp))
		return INAT_SEG_REG_SS;
	if (off == OFF(ip))
		return INAT_SEG_REG_CS;
	return -EINVAL;
}

int override_seg_reg(u8 prefix)
{
	switch (inat_get_opcode_attribute(prefix) & INAT_PFX_MASK) {
	case INAT_PFX_CS: return INAT_SEG_REG_CS;
	case INAT_PFX_SS: return INAT_SEG_REG_SS;
	case INAT_PFX_DS: return INAT_SEG_REG_DS;
	case INAT_PFX_ES: return INAT_SEG_REG_ES;
	case INAT_PFX_FS: return INAT_SEG_REG_FS;
	case INAT_PFX_GS: return INAT_SEG_REG_GS;
	default: return INAT_SEG_REG_DEFAULT;
	}
}

// The segment named by override prefixes; more than one is an error. Slot 3
// repeats one of the others when fewer than four prefixes were stored, so
// a byte is counted once however many slots hold it.
int get_seg_reg_override_idx(const insn *insn)
{
	int idx = INAT_SEG_REG_DEFAULT;
	int num_overrides = 0;
	for (int i = 0; i < 4 && insn->prefixes.bytes[i]; i++) {
		u8 p = insn->prefixes.bytes[i];
		bool dup = false;
		for (int j = 0; j < i; j++)
			dup |= insn->prefixes.bytes[j] == p;
		int seg = override_seg_reg(p);
		if (dup || seg == INAT_SEG_REG_DEFAULT)
			continue;
		idx = seg;
		num_overrides++;
	}
	return num_overrides > 1 ? -EINVAL : idx;
}

// The selector, or a negative value: a selector with bit 15 set comes out
// negative as well, and callers treat it as unusable.
short get_segment_selector(const pt_regs *regs, int seg_reg_idx)
{
	switch (seg_reg_idx) {
	case INAT_SEG_REG_IGNORE:
		return 0;
	case INAT_SEG_REG_CS:
		return static_cast<short>(regs->cs & 0xffff);
	case INAT_SEG_REG_SS:
		return static_cast<short>(regs->ss & 0xffff);
	case INAT_SEG_REG_DS:
	case INAT_SEG_REG_ES:
	case INAT_SEG_REG_FS:
	case INAT_SEG_REG_GS:
		if (!insn_eval || !insn_eval->read_segment)
			return -EINVAL;
		return static_cast<short>(insn_eval->read_segment(seg_reg_idx));
	default:
		return -EINVAL;
	}
}

bool get_desc(desc_struct *out, unsigned short sel)
{
	if (!insn_eval)
		return false;
	if (sel & 4) { // table indicator: LDT
		return insn_eval->read_ldt_entry && insn_eval->read_ldt_entry(sel >> 3, out);
	}
	if (!insn_eval->store_gdt)
		return false;
	desc_ptr gdt = {};
	insn_eval->store_gdt(&gdt);
	unsigned long offset = sel & 0xfff8;
	// The limit is the offset of the table's last byte.
	if (offset + sizeof(desc_struct) - 1 > gdt.size)
		return false;
	*out = *reinterpret_cast<const desc_struct *>(gdt.address + offset);
	return true;
}

unsigned long get_seg_limit(const pt_regs *regs, int seg_reg_idx)
{
	short sel = get_segment_selector(regs, seg_reg_idx);
	if (sel < 0)
		return 0;
	if (user_64bit_mode(regs))
		return -1UL;
	if (!sel)
		return 0;
	desc_struct desc;
	if (!get_desc(&desc, sel))
		return 0;
	unsigned long limit = get_desc_limit(&desc);
	if (desc.g)
		limit = (limit << 12) + 0xfff;
	return limit;
}

int get_seg_base_limit(const insn *insn, pt_regs *regs, int regoff, unsigned long *base,
		       unsigned long *limit)
{
	int seg_reg_idx = resolve_seg_reg(insn, regs, regoff);
	if (seg_reg_idx < 0)
		return seg_reg_idx;
	*base = insn_get_seg_base(regs, seg_reg_idx);
	if (*base == -1UL)
		return -EINVAL;
	if (!limit)
		return 0;
	*limit = get_seg_limit(regs, seg_reg_idx);
	if (!*limit)
		return -EINVAL;
	return 0;
}

int get_eff_addr_reg(insn *insn, pt_regs *regs, int *regoff, long *eff_addr)
{
	insn_get_modrm(insn);
	if (!insn->modrm.nbytes || X86_MODRM_MOD(insn->modrm.value) != 3)
		return -EINVAL;
	*regoff = get_reg_offset(insn, REG_TYPE_RM);
	if (*regoff < 0)
		return -EINVAL;
	unsigned long v = regs_get_register(regs, *regoff);
	if (insn->addr_bytes == 2)
		v &= 0xffff;
	else if (insn->addr_bytes == 4)
		v &= 0xffffffff;
	*eff_addr = static_cast<long>(v);
	return 0;
}

int get_eff_addr_modrm(insn *insn, pt_regs *regs, int *regoff, long *eff_addr)
{
	if (insn->addr_bytes != 8 && insn->addr_bytes != 4)
		return -EINVAL;
	insn_get_modrm(insn);
	if (!insn->modrm.nbytes || X86_MODRM_MOD(insn->modrm.value) > 2)
		return -EINVAL;
	insn_get_displacement(insn);
	if (!insn->displacement.got)
		return -EINVAL;

	unsigned long base;
	*regoff = get_reg_offset(insn, REG_TYPE_RM);
	if (*regoff == ENOREG) {
		// RIP-relative in 64-bit code: from the next instruction.
		if (user_64bit_mode(regs)) {
			insn_get_length(insn);
			if (!insn->length)
				return -EINVAL;
			base = regs->ip + insn->length;
		} else {
			base = 0;
		}
	} else if (*regoff < 0) {
		return -EINVAL;
	} else {
		base = regs_get_register(regs, *regoff);
	}
	unsigned long disp = static_cast<unsigned long>(static_cast<long>(insn->displacement.value));
	if (insn->addr_bytes == 4)
		*eff_addr = static_cast<long>(static_cast<u32>(base + disp));
	else
		*eff_addr = static_cast<long>(base + disp);
	return 0;
}

int get_eff_addr_sib(insn *insn, pt_regs *regs, int *base_offset, long *eff_addr)
{
	if (insn->addr_bytes != 8 && insn->addr_bytes != 4)
		return -EINVAL;
	insn_get_displacement(insn);
	if (!insn->displacement.got || !insn->modrm.nbytes || !insn->sib.nbytes ||
	    X86_MODRM_MOD(insn->modrm.value) > 2)
		return -EINVAL;

	unsigned long base, index;
	*base_offset = get_reg_offset(insn, REG_TYPE_BASE);
	int index_offset = get_reg_offset(insn, REG_TYPE_INDEX);
	if (*base_offset == ENOREG)
		base = 0;
	else if (*base_offset < 0)
		return -EINVAL;
	else
		base = regs_get_register(regs, *base_offset);
	if (index_offset == ENOREG)
		index = 0;
	else if (index_offset < 0)
		return -EINVAL;
	else
		index = regs_get_register(regs, index_offset);

	unsigned long disp = static_cast<unsigned long>(static_cast<long>(insn->displacement.value));
	unsigned long addr = base + (index << X86_SIB_SCALE(insn->sib.value)) + disp;
	if (insn->addr_bytes == 4)
		addr = static_cast<u32>(addr);
	*eff_addr = static_cast<long>(addr);
	return 0;
}

// 16-bit addressing: ModRM.rm names up to two registers.
void get_reg_offset_16(insn *insn, pt_regs *regs, int *offs1, int *offs2)
{
	static const int regoff1[] = {OFF(bx), OFF(bx), OFF(bp), OFF(bp), OFF(si), OFF(di), OFF(bp), OFF(bx)};
	static const int regoff2[] = {OFF(si), OFF(di), OFF(si), OFF(di), ENOREG, ENOREG, ENOREG, ENOREG};
	int rm = X86_MODRM_RM(insn->modrm.value);
	*offs1 = regoff1[rm];
	*offs2 = regoff2[rm];
	if (X86_MODRM_MOD(insn->modrm.value) == 0 && rm == 6)
		*offs1 = ENOREG; // displacement only
}

int get_eff_addr_modrm_16(insn *insn, pt_regs *regs, int *regoff, long *eff_addr)
{
	if (insn->addr_bytes != 2)
		return -EINVAL;
	insn_get_displacement(insn);
	if (!insn->displacement.got || !insn->modrm.nbytes || X86_MODRM_MOD(insn->modrm.value) > 2)
		return -EINVAL;
	int off1, off2;
	get_reg_offset_16(insn, regs, &off1, &off2);
	unsigned long a1 = off1 != ENOREG ? regs_get_register(regs, off1) & 0xffff : 0;
	unsigned long a2 = off2 != ENOREG ? regs_get_register(regs, off2) & 0xffff : 0;
	*eff_addr = static_cast<long>((a1 + a2 + (insn->displacement.value & 0xffff)) & 0xffff);
	// The first register decides between SS and DS; the second is only ever
	// SI or DI.
	*regoff = off1;
	return 0;
}

void *const ADDR_ERR = reinterpret_cast<void *>(-1L);

void *get_addr_ref_16(insn *insn, pt_regs *regs)
{
	int regoff;
	long eff_addr;
	unsigned long seg_base, seg_limit;

	insn_get_modrm(insn);
	if (!insn->modrm.nbytes)
		return ADDR_ERR;
	int ret = X86_MODRM_MOD(insn->modrm.value) == 3 ? get_eff_addr_reg(insn, regs, &regoff, &eff_addr)
							: get_eff_addr_modrm_16(insn, regs, &regoff, &eff_addr);
	if (ret)
		return ADDR_ERR;
	if (get_seg_base_limit(insn, regs, regoff, &seg_base, &seg_limit))
		return ADDR_ERR;
	unsigned long ea = static_cast<unsigned long>(eff_addr) & 0xffff;
	if (ea > seg_limit)
		return ADDR_ERR;
	return reinterpret_cast<void *>(ea + seg_base);
}

int get_eff_addr(insn *insn, pt_regs *regs, int *regoff, long *eff_addr)
{
	insn_get_sib(insn);
	if (!insn->sib.got || !insn->modrm.nbytes)
		return -EINVAL;
	if (X86_MODRM_MOD(insn->modrm.value) == 3)
		return get_eff_addr_reg(insn, regs, regoff, eff_addr);
	if (insn->sib.nbytes)
		return get_eff_addr_sib(insn, regs, regoff, eff_addr);
	return get_eff_addr_modrm(insn, regs, regoff, eff_addr);
}

void *get_addr_ref_32(insn *insn, pt_regs *regs)
{
	int regoff;
	long eff_addr;
	unsigned long seg_base, seg_limit;

	if (get_eff_addr(insn, regs, &regoff, &eff_addr))
		return ADDR_ERR;
	if (get_seg_base_limit(insn, regs, regoff, &seg_base, &seg_limit))
		return ADDR_ERR;
	unsigned long ea = static_cast<u32>(eff_addr);
	// Limits apply outside 64-bit mode only.
	if (!user_64bit_mode(regs) && ea > seg_limit)
		return ADDR_ERR;
	return reinterpret_cast<void *>(ea + seg_base);
}

void *get_addr_ref_64(insn *insn, pt_regs *regs)
{
	int regoff;
	long eff_addr;
	unsigned long seg_base;

	if (get_eff_addr(insn, regs, &regoff, &eff_addr))
		return ADDR_ERR;
	if (get_seg_base_limit(insn, regs, regoff, &seg_base, nullptr))
		return ADDR_ERR;
	return reinterpret_cast<void *>(static_cast<unsigned long>(eff_addr) + seg_base);
}

} // namespace

int resolve_seg_reg(const insn *insn, const pt_regs *regs, int off)
{
	if (off == OFF(ip))
		return user_64bit_mode(regs) ? INAT_SEG_REG_IGNORE : INAT_SEG_REG_CS;
	if (!insn)
		return -EINVAL;
	// String destinations are always in ES; overrides do not apply.
	if (off == OFF(di) && is_string_insn(insn))
		return resolve_default_seg(insn, regs, off);

	int idx = get_seg_reg_override_idx(insn);
	if (idx < 0)
		return idx;
	if (idx == INAT_SEG_REG_DEFAULT)
		return resolve_default_seg(insn, regs, off);
	// Long mode ignores all overrides but FS and GS.
	if (user_64bit_mode(regs) && idx != INAT_SEG_REG_FS && idx != INAT_SEG_REG_GS)
		return INAT_SEG_REG_IGNORE;
	return idx;
}

int insn_get_modrm_rm_off(insn *insn, pt_regs *regs)
{
	if (!insn || !regs)
		return -EINVAL;
	insn_get_modrm(insn);
	if (!insn->modrm.nbytes)
		return -EINVAL;
	return get_reg_offset(insn, REG_TYPE_RM);
}

unsigned long insn_get_seg_base(pt_regs *regs, int seg_reg_idx)
{
	short sel = get_segment_selector(regs, seg_reg_idx);
	if (sel < 0)
		return -1UL;

	if (user_64bit_mode(regs)) {
		// The user's GS base sits in the inactive GS base while the
		// kernel runs.
		if (seg_reg_idx == INAT_SEG_REG_FS || seg_reg_idx == INAT_SEG_REG_GS) {
			if (!insn_eval || !insn_eval->read_msr)
				return -1UL;
			return insn_eval->read_msr(seg_reg_idx == INAT_SEG_REG_FS ? MSR_FS_BASE
										  : MSR_KERNEL_GS_BASE);
		}
		return 0;
	}

	if (!sel)
		return -1UL; // a null selector cannot address memory
	desc_struct desc;
	if (!get_desc(&desc, sel))
		return -1UL;
	return get_desc_base(&desc);
}

void *insn_get_addr_ref(insn *insn, pt_regs *regs)
{
	if (!insn || !regs)
		return ADDR_ERR;
	switch (insn->addr_bytes) {
	case 2:
		return get_addr_ref_16(insn, regs);
	case 4:
		return get_addr_ref_32(insn, regs);
	case 8:
		return get_addr_ref_64(insn, regs);
	default:
		return ADDR_ERR;
	}
}

int insn_get_code_seg_params(pt_regs *regs)
{
	short sel = get_segment_selector(regs, INAT_SEG_REG_CS);
	if (sel < 0)
		return sel;
	desc_struct desc;
	if (!get_desc(&desc, sel))
		return -EINVAL;
	if (!(desc.type & 8)) // a data segment
		return -EINVAL;
	switch ((desc.l << 1) | desc.d) {
	case 0:
		return INSN_CODE_SEG_PARAMS(2, 2);
	case 1:
		return INSN_CODE_SEG_PARAMS(4, 4);
	case 2:
		return INSN_CODE_SEG_PARAMS(4, 8);
	default: // L and D both set is reserved
		return -EINVAL;
	}
}
