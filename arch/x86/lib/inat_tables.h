#pragma once
// The x86 opcode map transcribed into attribute words, built by the compiler.
// Each map is written as rows of (opcode, attributes without prefix, with
// 0x66, with 0xF3, with 0xF2); the builder derives the variant bit and the
// per-prefix tables from the rows, so no generated source file is needed.
#include <asm/inat.h>

namespace inat_build {

constexpr insn_attr_t M = INAT_MODRM;
constexpr insn_attr_t Ib = INAT_MAKE_IMM(INAT_IMM_BYTE);
constexpr insn_attr_t Iw = INAT_MAKE_IMM(INAT_IMM_WORD);
constexpr insn_attr_t Ap = INAT_MAKE_IMM(INAT_IMM_PTR);
constexpr insn_attr_t Iz = INAT_MAKE_IMM(INAT_IMM_VWORD32);
constexpr insn_attr_t Iv = INAT_MAKE_IMM(INAT_IMM_VWORD);
constexpr insn_attr_t F64 = INAT_FORCE64;
constexpr insn_attr_t Mo = INAT_MOFFSET;
constexpr insn_attr_t SI = INAT_SCNDIMM;
constexpr insn_attr_t V = INAT_VEXOK;                  // also valid with VEX/EVEX
constexpr insn_attr_t VO = INAT_VEXOK | INAT_VEXONLY;  // VEX or EVEX only
constexpr insn_attr_t EO = INAT_VEXOK | INAT_EVEXONLY; // EVEX only
constexpr insn_attr_t MV = M | V;
constexpr insn_attr_t MVO = M | VO;
constexpr insn_attr_t MEO = M | EO;
constexpr insn_attr_t P(insn_attr_t id) { return INAT_MAKE_PREFIX(id); }
constexpr insn_attr_t E(insn_attr_t id) { return INAT_MAKE_ESCAPE(id); }
constexpr insn_attr_t G(insn_attr_t id) { return INAT_MAKE_GROUP(id); }

// Group numbers (the table the ModRM reg field indexes).
enum : insn_attr_t {
	GRP1 = 1,    // 0x80-0x83
	GRP1A = 2,   // 0x8F
	GRP2 = 3,    // 0xC0, 0xC1, 0xD0-0xD3
	GRP11A = 4,  // 0xC6
	GRP11B = 5,  // 0xC7
	GRP3_1 = 6,  // 0xF6
	GRP3_2 = 7,  // 0xF7
	GRP4 = 8,    // 0xFE
	GRP5 = 9,    // 0xFF
	GRP6 = 10,   // 0x0F 0x00
	GRP7 = 11,   // 0x0F 0x01
	GRPP = 12,   // 0x0F 0x0D
	GRP12 = 13,  // 0x0F 0x71
	GRP13 = 14,  // 0x0F 0x72
	GRP14 = 15,  // 0x0F 0x73
	GRP15 = 16,  // 0x0F 0xAE
	GRP9 = 17,   // 0x0F 0xC7
	GRP16 = 18,  // 0x0F 0x18
	GRP8 = 19,   // 0x0F 0xBA
	GRP17 = 20,  // VEX 0x0F 0x38 0xF3
	GRP10 = 21,  // 0x0F 0xB9
	GRP18 = 23,  // EVEX 0x66 0x0F 0x38 0xC6
	GRP19 = 24,  // EVEX 0x66 0x0F 0x38 0xC7
};

struct row {
	u8 lo, hi; // opcode range, inclusive
	insn_attr_t a[4]; // no prefix, 0x66, 0xF3, 0xF2
};

struct table {
	insn_attr_t a[256];
	bool used;
};

struct map {
	table t[4]; // base and the three SIMD-prefix variants
};

// extra is or-ed into every instruction of the map (the 0x0F 0x3A map's
// immediate byte).
template <size_t N> constexpr map build_map(const row (&rows)[N], insn_attr_t extra = 0)
{
	map m{};
	for (const row &r : rows) {
		for (unsigned op = r.lo; op <= r.hi; op++) {
			bool variants = false;
			for (int p = 1; p < 4; p++) {
				if (!r.a[p])
					continue;
				m.t[p].a[op] = r.a[p] | (inat_is_group(r.a[p]) ? 0 : extra);
				m.t[p].used = true;
				variants = true;
			}
			insn_attr_t base = r.a[0];
			if (base && !inat_is_group(base) && !inat_is_escape(base))
				base |= extra;
			m.t[0].a[op] = base | (variants ? INAT_VARIANT : 0);
			if (m.t[0].a[op])
				m.t[0].used = true;
		}
	}
	return m;
}

struct grow {
	u8 reg;
	insn_attr_t a[4];
};

struct group {
	insn_attr_t a[4][8];
	bool used[4];
};

template <size_t N> constexpr group build_group(const grow (&rows)[N])
{
	group g{};
	for (const grow &r : rows) {
		bool variants = false;
		for (int p = 1; p < 4; p++) {
			if (!r.a[p])
				continue;
			g.a[p][r.reg] = r.a[p];
			g.used[p] = true;
			variants = true;
		}
		g.a[0][r.reg] = r.a[0] | (variants ? INAT_VARIANT : 0);
		if (g.a[0][r.reg])
			g.used[0] = true;
	}
	return g;
}

// One-byte opcodes.
constexpr row primary_rows[] = {
	{0x00, 0x03, {M}}, {0x04, 0x04, {Ib}}, {0x05, 0x05, {Iz}},
	{0x08, 0x0b, {M}}, {0x0c, 0x0c, {Ib}}, {0x0d, 0x0d, {Iz}},
	{0x0f, 0x0f, {E(INAT_ESC_0F)}},
	{0x10, 0x13, {M}}, {0x14, 0x14, {Ib}}, {0x15, 0x15, {Iz}},
	{0x18, 0x1b, {M}}, {0x1c, 0x1c, {Ib}}, {0x1d, 0x1d, {Iz}},
	{0x20, 0x23, {M}}, {0x24, 0x24, {Ib}}, {0x25, 0x25, {Iz}},
	{0x26, 0x26, {P(INAT_PFX_ES)}},
	{0x28, 0x2b, {M}}, {0x2c, 0x2c, {Ib}}, {0x2d, 0x2d, {Iz}},
	{0x2e, 0x2e, {P(INAT_PFX_CS)}},
	{0x30, 0x33, {M}}, {0x34, 0x34, {Ib}}, {0x35, 0x35, {Iz}},
	{0x36, 0x36, {P(INAT_PFX_SS)}},
	{0x38, 0x3b, {M}}, {0x3c, 0x3c, {Ib}}, {0x3d, 0x3d, {Iz}},
	{0x3e, 0x3e, {P(INAT_PFX_DS)}},
	{0x40, 0x4f, {P(INAT_PFX_REX)}}, // INC/DEC outside 64-bit code
	{0x50, 0x5f, {F64}},
	{0x62, 0x62, {P(INAT_PFX_EVEX) | M}}, // also BOUND outside 64-bit code
	{0x63, 0x63, {M}},
	{0x64, 0x64, {P(INAT_PFX_FS)}}, {0x65, 0x65, {P(INAT_PFX_GS)}},
	{0x66, 0x66, {P(INAT_PFX_OPNDSZ)}}, {0x67, 0x67, {P(INAT_PFX_ADDRSZ)}},
	{0x68, 0x68, {Iz | F64}}, {0x69, 0x69, {M | Iz}},
	{0x6a, 0x6a, {Ib | F64}}, {0x6b, 0x6b, {M | Ib}},
	{0x70, 0x7f, {Ib | F64}},
	{0x80, 0x80, {G(GRP1) | Ib}}, {0x81, 0x81, {G(GRP1) | Iz}},
	{0x82, 0x83, {G(GRP1) | Ib}},
	{0x84, 0x8e, {M}},
	{0x8f, 0x8f, {G(GRP1A) | F64}},
	{0x9a, 0x9a, {Ap}},
	{0x9c, 0x9d, {F64}},
	{0xa0, 0xa3, {Mo}},
	{0xa8, 0xa8, {Ib}}, {0xa9, 0xa9, {Iz}},
	{0xb0, 0xb7, {Ib}}, {0xb8, 0xbf, {Iv}},
	{0xc0, 0xc1, {G(GRP2) | Ib}},
	{0xc2, 0xc2, {Iw | F64}}, {0xc3, 0xc3, {F64}},
	{0xc4, 0xc4, {P(INAT_PFX_VEX3) | M}}, // also LES outside 64-bit code
	{0xc5, 0xc5, {P(INAT_PFX_VEX2) | M}}, // also LDS outside 64-bit code
	{0xc6, 0xc6, {G(GRP11A) | Ib}}, {0xc7, 0xc7, {G(GRP11B) | Iz}},
	{0xc8, 0xc8, {Iw | SI}}, {0xc9, 0xc9, {F64}}, {0xca, 0xca, {Iw}},
	{0xcd, 0xcd, {Ib}},
	{0xd0, 0xd3, {G(GRP2)}},
	{0xd4, 0xd5, {Ib}},
	{0xd8, 0xdf, {M}}, // x87
	{0xe0, 0xe3, {Ib | F64}},
	{0xe4, 0xe7, {Ib}},
	{0xe8, 0xe9, {Iz | F64}},
	{0xea, 0xea, {Ap}},
	{0xeb, 0xeb, {Ib | F64}},
	{0xf0, 0xf0, {P(INAT_PFX_LOCK)}},
	{0xf2, 0xf2, {P(INAT_PFX_REPNE)}}, {0xf3, 0xf3, {P(INAT_PFX_REPE)}},
	{0xf6, 0xf6, {G(GRP3_1)}}, {0xf7, 0xf7, {G(GRP3_2)}},
	{0xfe, 0xfe, {G(GRP4)}}, {0xff, 0xff, {G(GRP5)}},
};

// 0x0F xx, also VEX/EVEX map 1.
constexpr row esc_0f_rows[] = {
	{0x00, 0x00, {G(GRP6)}},
	{0x01, 0x01, {G(GRP7)}},
	{0x02, 0x03, {M}}, // LAR, LSL
	{0x0d, 0x0d, {G(GRPP)}},
	{0x0f, 0x0f, {M | Ib}}, // 3DNow!: the last byte selects the operation
	{0x10, 0x11, {MV, MV, MV, MV}},
	{0x12, 0x12, {MV, MV, MV, MV}},
	{0x13, 0x15, {MV, MV}},
	{0x16, 0x16, {MV, MV, MV}},
	{0x17, 0x17, {MV, MV}},
	{0x18, 0x18, {G(GRP16)}},
	{0x19, 0x1f, {M}}, // hint NOPs, ENDBR, RDSSP
	{0x20, 0x23, {M}}, // MOV to/from control and debug registers
	{0x28, 0x29, {MV, MV}},
	{0x2a, 0x2a, {M, M, MV, MV}},
	{0x2b, 0x2b, {MV, MV}},
	{0x2c, 0x2d, {M, M, MV, MV}},
	{0x2e, 0x2f, {MV, MV}},
	{0x38, 0x38, {E(INAT_ESC_0F38)}},
	{0x3a, 0x3a, {E(INAT_ESC_0F3A)}},
	{0x40, 0x40, {M}},
	{0x41, 0x42, {MV, MV}}, // CMOVcc; mask operations with VEX
	{0x43, 0x43, {M}},
	{0x44, 0x47, {MV, MV}},
	{0x48, 0x49, {M}},
	{0x4a, 0x4b, {MV, MV}},
	{0x4c, 0x4f, {M}},
	{0x50, 0x50, {MV, MV}},
	{0x51, 0x51, {MV, MV, MV, MV}},
	{0x52, 0x53, {MV, 0, MV}},
	{0x54, 0x57, {MV, MV}},
	{0x58, 0x5a, {MV, MV, MV, MV}},
	{0x5b, 0x5b, {MV, MV, MV}},
	{0x5c, 0x5f, {MV, MV, MV, MV}},
	{0x60, 0x6b, {M, MV}},
	{0x6c, 0x6d, {0, MV}},
	{0x6e, 0x6e, {M, MV}},
	{0x6f, 0x6f, {M, MV, MV, MEO}},
	{0x70, 0x70, {M | Ib, MV | Ib, MV | Ib, MV | Ib}},
	{0x71, 0x71, {G(GRP12) | Ib}},
	{0x72, 0x72, {G(GRP13) | Ib}},
	{0x73, 0x73, {G(GRP14) | Ib}},
	{0x74, 0x76, {M, MV}},
	{0x77, 0x77, {V}}, // EMMS; VZEROUPPER/VZEROALL have no ModRM
	{0x78, 0x79, {MV, MEO, MEO, MEO}}, // VMREAD/VMWRITE; EVEX conversions
	{0x7a, 0x7b, {0, MEO, MEO, MEO}},
	{0x7c, 0x7d, {0, MV, 0, MV}},
	{0x7e, 0x7e, {M, MV, MV}},
	{0x7f, 0x7f, {M, MV, MV, MEO}},
	{0x80, 0x8f, {Iz | F64}},
	{0x90, 0x91, {MV, MV}}, // SETcc; KMOV with VEX
	{0x92, 0x93, {MV, MV, 0, MV}},
	{0x94, 0x97, {M}},
	{0x98, 0x99, {MV, MV}}, // KORTEST, KTEST
	{0x9a, 0x9f, {M}},
	{0xa0, 0xa1, {F64}},
	{0xa3, 0xa3, {M}},
	{0xa4, 0xa4, {M | Ib}},
	{0xa5, 0xa5, {M}},
	{0xa8, 0xa9, {F64}},
	{0xab, 0xab, {M}},
	{0xac, 0xac, {M | Ib}},
	{0xad, 0xad, {M}},
	{0xae, 0xae, {G(GRP15)}},
	{0xaf, 0xb7, {M}},
	{0xb8, 0xb8, {0, 0, M}}, // POPCNT
	{0xb9, 0xb9, {G(GRP10)}},
	{0xba, 0xba, {G(GRP8) | Ib}},
	{0xbb, 0xbb, {M}},
	{0xbc, 0xbd, {M, M, M, M}}, // BSF/BSR, TZCNT/LZCNT
	{0xbe, 0xc1, {M}},
	{0xc2, 0xc2, {MV | Ib, MV | Ib, MV | Ib, MV | Ib}},
	{0xc3, 0xc3, {M}},
	{0xc4, 0xc5, {M | Ib, MV | Ib}},
	{0xc6, 0xc6, {MV | Ib, MV | Ib}},
	{0xc7, 0xc7, {G(GRP9)}},
	{0xd0, 0xd0, {0, MV, 0, MV}},
	{0xd1, 0xd5, {M, MV}},
	{0xd6, 0xd6, {0, MV, M, M}},
	{0xd7, 0xdf, {M, MV}},
	{0xe0, 0xe5, {M, MV}},
	{0xe6, 0xe6, {0, MV, MV, MV}},
	{0xe7, 0xef, {M, MV}},
	{0xf0, 0xf0, {0, 0, 0, MV}},
	{0xf1, 0xfe, {M, MV}},
	{0xff, 0xff, {M}}, // UD0
};

// 0x0F 0x38 xx, also VEX/EVEX map 2.
constexpr row esc_0f38_rows[] = {
	{0x00, 0x0b, {M, MV}},
	{0x0c, 0x0f, {0, MVO}},
	{0x10, 0x10, {0, MV, MEO}},
	{0x11, 0x12, {0, MEO, MEO}},
	{0x13, 0x13, {0, MVO, MEO}},
	{0x14, 0x15, {0, MV, MEO}},
	{0x16, 0x16, {0, MVO}},
	{0x17, 0x17, {0, MV}},
	{0x18, 0x1a, {0, MVO}},
	{0x1b, 0x1b, {0, MEO}},
	{0x1c, 0x1e, {M, MV}},
	{0x1f, 0x1f, {0, MEO}},
	{0x20, 0x25, {0, MV, MEO}},
	{0x26, 0x27, {0, MEO, MEO}},
	{0x28, 0x2a, {0, MV, MEO}},
	{0x2b, 0x2b, {0, MV}},
	{0x2c, 0x2f, {0, MVO}},
	{0x30, 0x35, {0, MV, MEO}},
	{0x36, 0x36, {0, MVO}},
	{0x37, 0x37, {0, MV}},
	{0x38, 0x3a, {0, MV, MEO}},
	{0x3b, 0x41, {0, MV}},
	{0x42, 0x44, {0, MEO}},
	{0x45, 0x47, {0, MVO}},
	{0x4c, 0x4f, {0, MEO}},
	{0x50, 0x53, {0, MVO}},
	{0x54, 0x55, {0, MEO}},
	{0x58, 0x5a, {0, MVO}},
	{0x5b, 0x5b, {0, MEO}},
	{0x62, 0x66, {0, MEO}},
	{0x70, 0x73, {0, MEO}},
	{0x75, 0x77, {0, MEO}},
	{0x78, 0x79, {0, MVO}},
	{0x7a, 0x7f, {0, MEO}},
	{0x80, 0x82, {0, M}}, // INVEPT, INVVPID, INVPCID
	{0x83, 0x83, {0, MEO}},
	{0x88, 0x8b, {0, MEO}},
	{0x8c, 0x8c, {0, MVO}},
	{0x8d, 0x8d, {0, MEO}},
	{0x8e, 0x8e, {0, MVO}},
	{0x8f, 0x8f, {0, MEO}},
	{0x90, 0x93, {0, MVO}},
	{0x96, 0x9f, {0, MVO}},
	{0xa0, 0xa3, {0, MEO}},
	{0xa6, 0xaf, {0, MVO}},
	{0xb4, 0xb5, {0, MEO}},
	{0xb6, 0xbf, {0, MVO}},
	{0xc4, 0xc4, {0, MEO}},
	{0xc6, 0xc6, {0, G(GRP18)}},
	{0xc7, 0xc7, {0, G(GRP19)}},
	{0xc8, 0xc8, {M, MEO}}, // SHA1NEXTE
	{0xc9, 0xc9, {M}},
	{0xca, 0xcd, {M, MEO}},
	{0xcf, 0xcf, {0, MV}},
	{0xdb, 0xdf, {0, MV}},
	{0xf0, 0xf1, {M, M, 0, M}}, // MOVBE; CRC32 with 0xF2
	{0xf2, 0xf2, {MVO}},        // ANDN
	{0xf3, 0xf3, {G(GRP17)}},
	{0xf5, 0xf5, {MVO, M, MVO, MVO}}, // BZHI, WRUSS, PEXT, PDEP
	{0xf6, 0xf6, {M, M, M, MVO}},     // WRSS, ADCX, ADOX, MULX
	{0xf7, 0xf7, {MVO, MVO, MVO, MVO}},
	{0xf8, 0xf8, {0, M, M, M}}, // MOVDIR64B, ENQCMDS, ENQCMD
	{0xf9, 0xf9, {M}},          // MOVDIRI
};

// 0x0F 0x3A xx, also VEX/EVEX map 3; every instruction has an immediate byte.
constexpr row esc_0f3a_rows[] = {
	{0x00, 0x02, {0, MVO}},
	{0x03, 0x03, {0, MEO}},
	{0x04, 0x06, {0, MVO}},
	{0x08, 0x0e, {0, MV}},
	{0x0f, 0x0f, {M, MV}},
	{0x14, 0x17, {0, MV}},
	{0x18, 0x19, {0, MVO}},
	{0x1a, 0x1b, {0, MEO}},
	{0x1d, 0x1d, {0, MVO}},
	{0x1e, 0x1f, {0, MEO}},
	{0x20, 0x22, {0, MV}},
	{0x23, 0x23, {0, MEO}},
	{0x25, 0x27, {0, MEO}},
	{0x30, 0x33, {0, MVO}},
	{0x38, 0x39, {0, MVO}},
	{0x3a, 0x3b, {0, MEO}},
	{0x3e, 0x3f, {0, MEO}},
	{0x40, 0x42, {0, MV}},
	{0x43, 0x43, {0, MEO}},
	{0x44, 0x44, {0, MV}},
	{0x46, 0x46, {0, MVO}},
	{0x4a, 0x4c, {0, MVO}},
	{0x50, 0x51, {0, MEO}},
	{0x54, 0x57, {0, MEO}},
	{0x60, 0x63, {0, MV}},
	{0x66, 0x67, {0, MEO}},
	{0x70, 0x73, {0, MEO}},
	{0xcc, 0xcc, {M}}, // SHA1RNDS4
	{0xce, 0xcf, {0, MV}},
	{0xdf, 0xdf, {0, MV}},
	{0xf0, 0xf0, {0, 0, 0, MVO}}, // RORX
};

constexpr grow grp11a_rows[] = {{0, {M | Ib}}, {7, {M | Ib}}};            // MOV, XABORT
constexpr grow grp11b_rows[] = {{0, {M | Iz}}, {7, {M | Iz}}};            // MOV, XBEGIN
constexpr grow grp3_1_rows[] = {{0, {M | Ib}}, {1, {M | Ib}}, {2, {M}}, {3, {M}},
				{4, {M}},      {5, {M}},      {6, {M}}, {7, {M}}};
constexpr grow grp3_2_rows[] = {{0, {M | Iz}}, {1, {M | Iz}}, {2, {M}}, {3, {M}},
				{4, {M}},      {5, {M}},      {6, {M}}, {7, {M}}};
constexpr grow grp4_rows[] = {{0, {M}}, {1, {M}}};
constexpr grow grp5_rows[] = {{0, {M}},       {1, {M}}, {2, {M | F64}}, {3, {M}},
			      {4, {M | F64}}, {5, {M}}, {6, {M | F64}}};
constexpr grow grp6_rows[] = {{0, {M}}, {1, {M}}, {2, {M}}, {3, {M}}, {4, {M}}, {5, {M}}};
constexpr grow grp7_rows[] = {{0, {M}}, {1, {M}}, {2, {M}}, {3, {M}},
			      {4, {M}}, {5, {M}}, {6, {M}}, {7, {M}}};
constexpr grow grp12_rows[] = {{2, {M | Ib, MV | Ib}}, {4, {M | Ib, MV | Ib}}, {6, {M | Ib, MV | Ib}}};
constexpr grow grp13_rows[] = {{0, {0, MEO | Ib}},     {1, {0, MEO | Ib}},     {2, {M | Ib, MV | Ib}},
			       {4, {M | Ib, MV | Ib}}, {6, {M | Ib, MV | Ib}}};
constexpr grow grp14_rows[] = {{2, {M | Ib, MV | Ib}}, {3, {0, MV | Ib}}, {6, {M | Ib, MV | Ib}},
			       {7, {0, MV | Ib}}};
constexpr grow grp15_rows[] = {{0, {M}}, {1, {M}}, {2, {MV}}, {3, {MV}},
			       {4, {M}}, {5, {M}}, {6, {M}},  {7, {M}}};
constexpr grow grp9_rows[] = {{1, {M}}, {3, {M}}, {4, {M}}, {5, {M}}, {6, {M}}, {7, {M}}};
constexpr grow grp17_rows[] = {{1, {MVO}}, {2, {MVO}}, {3, {MVO}}}; // BLSR, BLSMSK, BLSI
constexpr grow grp18_rows[] = {{1, {0, MEO}}, {2, {0, MEO}}, {5, {0, MEO}}, {6, {0, MEO}}};

constexpr map primary = build_map(primary_rows);
constexpr map esc_0f = build_map(esc_0f_rows);
constexpr map esc_0f38 = build_map(esc_0f38_rows);
constexpr map esc_0f3a = build_map(esc_0f3a_rows, Ib);

constexpr group grp11a = build_group(grp11a_rows);
constexpr group grp11b = build_group(grp11b_rows);
constexpr group grp3_1 = build_group(grp3_1_rows);
constexpr group grp3_2 = build_group(grp3_2_rows);
constexpr group grp4 = build_group(grp4_rows);
constexpr group grp5 = build_group(grp5_rows);
constexpr group grp6 = build_group(grp6_rows);
constexpr group grp7 = build_group(grp7_rows);
constexpr group grp12 = build_group(grp12_rows);
constexpr group grp13 = build_group(grp13_rows);
constexpr group grp14 = build_group(grp14_rows);
constexpr group grp15 = build_group(grp15_rows);
constexpr group grp9 = build_group(grp9_rows);
constexpr group grp17 = build_group(grp17_rows);
constexpr group grp18 = build_group(grp18_rows);
constexpr group grp19 = build_group(grp18_rows); // same members, qword indices

static_assert(primary.t[0].a[0x0f] == INAT_MAKE_ESCAPE(INAT_ESC_0F));
static_assert(primary.t[0].a[0xb8] == INAT_MAKE_IMM(INAT_IMM_VWORD));
static_assert(esc_0f.t[0].a[0x10] & INAT_VARIANT);
static_assert(esc_0f.t[0].a[0x1f] == INAT_MODRM);
static_assert(!esc_0f3a.t[2].used);

} // namespace inat_build
