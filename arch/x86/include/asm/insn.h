#pragma once
// Decoding of one x86 instruction (16-, 32- or 64-bit code) from a byte
// buffer: its prefixes, opcode, ModRM, SIB, displacement, immediates and
// length. The decoder never reads past the buffer it was given and never
// faults; a stage that runs out of bytes leaves its `got` clear.
#include <asm/inat.h>
#include <korva/types.h>

struct insn_field {
	union {
		insn_value_t value;
		insn_byte_t bytes[4];
	};
	unsigned char got;    // this stage has been decoded
	unsigned char nbytes; // bytes it holds
};
static_assert(sizeof(insn_field) == 8);

struct insn {
	// Legacy prefixes: up to four distinct bytes, slot 3 holding the last
	// prefix seen; nbytes counts every prefix byte, repeats included.
	insn_field prefixes;
	insn_field rex_prefix;
	// VEX or EVEX prefix; a two-byte VEX gets a made-up third byte so that
	// W, vvvv, L and pp are read the same way for all forms.
	insn_field vex_prefix;
	insn_field opcode;
	insn_field modrm;
	insn_field sib;
	insn_field displacement;
	union {
		insn_field immediate;
		insn_field moffset1;
		insn_field immediate1;
	};
	union {
		insn_field moffset2;
		insn_field immediate2;
	};

	insn_attr_t attr; // 0 marks an invalid encoding
	unsigned char opnd_bytes;
	unsigned char addr_bytes;
	unsigned char length;
	unsigned char x86_64;

	const insn_byte_t *kaddr;     // start of the buffer
	const insn_byte_t *end_kaddr; // end of the usable bytes
	const insn_byte_t *next_byte; // read position
};

constexpr int MAX_INSN_SIZE = 15;

constexpr int X86_MODRM_MOD(insn_value_t modrm) { return (modrm & 0xc0) >> 6; }
constexpr int X86_MODRM_REG(insn_value_t modrm) { return (modrm & 0x38) >> 3; }
constexpr int X86_MODRM_RM(insn_value_t modrm) { return modrm & 0x07; }

constexpr int X86_SIB_SCALE(insn_value_t sib) { return (sib & 0xc0) >> 6; }
constexpr int X86_SIB_INDEX(insn_value_t sib) { return (sib & 0x38) >> 3; }
constexpr int X86_SIB_BASE(insn_value_t sib) { return sib & 0x07; }

constexpr int X86_REX_W(insn_value_t rex) { return rex & 8; }
constexpr int X86_REX_R(insn_value_t rex) { return rex & 4; }
constexpr int X86_REX_X(insn_value_t rex) { return rex & 2; }
constexpr int X86_REX_B(insn_value_t rex) { return rex & 1; }

// Fields of the second and third VEX/EVEX prefix bytes.
constexpr int X86_VEX_W(insn_byte_t vex) { return vex & 0x80; }
constexpr int X86_VEX_R(insn_byte_t vex) { return vex & 0x80; }
constexpr int X86_VEX_X(insn_byte_t vex) { return vex & 0x40; }
constexpr int X86_VEX_B(insn_byte_t vex) { return vex & 0x20; }
constexpr int X86_VEX_L(insn_byte_t vex) { return vex & 0x04; }
constexpr int X86_VEX3_M(insn_byte_t vex) { return vex & 0x1f; }
constexpr int X86_EVEX_M(insn_byte_t vex) { return vex & 0x03; }
constexpr int X86_VEX_V(insn_byte_t vex) { return (vex & 0x78) >> 3; }
constexpr int X86_VEX_P(insn_byte_t vex) { return vex & 0x03; }
constexpr int X86_VEX_M_VEX2 = 1; // a two-byte VEX always selects map 0x0F

void insn_init(insn *insn, const void *kaddr, int buf_len, int x86_64);
void insn_get_prefixes(insn *insn);
void insn_get_opcode(insn *insn);
void insn_get_modrm(insn *insn);
void insn_get_sib(insn *insn);
void insn_get_displacement(insn *insn);
void insn_get_immediate(insn *insn);
void insn_get_length(insn *insn);
int insn_rip_relative(insn *insn);

inline bool insn_is_avx(const insn *insn)
{
	if (!insn->prefixes.got)
		insn_get_prefixes(const_cast<struct insn *>(insn));
	return insn->vex_prefix.value != 0;
}

inline bool insn_is_evex(const insn *insn)
{
	if (!insn->prefixes.got)
		insn_get_prefixes(const_cast<struct insn *>(insn));
	return insn->vex_prefix.nbytes == 4;
}

// Map number selected by a VEX or EVEX prefix.
inline insn_byte_t insn_vex_m_bits(const insn *insn)
{
	if (insn->vex_prefix.nbytes == 2)
		return X86_VEX_M_VEX2;
	if (insn->vex_prefix.nbytes == 4)
		return static_cast<insn_byte_t>(X86_EVEX_M(insn->vex_prefix.bytes[1]));
	return static_cast<insn_byte_t>(X86_VEX3_M(insn->vex_prefix.bytes[1]));
}

// Implied SIMD prefix (pp) of a VEX or EVEX prefix.
inline insn_byte_t insn_vex_p_bits(const insn *insn)
{
	if (insn->vex_prefix.nbytes == 2)
		return static_cast<insn_byte_t>(X86_VEX_P(insn->vex_prefix.bytes[1]));
	return static_cast<insn_byte_t>(X86_VEX_P(insn->vex_prefix.bytes[2]));
}

// The prefix that selects table variants: the VEX pp bits, else the last
// legacy prefix when it is 0x66, 0xF3 or 0xF2.
inline int insn_last_prefix_id(const insn *insn)
{
	if (insn_is_avx(insn))
		return insn_vex_p_bits(insn);
	if (insn->prefixes.bytes[3])
		return inat_get_last_prefix_id(insn->prefixes.bytes[3]);
	return 0;
}

// True once the whole instruction was decoded within the buffer.
inline bool insn_complete(const insn *insn)
{
	return insn->opcode.got && insn->modrm.got && insn->sib.got && insn->displacement.got &&
	       insn->immediate.got;
}
