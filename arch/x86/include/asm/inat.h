#pragma once
// Opcode attributes of the x86 instruction decoder: one 32-bit word per
// opcode (or per group member) telling which parts follow the opcode byte.
#include <korva/types.h>

typedef u32 insn_attr_t;
typedef u8 insn_byte_t;
typedef s32 insn_value_t;

// Prefix identities, bits 0-3.
constexpr insn_attr_t INAT_PFX_OPNDSZ = 1; // 0x66
constexpr insn_attr_t INAT_PFX_REPE = 2;   // 0xF3
constexpr insn_attr_t INAT_PFX_REPNE = 3;  // 0xF2
constexpr insn_attr_t INAT_PFX_LOCK = 4;   // 0xF0
constexpr insn_attr_t INAT_PFX_CS = 5;     // 0x2E
constexpr insn_attr_t INAT_PFX_DS = 6;     // 0x3E
constexpr insn_attr_t INAT_PFX_ES = 7;     // 0x26
constexpr insn_attr_t INAT_PFX_FS = 8;     // 0x64
constexpr insn_attr_t INAT_PFX_GS = 9;     // 0x65
constexpr insn_attr_t INAT_PFX_SS = 10;    // 0x36
constexpr insn_attr_t INAT_PFX_ADDRSZ = 11; // 0x67
constexpr insn_attr_t INAT_PFX_REX = 12;   // 0x40-0x4F
constexpr insn_attr_t INAT_PFX_VEX2 = 13;  // 0xC5
constexpr insn_attr_t INAT_PFX_VEX3 = 14;  // 0xC4
constexpr insn_attr_t INAT_PFX_EVEX = 15;  // 0x62

constexpr insn_attr_t INAT_LSTPFX_MAX = 3;
constexpr insn_attr_t INAT_LGCPFX_MAX = 11;

// Escapes, bits 4-5.
constexpr insn_attr_t INAT_ESC_0F = 1;
constexpr insn_attr_t INAT_ESC_0F38 = 2;
constexpr insn_attr_t INAT_ESC_0F3A = 3;
constexpr insn_attr_t INAT_ESC_MAX = 3;

// Immediate kinds, bits 11-13.
constexpr insn_attr_t INAT_IMM_BYTE = 1;
constexpr insn_attr_t INAT_IMM_WORD = 2;
constexpr insn_attr_t INAT_IMM_DWORD = 3;
constexpr insn_attr_t INAT_IMM_QWORD = 4;
constexpr insn_attr_t INAT_IMM_PTR = 5;
constexpr insn_attr_t INAT_IMM_VWORD32 = 6; // operand sized, at most 32 bits
constexpr insn_attr_t INAT_IMM_VWORD = 7;   // operand sized

constexpr unsigned INAT_PFX_OFFS = 0;
constexpr unsigned INAT_PFX_BITS = 4;
constexpr unsigned INAT_ESC_OFFS = 4;
constexpr unsigned INAT_ESC_BITS = 2;
constexpr unsigned INAT_GRP_OFFS = 6;
constexpr unsigned INAT_GRP_BITS = 5;
constexpr unsigned INAT_IMM_OFFS = 11;
constexpr unsigned INAT_IMM_BITS = 3;
constexpr unsigned INAT_GRP_MAX = (1u << INAT_GRP_BITS) - 1;

constexpr insn_attr_t INAT_PFX_MASK = ((1u << INAT_PFX_BITS) - 1) << INAT_PFX_OFFS;
constexpr insn_attr_t INAT_ESC_MASK = ((1u << INAT_ESC_BITS) - 1) << INAT_ESC_OFFS;
constexpr insn_attr_t INAT_GRP_MASK = ((1u << INAT_GRP_BITS) - 1) << INAT_GRP_OFFS;
constexpr insn_attr_t INAT_IMM_MASK = ((1u << INAT_IMM_BITS) - 1) << INAT_IMM_OFFS;

constexpr insn_attr_t INAT_MODRM = 1u << 14;
constexpr insn_attr_t INAT_FORCE64 = 1u << 15;
constexpr insn_attr_t INAT_SCNDIMM = 1u << 16;
constexpr insn_attr_t INAT_MOFFSET = 1u << 17;
constexpr insn_attr_t INAT_VARIANT = 1u << 18;
constexpr insn_attr_t INAT_VEXOK = 1u << 19;
constexpr insn_attr_t INAT_VEXONLY = 1u << 20;
constexpr insn_attr_t INAT_EVEXONLY = 1u << 21;

constexpr insn_attr_t INAT_MAKE_PREFIX(insn_attr_t pfx) { return pfx << INAT_PFX_OFFS; }
constexpr insn_attr_t INAT_MAKE_ESCAPE(insn_attr_t esc) { return esc << INAT_ESC_OFFS; }
constexpr insn_attr_t INAT_MAKE_GROUP(insn_attr_t grp) { return (grp << INAT_GRP_OFFS) | INAT_MODRM; }
constexpr insn_attr_t INAT_MAKE_IMM(insn_attr_t imm) { return imm << INAT_IMM_OFFS; }

// Largest VEX map number that can be encoded (five bits).
constexpr unsigned X86_VEX_M_MAX = 0x1f;

// Attribute tables, all read-only and built at compile time.
extern const insn_attr_t inat_primary_table[256];
extern const insn_attr_t *const inat_escape_tables[INAT_ESC_MAX + 1][INAT_LSTPFX_MAX + 1];
extern const insn_attr_t *const inat_group_tables[INAT_GRP_MAX + 1][INAT_LSTPFX_MAX + 1];
extern const insn_attr_t *const inat_avx_tables[X86_VEX_M_MAX + 1][INAT_LSTPFX_MAX + 1];

insn_attr_t inat_get_opcode_attribute(insn_byte_t opcode);
int inat_get_last_prefix_id(insn_byte_t last_pfx);
insn_attr_t inat_get_escape_attribute(insn_byte_t opcode, int lpfx_id, insn_attr_t esc_attr);
insn_attr_t inat_get_group_attribute(insn_byte_t modrm, int lpfx_id, insn_attr_t esc_attr);
insn_attr_t inat_get_avx_attribute(insn_byte_t opcode, insn_byte_t vex_m, insn_byte_t vex_pp);

// Attribute predicates.
constexpr bool inat_is_legacy_prefix(insn_attr_t attr)
{
	attr &= INAT_PFX_MASK;
	return attr && attr <= INAT_LGCPFX_MAX;
}
constexpr bool inat_is_address_size_prefix(insn_attr_t attr)
{
	return (attr & INAT_PFX_MASK) == INAT_PFX_ADDRSZ;
}
constexpr bool inat_is_operand_size_prefix(insn_attr_t attr)
{
	return (attr & INAT_PFX_MASK) == INAT_PFX_OPNDSZ;
}
constexpr bool inat_is_rex_prefix(insn_attr_t attr) { return (attr & INAT_PFX_MASK) == INAT_PFX_REX; }
constexpr int inat_last_prefix_id(insn_attr_t attr)
{
	return (attr & INAT_PFX_MASK) > INAT_LSTPFX_MAX ? 0 : static_cast<int>(attr & INAT_PFX_MASK);
}
constexpr bool inat_is_vex_prefix(insn_attr_t attr)
{
	attr &= INAT_PFX_MASK;
	return attr == INAT_PFX_VEX2 || attr == INAT_PFX_VEX3 || attr == INAT_PFX_EVEX;
}
constexpr bool inat_is_evex_prefix(insn_attr_t attr) { return (attr & INAT_PFX_MASK) == INAT_PFX_EVEX; }
constexpr bool inat_is_vex3_prefix(insn_attr_t attr) { return (attr & INAT_PFX_MASK) == INAT_PFX_VEX3; }
constexpr bool inat_is_escape(insn_attr_t attr) { return attr & INAT_ESC_MASK; }
constexpr int inat_escape_id(insn_attr_t attr) { return static_cast<int>((attr & INAT_ESC_MASK) >> INAT_ESC_OFFS); }
constexpr bool inat_is_group(insn_attr_t attr) { return attr & INAT_GRP_MASK; }
constexpr int inat_group_id(insn_attr_t attr) { return static_cast<int>((attr & INAT_GRP_MASK) >> INAT_GRP_OFFS); }
constexpr insn_attr_t inat_group_common_attribute(insn_attr_t attr) { return attr & ~INAT_GRP_MASK; }
constexpr bool inat_has_immediate(insn_attr_t attr) { return attr & INAT_IMM_MASK; }
constexpr int inat_immediate_size(insn_attr_t attr)
{
	return static_cast<int>((attr & INAT_IMM_MASK) >> INAT_IMM_OFFS);
}
constexpr bool inat_has_modrm(insn_attr_t attr) { return attr & INAT_MODRM; }
constexpr bool inat_is_force64(insn_attr_t attr) { return attr & INAT_FORCE64; }
constexpr bool inat_has_second_immediate(insn_attr_t attr) { return attr & INAT_SCNDIMM; }
constexpr bool inat_has_moffset(insn_attr_t attr) { return attr & INAT_MOFFSET; }
constexpr bool inat_has_variant(insn_attr_t attr) { return attr & INAT_VARIANT; }
constexpr bool inat_accept_vex(insn_attr_t attr) { return attr & INAT_VEXOK; }
constexpr bool inat_must_vex(insn_attr_t attr) { return attr & (INAT_VEXONLY | INAT_EVEXONLY); }
constexpr bool inat_must_evex(insn_attr_t attr) { return attr & INAT_EVEXONLY; }
