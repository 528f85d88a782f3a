// Composing patched bytes: NOP tables, re-aimed calls and jumps, padding,
// lock-prefix switching and jump-label sites, all on plain buffers.
#include <asm/alternative.h>
#include <asm/jump_label.h>
#include <korva/ktest.h>
#include <korva/string.h>
#include <korva/unaligned.h>

namespace {
// Addresses the composer sees; the bytes live in ordinary buffers.
constexpr unsigned long SITE = 0xffffffff81001000ul;
constexpr unsigned long REPL = 0xffffffff81800000ul;

alt_instr rec(u8 instrlen, u8 replacementlen, u8 padlen = 0, u16 cpuid = 3 * 32 + 21)
{
	alt_instr a = {};
	a.cpuid = cpuid;
	a.instrlen = instrlen;
	a.replacementlen = replacementlen;
	a.padlen = padlen;
	return a;
}

struct nops_scope {
	const unsigned char *const *saved = ideal_nops;
	explicit nops_scope(const unsigned char *const *t) { ideal_nops = t; }
	~nops_scope() { ideal_nops = saved; }
};
} // namespace

KTEST(alternative, nop_table_choice)
{
	struct {
		int vendor, family, model;
		const unsigned char *const *want;
	} const cases[] = {
		{0, 6, 0x0f, k8_nops}, {0, 6, 0x2f, k8_nops}, {0, 6, 0x1c, p6_nops},
		{0, 6, 0x26, p6_nops}, {0, 6, 0x27, p6_nops}, {0, 6, 0x30, p6_nops},
		{0, 6, 0x0e, p6_nops}, {0, 15, 0x1f, p6_nops}, {2, 0x10, 0, p6_nops},
		{2, 0x0f, 0, k8_nops}, {1, 6, 0x3a, k8_nops},
	};
	for (auto &c : cases)
		KEXPECT_EQ(ideal_nops_for(c.vendor, c.family, c.model), c.want);
	// Each table's entries have the stated lengths and the atomic NOP is
	// one instruction of five bytes.
	const u8 p6_5[] = {0x0f, 0x1f, 0x44, 0x00, 0x00}, k8_8[] = {0x66, 0x66, 0x66, 0x90,
								     0x66, 0x66, 0x66, 0x90};
	KEXPECT_MEMEQ(p6_nops[5], p6_5, 5);
	KEXPECT_MEMEQ(p6_nops[NOP_ATOMIC5], p6_5, 5);
	KEXPECT_MEMEQ(k8_nops[8], k8_8, 8);
	const u8 k8_atomic[] = {0x66, 0x66, 0x66, 0x66, 0x90};
	KEXPECT_MEMEQ(k8_nops[NOP_ATOMIC5], k8_atomic, 5);
}

KTEST(alternative, add_nops_uses_longest_first)
{
	nops_scope s(p6_nops);
	u8 buf[20];
	memset(buf, 0xcc, sizeof(buf));
	add_nops(buf, 11);
	KEXPECT_MEMEQ(buf, p6_nops[8], 8);
	KEXPECT_MEMEQ(buf + 8, p6_nops[3], 3);
	KEXPECT_EQ(buf[11], 0xcc);
}

KTEST(alternative, empty_replacement_becomes_nops)
{
	nops_scope s(p6_nops);
	u8 buf[ALT_PATCH_BUF];
	alt_instr a = rec(5, 0);
	KEXPECT_EQ(alt_compose(buf, &a, SITE, nullptr, REPL), 5u);
	KEXPECT_MEMEQ(buf, p6_nops[5], 5);
}

KTEST(alternative, call_is_reaimed)
{
	u8 buf[ALT_PATCH_BUF];
	const unsigned long target = 0xffffffff81234567ul;
	u8 repl[5] = {0xe8};
	put_unaligned_le32(static_cast<u32>(target - (REPL + 5)), repl + 1);
	alt_instr a = rec(5, 5);
	KEXPECT_EQ(alt_compose(buf, &a, SITE, repl, REPL), 5u);
	KEXPECT_EQ(buf[0], 0xe8);
	KEXPECT_EQ(SITE + 5 + static_cast<s32>(get_unaligned_le32(buf + 1)), target);
}

KTEST(alternative, jumps_shrink_when_close_ahead)
{
	nops_scope s(p6_nops);
	struct {
		long target_from_site; // where the jump lands, relative to the site
		u8 first;
	} const cases[] = {
		{2, 0xeb},	  // right after a short jump
		{129, 0xeb},	  // the farthest a short jump reaches
		{130, 0xe9},
		{0, 0xeb},	  // onto the site itself is not below it
		{-1, 0xe9},	  // backwards: never short
		{-64, 0xe9},
		{0x100000, 0xe9},
	};
	for (auto &c : cases) {
		u8 buf[ALT_PATCH_BUF];
		unsigned long target = SITE + c.target_from_site;
		u8 repl[5] = {0xe9};
		put_unaligned_le32(static_cast<u32>(target - (REPL + 5)), repl + 1);
		alt_instr a = rec(5, 5);
		KEXPECT_EQ(alt_compose(buf, &a, SITE, repl, REPL), 5u);
		KEXPECT_EQ(buf[0], c.first);
		if (buf[0] == 0xeb) {
			KEXPECT_EQ(SITE + 2 + static_cast<s8>(buf[1]), target);
			KEXPECT_MEMEQ(buf + 2, p6_nops[3], 3);
		} else {
			KEXPECT_EQ(SITE + 5 + static_cast<s32>(get_unaligned_le32(buf + 1)), target);
		}
	}
}

KTEST(alternative, short_replacement_is_padded)
{
	nops_scope s(k8_nops);
	u8 buf[ALT_PATCH_BUF];
	const u8 repl[3] = {0x0f, 0x01, 0xca}; // clac
	alt_instr a = rec(6, 3);
	KEXPECT_EQ(alt_compose(buf, &a, SITE, repl, REPL), 6u);
	KEXPECT_MEMEQ(buf, repl, 3);
	KEXPECT_MEMEQ(buf + 3, k8_nops[3], 3);
}

KTEST(alternative, padding_optimised_only_on_pure_padding)
{
	nops_scope s(p6_nops);
	u8 site[6];
	memset(site, 0x90, sizeof(site));
	alt_instr a = rec(6, 6, 6);
	KEXPECT_TRUE(alt_optimize_nops(&a, site));
	KEXPECT_MEMEQ(site, p6_nops[6], 6);

	// A real instruction first: left alone.
	const u8 real[6] = {0x0f, 0x01, 0xca, 0x90, 0x90, 0x90};
	memcpy(site, real, 6);
	a = rec(6, 3, 3);
	KEXPECT_FALSE(alt_optimize_nops(&a, site));
	KEXPECT_MEMEQ(site, real, 6);
	// One byte of padding is already as good as it gets.
	a = rec(1, 0, 1);
	KEXPECT_FALSE(alt_optimize_nops(&a, site + 3));
}

namespace {
void plain_poke(u8 *addr, u8 val) { *addr = val; }

// A lock table and the text it points into, side by side as in the image.
struct lock_fixture {
	s32 table[5];
	u8 text[16];
	void set(int i, int text_off) { table[i] = (text + text_off) - reinterpret_cast<u8 *>(&table[i]); }
};
} // namespace

KTEST(alternative, lock_prefixes_stripped_and_restored_exactly)
{
	lock_fixture f;
	memset(f.text, 0x90, sizeof(f.text));
	f.text[0] = 0xf0;
	f.text[4] = 0xf0;
	f.text[8] = 0x3e; // a genuine DS prefix, not recorded
	f.text[12] = 0xf0;
	f.set(0, 0);
	f.table[1] = 0; // a cleared entry is skipped
	f.set(2, 4);
	f.set(3, 12); // outside the tracked range below
	f.set(4, 5);  // not a LOCK byte: left alone
	u8 *end = f.text + 10;
	KEXPECT_EQ(alt_smp_switch(f.table, f.table + 5, f.text, end, LOCK_PREFIX_BYTE, DS_PREFIX_BYTE,
				  plain_poke),
		   2u);
	KEXPECT_EQ(f.text[0], 0x3e);
	KEXPECT_EQ(f.text[4], 0x3e);
	KEXPECT_EQ(f.text[12], 0xf0);
	KEXPECT_EQ(f.text[5], 0x90);
	KEXPECT_EQ(alt_smp_switch(f.table, f.table + 5, f.text, end, DS_PREFIX_BYTE, LOCK_PREFIX_BYTE,
				  plain_poke),
		   2u);
	KEXPECT_EQ(f.text[0], 0xf0);
	KEXPECT_EQ(f.text[4], 0xf0);
	KEXPECT_EQ(f.text[8], 0x3e);
}

KTEST(jump_label_encode, sites_and_expectations)
{
	nops_scope s(p6_nops);
	KEXPECT_TRUE(jump_label_init_writes_nothing());
	jump_entry e = {SITE, SITE - 0x40, 0};
	u8 jmp[5], out[5];
	jump_label_encode_jmp(jmp, e.code, e.target);
	KEXPECT_EQ(jmp[0], 0xe9);
	KEXPECT_EQ(static_cast<s32>(get_unaligned_le32(jmp + 1)), -0x45); // backwards: negative

	struct {
		jump_label_type type;
		bool init;
		const u8 *current;
		int want;
		const u8 *result;
	} const cases[] = {
		{JUMP_LABEL_JMP, true, default_nop, 0, jmp},
		{JUMP_LABEL_JMP, true, jmp, JL_BUG_JMP_INIT, jmp},
		{JUMP_LABEL_JMP, false, p6_nops[NOP_ATOMIC5], 0, jmp},
		{JUMP_LABEL_JMP, false, jmp, JL_BUG_JMP, jmp},
		{JUMP_LABEL_NOP, true, default_nop, 0, p6_nops[NOP_ATOMIC5]},
		{JUMP_LABEL_NOP, false, jmp, 0, p6_nops[NOP_ATOMIC5]},
		{JUMP_LABEL_NOP, false, default_nop, JL_BUG_NOP, p6_nops[NOP_ATOMIC5]},
	};
	for (auto &c : cases) {
		KEXPECT_EQ(jump_label_compose(out, c.current, &e, c.type, c.init), c.want);
		KEXPECT_MEMEQ(out, c.result, 5);
	}

	// A jump to a different target is not the expected one.
	u8 other[5];
	jump_label_encode_jmp(other, e.code, e.target + 16);
	KEXPECT_EQ(jump_label_compose(out, other, &e, JUMP_LABEL_NOP, false), JL_BUG_NOP);

	// With the K8 table the ideal NOP differs: initialisation rewrites.
	nops_scope k(k8_nops);
	KEXPECT_FALSE(jump_label_init_writes_nothing());
	KEXPECT_EQ(jump_label_compose(out, default_nop, &e, JUMP_LABEL_NOP, true), 0);
	KEXPECT_MEMEQ(out, k8_nops[NOP_ATOMIC5], 5);
}
