// Attribute tables of the instruction decoder and their look-ups.
#include "inat_tables.h"

#include <asm/inat.h>

using namespace inat_build;

namespace {

constexpr const insn_attr_t *tab(const map &m, int variant)
{
	return m.t[variant].used ? m.t[variant].a : nullptr;
}

constexpr const insn_attr_t *gtab(const group &g, int variant)
{
	return g.used[variant] ? g.a[variant] : nullptr;
}

constexpr const insn_attr_t *group_table(unsigned n, int variant)
{
	const group *g = nullptr;
	switch (n) {
	case GRP11A: g = &grp11a; break;
	case GRP11B: g = &grp11b; break;
	case GRP3_1: g = &grp3_1; break;
	case GRP3_2: g = &grp3_2; break;
	case GRP4: g = &grp4; break;
	case GRP5: g = &grp5; break;
	case GRP6: g = &grp6; break;
	case GRP7: g = &grp7; break;
	case GRP12: g = &grp12; break;
	case GRP13: g = &grp13; break;
	case GRP14: g = &grp14; break;
	case GRP15: g = &grp15; break;
	case GRP9: g = &grp9; break;
	case GRP17: g = &grp17; break;
	case GRP18: g = &grp18; break;
	case GRP19: g = &grp19; break;
	default: return nullptr; // members share the opcode's attributes
	}
	return gtab(*g, variant);
}

} // namespace

constinit const insn_attr_t inat_primary_table[256] = {
#define R4(i) primary.t[0].a[i], primary.t[0].a[i + 1], primary.t[0].a[i + 2], primary.t[0].a[i + 3]
#define R16(i) R4(i), R4(i + 4), R4(i + 8), R4(i + 12)
#define R64(i) R16(i), R16(i + 16), R16(i + 32), R16(i + 48)
	R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R16
#undef R4
};

constinit const insn_attr_t *const inat_escape_tables[INAT_ESC_MAX + 1][INAT_LSTPFX_MAX + 1] = {
	{},
	{tab(esc_0f, 0), tab(esc_0f, 1), tab(esc_0f, 2), tab(esc_0f, 3)},
	{tab(esc_0f38, 0), tab(esc_0f38, 1), tab(esc_0f38, 2), tab(esc_0f38, 3)},
	{tab(esc_0f3a, 0), tab(esc_0f3a, 1), nullptr, tab(esc_0f3a, 3)},
};

constinit const insn_attr_t *const inat_group_tables[INAT_GRP_MAX + 1][INAT_LSTPFX_MAX + 1] = {
#define G1(n) {group_table(n, 0), group_table(n, 1), group_table(n, 2), group_table(n, 3)}
#define G4(n) G1(n), G1(n + 1), G1(n + 2), G1(n + 3)
	G4(0), G4(4), G4(8), G4(12), G4(16), G4(20), G4(24), G4(28)
#undef G4
#undef G1
};

// VEX maps 1 to 3 are the 0x0F, 0x0F 0x38 and 0x0F 0x3A escape maps.
constinit const insn_attr_t *const inat_avx_tables[X86_VEX_M_MAX + 1][INAT_LSTPFX_MAX + 1] = {
	{},
	{tab(esc_0f, 0), tab(esc_0f, 1), tab(esc_0f, 2), tab(esc_0f, 3)},
	{tab(esc_0f38, 0), tab(esc_0f38, 1), tab(esc_0f38, 2), tab(esc_0f38, 3)},
	{tab(esc_0f3a, 0), tab(esc_0f3a, 1), nullptr, tab(esc_0f3a, 3)},
};

insn_attr_t inat_get_opcode_attribute(insn_byte_t opcode) { return inat_primary_table[opcode]; }

int inat_get_last_prefix_id(insn_byte_t last_pfx)
{
	return inat_last_prefix_id(inat_get_opcode_attribute(last_pfx));
}

insn_attr_t inat_get_escape_attribute(insn_byte_t opcode, int lpfx_id, insn_attr_t esc_attr)
{
	int n = inat_escape_id(esc_attr);
	if (lpfx_id < 0 || lpfx_id > static_cast<int>(INAT_LSTPFX_MAX))
		return 0;
	const insn_attr_t *table = inat_escape_tables[n][0];
	if (!table)
		return 0;
	if (inat_has_variant(table[opcode]) && lpfx_id) {
		table = inat_escape_tables[n][lpfx_id];
		if (!table)
			return 0;
	}
	return table[opcode];
}

insn_attr_t inat_get_group_attribute(insn_byte_t modrm, int lpfx_id, insn_attr_t grp_attr)
{
	int n = inat_group_id(grp_attr);
	int reg = (modrm >> 3) & 7;
	if (lpfx_id < 0 || lpfx_id > static_cast<int>(INAT_LSTPFX_MAX))
		return 0;
	const insn_attr_t *table = inat_group_tables[n][0];
	if (!table)
		return inat_group_common_attribute(grp_attr);
	if (inat_has_variant(table[reg]) && lpfx_id) {
		table = inat_group_tables[n][lpfx_id];
		if (!table)
			return inat_group_common_attribute(grp_attr);
	}
	return table[reg] | inat_group_common_attribute(grp_attr);
}

insn_attr_t inat_get_avx_attribute(insn_byte_t opcode, insn_byte_t vex_m, insn_byte_t vex_p)
{
	if (vex_m > X86_VEX_M_MAX || vex_p > INAT_LSTPFX_MAX)
		return 0;
	const insn_attr_t *table = inat_avx_tables[vex_m][0];
	if (!table)
		return 0;
	if (!inat_is_group(table[opcode]) && vex_p) {
		table = inat_avx_tables[vex_m][vex_p];
		if (!table)
			return 0;
	}
	return table[opcode];
}
