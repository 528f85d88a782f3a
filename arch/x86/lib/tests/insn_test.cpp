// The x86 instruction decoder: lengths and fields of encodings in each mode,
// prefix rules, truncated input, and random bytes at the very end of an
// allocation.
#include <asm/inat.h>
#include <asm/insn.h>
#include <korva/ktest.h>
#include <korva/slab.h>
#include <korva/string.h>

namespace {

struct len_case {
	const char *name;
	int mode; // 64, 32 or 16
	u8 len;   // expected length, 0 for incomplete
	u8 n;
	u8 bytes[15];
};

#define B(...) static_cast<u8>(sizeof((u8[]){__VA_ARGS__})), {__VA_ARGS__}

const len_case len_cases[] = {
	{"nop", 64, 1, B(0x90)},
	{"ret imm16", 64, 3, B(0xc2, 0x08, 0x00)},
	{"add al imm8", 32, 2, B(0x04, 0x12)},
	{"add eax imm32", 32, 5, B(0x05, 1, 2, 3, 4)},
	{"add ax imm16", 32, 4, B(0x66, 0x05, 1, 2)},
	{"add ax imm16 in 16-bit", 16, 3, B(0x05, 1, 2)},
	{"add eax imm32 in 16-bit", 16, 6, B(0x66, 0x05, 1, 2, 3, 4)},
	{"add rax imm32", 64, 6, B(0x48, 0x05, 1, 2, 3, 4)},
	{"mov r32 imm32", 64, 5, B(0xb8, 1, 2, 3, 4)},
	{"mov r64 imm64", 64, 10, B(0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8)},
	{"mov r16 imm16", 64, 4, B(0x66, 0xb8, 1, 2)},
	{"mov r64 imm64, REX.W beats 0x66", 64, 11, B(0x66, 0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8)},
	{"modrm reg", 32, 2, B(0x89, 0xc3)},
	{"modrm disp8", 32, 3, B(0x8b, 0x40, 0x12)},
	{"modrm disp32", 32, 6, B(0x8b, 0x80, 1, 2, 3, 4)},
	{"modrm abs32", 32, 6, B(0x8b, 0x05, 1, 2, 3, 4)},
	{"sib", 32, 3, B(0x8b, 0x04, 0x88)},
	{"sib disp8", 32, 4, B(0x8b, 0x44, 0x88, 0x12)},
	{"sib no base disp32", 32, 7, B(0x8b, 0x04, 0x8d, 1, 2, 3, 4)},
	{"sib ebp base mod1", 32, 4, B(0x8b, 0x44, 0x25, 0x12)},
	{"rip relative", 64, 6, B(0x8b, 0x05, 1, 2, 3, 4)},
	{"rip relative with imm32", 64, 10, B(0xc7, 0x05, 1, 2, 3, 4, 5, 6, 7, 8)},
	{"16-bit [bx+si]", 16, 2, B(0x8b, 0x00)},
	{"16-bit rm 4 is [si], no sib", 16, 2, B(0x8b, 0x04)},
	{"16-bit disp16 only", 16, 4, B(0x8b, 0x06, 0x34, 0x12)},
	{"16-bit [bp+disp8]", 16, 3, B(0x8b, 0x46, 0x12)},
	{"16-bit disp16", 16, 4, B(0x8b, 0x80, 0x34, 0x12)},
	{"16-bit addressing in 32-bit code", 32, 5, B(0x67, 0x8b, 0x06, 0x34, 0x12)},
	{"32-bit addressing in 16-bit code", 16, 8, B(0x67, 0x8b, 0x04, 0x8d, 1, 2, 3, 4)},
	{"addr32 in 64-bit keeps sib", 64, 4, B(0x67, 0x8b, 0x04, 0x24)},
	{"group 1 imm8", 32, 3, B(0x83, 0xc0, 0x12)},
	{"group 1 imm32", 32, 6, B(0x81, 0xc0, 1, 2, 3, 4)},
	{"test imm8 via group 3", 32, 3, B(0xf6, 0xc0, 0x12)},
	{"neg via group 3: no imm", 32, 2, B(0xf6, 0xd8)},
	{"test imm32 via group 3", 32, 6, B(0xf7, 0xc0, 1, 2, 3, 4)},
	{"test imm16 via group 3", 32, 5, B(0x66, 0xf7, 0xc0, 1, 2)},
	{"test imm32 with REX.W", 64, 7, B(0x48, 0xf7, 0xc0, 1, 2, 3, 4)},
	{"call rel32", 64, 5, B(0xe8, 1, 2, 3, 4)},
	// Default-64 operands still take 16 bits from 0x66 unless REX.W is set;
	// near branches ignore the prefix.
	{"push imm16", 64, 4, B(0x66, 0x68, 0xe2, 0x90)},
	{"push imm32, REX.W beats 0x66", 64, 7, B(0x66, 0x48, 0x68, 1, 2, 3, 4)},
	{"push imm32", 64, 5, B(0x68, 1, 2, 3, 4)},
	{"call rel32 ignores 0x66", 64, 6, B(0x66, 0xe8, 1, 2, 3, 4)},
	{"call rel16", 32, 4, B(0x66, 0xe8, 1, 2)},
	{"jcc rel32", 64, 6, B(0x0f, 0x84, 1, 2, 3, 4)},
	{"jcc rel16", 16, 4, B(0x0f, 0x84, 1, 2)},
	{"enter", 32, 4, B(0xc8, 0x10, 0x00, 0x01)},
	{"far jmp ptr16:32", 32, 7, B(0xea, 1, 2, 3, 4, 0x10, 0x00)},
	{"far jmp ptr16:16", 16, 5, B(0xea, 1, 2, 0x00, 0xf0)},
	{"far jmp with 0x66", 32, 6, B(0x66, 0xea, 1, 2, 0x10, 0x00)},
	{"far pointer with 64-bit operands", 64, 0, B(0x48, 0xea, 1, 2, 3, 4, 5, 6)},
	{"moffs32 in 32-bit", 32, 5, B(0xa1, 1, 2, 3, 4)},
	{"moffs16 in 16-bit", 16, 3, B(0xa1, 1, 2)},
	{"moffs64", 64, 9, B(0xa1, 1, 2, 3, 4, 5, 6, 7, 8)},
	{"moffs32 in 64-bit with 0x67", 64, 6, B(0x67, 0xa1, 1, 2, 3, 4)},
	{"sse with mandatory prefix", 64, 4, B(0xf3, 0x0f, 0x10, 0xc1)},
	{"pshufd imm8", 64, 5, B(0x66, 0x0f, 0x70, 0xc1, 0x1b)},
	{"group 14 psrldq imm8", 64, 5, B(0x66, 0x0f, 0x73, 0xd8, 0x03)},
	{"0f38 three opcode bytes", 64, 5, B(0x66, 0x0f, 0x38, 0x00, 0xc1)},
	{"0f3a imm8", 64, 6, B(0x66, 0x0f, 0x3a, 0x0f, 0xc1, 0x03)},
	{"crc32 with 0xf2", 64, 5, B(0xf2, 0x0f, 0x38, 0xf1, 0xc1)},
	{"3DNow! suffix byte", 32, 4, B(0x0f, 0x0f, 0xc1, 0x9e)},
	{"3DNow! with disp8", 32, 5, B(0x0f, 0x0f, 0x40, 0x12, 0xb4)},
	{"xbegin rel32", 64, 6, B(0xc7, 0xf8, 1, 2, 3, 4)},
	{"xabort imm8", 64, 3, B(0xc6, 0xf8, 0x12)},
	{"bt imm8", 64, 4, B(0x0f, 0xba, 0x20, 0x07)},
	{"vex2 vzeroupper", 64, 3, B(0xc5, 0xf8, 0x77)},
	{"vex2 vaddps", 64, 4, B(0xc5, 0xec, 0x58, 0xd9)},
	{"vex3 map 3 imm8", 64, 6, B(0xc4, 0xe3, 0x7d, 0x39, 0xc8, 0x01)},
	{"vex3 with disp32", 64, 9, B(0xc4, 0xe2, 0x7d, 0x58, 0x80, 1, 2, 3, 4)},
	{"evex", 64, 6, B(0x62, 0xf1, 0x6d, 0x48, 0xfe, 0xd9)},
	{"evex disp8", 64, 7, B(0x62, 0xf1, 0xfe, 0x48, 0x6f, 0x40, 0x01)},
	{"vex in 32-bit code", 32, 4, B(0xc5, 0xec, 0x58, 0xd9)},
	{"les in 32-bit code", 32, 2, B(0xc4, 0x08)},
	{"lds disp8 in 32-bit code", 32, 3, B(0xc5, 0x50, 0x12)},
	{"bound in 32-bit code", 32, 2, B(0x62, 0x01)},
	{"evex in 32-bit code", 32, 6, B(0x62, 0xf1, 0x6d, 0x48, 0xfe, 0xd9)},
	{"les in 16-bit code", 16, 4, B(0xc4, 0x1e, 0x34, 0x12)},
	{"x87 with sib", 32, 3, B(0xd9, 0x3c, 0x24)},
	{"sgdt", 32, 3, B(0x0f, 0x01, 0x00)},
	{"xgetbv", 64, 3, B(0x0f, 0x01, 0xd0)},
	{"smsw reg", 32, 3, B(0x0f, 0x01, 0xe0)},
	{"endbr64", 64, 4, B(0xf3, 0x0f, 0x1e, 0xfa)},
	{"nopw with prefixes", 64, 11, B(0x66, 0x66, 0x2e, 0x0f, 0x1f, 0x84, 0, 0, 0, 0, 0)},
	{"fourteen prefixes and nop", 64, 15,
	 B(0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x90)},
	{"fifteen prefixes: no opcode within the limit", 64, 0,
	 B(0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66)},
	{"truncated displacement", 32, 0, B(0x8b, 0x80, 1, 2)},
	{"truncated sib", 32, 0, B(0x8b, 0x04)},
	{"truncated modrm", 32, 0, B(0x8b)},
	{"truncated imm64", 64, 0, B(0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7)},
	{"truncated second immediate", 32, 0, B(0xc8, 0x10, 0x00)},
	{"truncated escape", 64, 0, B(0x0f)},
	{"truncated after prefix", 64, 0, B(0x66)},
	{"truncated after rex", 64, 0, B(0x48)},
	{"truncated vex", 64, 0, B(0xc4, 0xe2)},
	{"truncated evex", 64, 0, B(0x62, 0xf1, 0x6d)},
	{"c4 alone in 32-bit code", 32, 0, B(0xc4)},
	{"empty", 64, 0, 0, {}},
};

void init_mode(insn *insn, const void *buf, int len, int mode)
{
	insn_init(insn, buf, len, mode == 64);
	if (mode == 16) {
		insn->opnd_bytes = 2;
		insn->addr_bytes = 2;
	}
}

} // namespace

KTEST(insn, lengths)
{
	for (const len_case &c : len_cases) {
		insn insn;
		init_mode(&insn, c.bytes, c.n, c.mode);
		insn_get_length(&insn);
		if (insn.length != c.len)
			KTEST_INFO("case \"%s\"\n", c.name);
		KEXPECT_EQ(insn.length, c.len);
		KEXPECT_LE(insn.next_byte, insn.end_kaddr);
	}
}

KTEST(insn, init_clamps_to_fifteen_bytes)
{
	u8 buf[20] = {};
	insn insn;
	insn_init(&insn, buf, 20, 1);
	KEXPECT_EQ(insn.end_kaddr - insn.kaddr, 15);
	KEXPECT_EQ(insn.opnd_bytes, 4);
	KEXPECT_EQ(insn.addr_bytes, 8);
	insn_init(&insn, buf, -3, 0);
	KEXPECT_EQ(insn.end_kaddr, insn.kaddr);
	KEXPECT_EQ(insn.addr_bytes, 4);
	insn_get_length(&insn);
	KEXPECT_FALSE(insn.prefixes.got);
	KEXPECT_EQ(insn.length, 0);
}

KTEST(insn, repeated_prefix_counted_once_stored_once)
{
	const u8 buf[] = {0x66, 0x66, 0x90};
	insn insn;
	insn_init(&insn, buf, sizeof(buf), 1);
	insn_get_length(&insn);
	KEXPECT_EQ(insn.prefixes.nbytes, 2);
	KEXPECT_EQ(insn.prefixes.bytes[0], 0x66);
	KEXPECT_EQ(insn.prefixes.bytes[1], 0);
	KEXPECT_EQ(insn.prefixes.bytes[3], 0x66);
	KEXPECT_EQ(insn.opnd_bytes, 2); // toggled once, not back
	KEXPECT_EQ(insn.opcode.bytes[0], 0x90);
	KEXPECT_EQ(insn.length, 3);
}

KTEST(insn, fifth_distinct_prefix_is_the_opcode)
{
	const u8 buf[] = {0x26, 0x2e, 0x36, 0x3e, 0x64, 0x90};
	insn insn;
	insn_init(&insn, buf, sizeof(buf), 0);
	insn_get_length(&insn);
	KEXPECT_EQ(insn.prefixes.nbytes, 4);
	KEXPECT_EQ(insn.prefixes.bytes[3], 0x3e);
	KEXPECT_EQ(insn.opcode.nbytes, 1);
	KEXPECT_EQ(insn.opcode.bytes[0], 0x64);
	KEXPECT_EQ(insn.length, 5);
}

KTEST(insn, last_prefix_moves_to_slot_three)
{
	// Four distinct prefixes, then 0xF3 again: it becomes the last prefix
	// and the byte it displaces from slot 3 takes its old slot.
	const u8 buf[] = {0x66, 0xf3, 0x2e, 0x3e, 0xf3, 0x0f, 0x10, 0xc1};
	insn insn;
	insn_init(&insn, buf, sizeof(buf), 1);
	insn_get_length(&insn);
	KEXPECT_EQ(insn.prefixes.nbytes, 5);
	KEXPECT_EQ(insn.prefixes.bytes[0], 0x66);
	KEXPECT_EQ(insn.prefixes.bytes[1], 0x3e);
	KEXPECT_EQ(insn.prefixes.bytes[2], 0x2e);
	KEXPECT_EQ(insn.prefixes.bytes[3], 0xf3);
	KEXPECT_EQ(insn_last_prefix_id(&insn), 2);
	KEXPECT_EQ(insn.length, 8);

	const u8 two[] = {0xf3, 0x66, 0x0f, 0x10, 0xc1};
	insn_init(&insn, two, sizeof(two), 1);
	insn_get_length(&insn);
	KEXPECT_EQ(insn.prefixes.bytes[0], 0xf3);
	KEXPECT_EQ(insn.prefixes.bytes[1], 0x66);
	KEXPECT_EQ(insn.prefixes.bytes[2], 0);
	KEXPECT_EQ(insn.prefixes.bytes[3], 0x66);
	KEXPECT_EQ(insn_last_prefix_id(&insn), 1);
}

KTEST(insn, fields_of_a_full_encoding)
{
	// lock add dword [fs:rax+r9*4+0x12345678], 0x11223344 with REX.B/X
	const u8 buf[] = {0xf0, 0x64, 0x43, 0x81, 0x84, 0x88, 0x78, 0x56, 0x34, 0x12,
			  0x44, 0x33, 0x22, 0x11};
	insn insn;
	insn_init(&insn, buf, sizeof(buf), 1);
	insn_get_length(&insn);
	KEXPECT_EQ(insn.length, 14);
	KEXPECT_EQ(insn.prefixes.nbytes, 2);
	KEXPECT_EQ(insn.rex_prefix.nbytes, 1);
	KEXPECT_EQ(insn.rex_prefix.value, 0x43);
	KEXPECT_EQ(insn.opcode.bytes[0], 0x81);
	KEXPECT_EQ(insn.modrm.value, 0x84);
	KEXPECT_EQ(insn.sib.value, 0x88);
	KEXPECT_EQ(insn.displacement.nbytes, 4);
	KEXPECT_EQ(insn.displacement.value, 0x12345678);
	KEXPECT_EQ(insn.immediate.nbytes, 4);
	KEXPECT_EQ(insn.immediate.value, 0x11223344);
	KEXPECT_EQ(insn.opnd_bytes, 4);
	KEXPECT_EQ(insn.addr_bytes, 8);
	KEXPECT_TRUE(insn_complete(&insn));
	KEXPECT_FALSE(insn_rip_relative(&insn));
}

KTEST(insn, displacements_and_immediates_are_sign_extended)
{
	const u8 disp8[] = {0x8b, 0x40, 0xf0};
	insn insn;
	insn_init(&insn, disp8, sizeof(disp8), 0);
	insn_get_length(&insn);
	KEXPECT_EQ(insn.displacement.value, -16);

	const u8 disp16[] = {0x8b, 0x87, 0xfe, 0xff};
	insn_init(&insn, disp16, sizeof(disp16), 0);
	insn.addr_bytes = 2;
	insn_get_length(&insn);
	KEXPECT_EQ(insn.displacement.nbytes, 2);
	KEXPECT_EQ(insn.displacement.value, -2);

	const u8 imm8[] = {0x6a, 0x80};
	insn_init(&insn, imm8, sizeof(imm8), 1);
	insn_get_length(&insn);
	KEXPECT_EQ(insn.immediate.value, -128);
}

KTEST(insn, quad_immediate_and_moffset_halves)
{
	const u8 movabs[] = {0x48, 0xb8, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
	insn insn;
	insn_init(&insn, movabs, sizeof(movabs), 1);
	insn_get_length(&insn);
	KEXPECT_EQ(insn.opnd_bytes, 8);
	KEXPECT_EQ(insn.immediate1.nbytes, 4);
	KEXPECT_EQ(insn.immediate1.value, 0x55667788);
	KEXPECT_EQ(insn.immediate2.nbytes, 4);
	KEXPECT_EQ(insn.immediate2.value, 0x11223344);

	const u8 moffs[] = {0xa1, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
	insn_init(&insn, moffs, sizeof(moffs), 1);
	insn_get_length(&insn);
	KEXPECT_EQ(insn.length, 9);
	KEXPECT_EQ(insn.moffset1.value, 0x55667788);
	KEXPECT_EQ(insn.moffset2.value, 0x11223344);

	const u8 far[] = {0x9a, 0x78, 0x56, 0x34, 0x12, 0x23, 0x00};
	insn_init(&insn, far, sizeof(far), 0);
	insn_get_length(&insn);
	KEXPECT_EQ(insn.immediate1.value, 0x12345678);
	KEXPECT_EQ(insn.immediate2.nbytes, 2);
	KEXPECT_EQ(insn.immediate2.value, 0x23);

	const u8 enter[] = {0xc8, 0x34, 0x12, 0x03};
	insn_init(&insn, enter, sizeof(enter), 1);
	insn_get_length(&insn);
	KEXPECT_EQ(insn.immediate.value, 0x1234);
	KEXPECT_EQ(insn.immediate2.nbytes, 1);
	KEXPECT_EQ(insn.immediate2.value, 3);
}

KTEST(insn, truncation_leaves_later_stages_incomplete)
{
	const u8 buf[] = {0x8b, 0x80, 0x12, 0x34};
	insn insn;
	insn_init(&insn, buf, sizeof(buf), 0);
	insn_get_length(&insn);
	KEXPECT_TRUE(insn.modrm.got);
	KEXPECT_TRUE(insn.sib.got);
	KEXPECT_FALSE(insn.displacement.got);
	KEXPECT_FALSE(insn.immediate.got);
	KEXPECT_EQ(insn.length, 0);
	KEXPECT_EQ(insn.next_byte, buf + 2);
	KEXPECT_FALSE(insn_complete(&insn));
}

KTEST(insn, rip_relative_only_in_64_bit_code)
{
	const u8 buf[] = {0x48, 0x8b, 0x05, 0x10, 0x00, 0x00, 0x00};
	insn insn;
	insn_init(&insn, buf, sizeof(buf), 1);
	KEXPECT_TRUE(insn_rip_relative(&insn));
	insn_get_length(&insn);
	KEXPECT_EQ(insn.displacement.value, 0x10);
	KEXPECT_EQ(insn.sib.nbytes, 0);

	insn_init(&insn, buf + 1, sizeof(buf) - 1, 0);
	KEXPECT_FALSE(insn_rip_relative(&insn));

	// mod 0 with a SIB base of 5: absolute disp32, no base, not RIP-relative.
	const u8 sib[] = {0x8b, 0x04, 0x25, 0x28, 0x00, 0x00, 0x00};
	insn_init(&insn, sib, sizeof(sib), 1);
	insn_get_length(&insn);
	KEXPECT_FALSE(insn_rip_relative(&insn));
	KEXPECT_EQ(insn.sib.nbytes, 1);
	KEXPECT_EQ(insn.displacement.nbytes, 4);
	KEXPECT_EQ(insn.length, 7);
}

KTEST(insn, vex_and_evex_prefixes)
{
	insn insn;
	// Two-byte VEX: a made-up third byte with W clear.
	const u8 vex2[] = {0xc5, 0xfc, 0x77};
	insn_init(&insn, vex2, sizeof(vex2), 1);
	insn_get_length(&insn);
	KEXPECT_EQ(insn.vex_prefix.nbytes, 2);
	KEXPECT_EQ(insn.vex_prefix.bytes[2], 0x7c);
	KEXPECT_EQ(insn_vex_m_bits(&insn), 1);
	KEXPECT_EQ(insn.modrm.nbytes, 0);
	KEXPECT_NE(insn.attr, 0u);

	// VEX.W1 (andn rax) and EVEX.W1 (vmovdqu64) give 64-bit operands.
	const u8 vex3[] = {0xc4, 0xe2, 0xe0, 0xf2, 0xc8};
	insn_init(&insn, vex3, sizeof(vex3), 1);
	insn_get_length(&insn);
	KEXPECT_EQ(insn.vex_prefix.nbytes, 3);
	KEXPECT_EQ(insn_vex_m_bits(&insn), 2);
	KEXPECT_EQ(insn.opnd_bytes, 8);
	KEXPECT_NE(insn.attr, 0u);

	const u8 evex[] = {0x62, 0xf1, 0xfe, 0x48, 0x6f, 0x00};
	insn_init(&insn, evex, sizeof(evex), 1);
	insn_get_length(&insn);
	KEXPECT_EQ(insn.vex_prefix.nbytes, 4);
	KEXPECT_TRUE(insn_is_evex(&insn));
	KEXPECT_EQ(insn.opnd_bytes, 8);
	KEXPECT_EQ(insn_vex_p_bits(&insn), 2);
	KEXPECT_EQ(insn.length, 6);

	// Only the third EVEX byte carries W; the fourth byte's top bit is z.
	const u8 evex_z[] = {0x62, 0xf1, 0x7e, 0xc9, 0x6f, 0xc1};
	insn_init(&insn, evex_z, sizeof(evex_z), 1);
	insn_get_length(&insn);
	KEXPECT_EQ(insn.opnd_bytes, 4);

	// In 32-bit code a memory-form ModRM after 0xC4 means LES.
	const u8 les[] = {0xc4, 0x08};
	insn_init(&insn, les, sizeof(les), 0);
	insn_get_length(&insn);
	KEXPECT_EQ(insn.vex_prefix.nbytes, 0);
	KEXPECT_EQ(insn.opcode.bytes[0], 0xc4);
	KEXPECT_EQ(insn.modrm.value, 0x08);
	KEXPECT_FALSE(insn_is_avx(&insn));
}

KTEST(insn, invalid_encodings_have_attribute_zero)
{
	struct {
		const char *name;
		int x86_64;
		u8 n;
		u8 bytes[8];
	} cases[] = {
		{"EVEX-only opcode with VEX", 1, B(0xc4, 0xe2, 0x7d, 0x64, 0xc1)},
		{"VEX-only opcode without VEX", 1, B(0x0f, 0x38, 0xf2, 0xc1)},
		{"group member not valid with VEX", 1, B(0xc5, 0xf9, 0x71, 0xc1, 0x01)},
		{"VEX map 0", 1, B(0xc4, 0xe0, 0x7d, 0x10, 0xc1)},
		{"VEX map 4", 1, B(0xc4, 0xe4, 0x7d, 0x10, 0xc1)},
		{"legacy opcode with VEX", 1, B(0xc5, 0xf8, 0x00, 0xc1)},
	};
	for (const auto &c : cases) {
		insn insn;
		insn_init(&insn, c.bytes, c.n, c.x86_64);
		insn_get_length(&insn);
		if (insn.attr)
			KTEST_INFO("case \"%s\"\n", c.name);
		KEXPECT_EQ(insn.attr, 0u);
		KEXPECT_TRUE(insn.opcode.got);
	}
	// A valid group member with VEX keeps its attribute.
	const u8 ok[] = {0xc5, 0xf9, 0x71, 0xd1, 0x01};
	insn insn;
	insn_init(&insn, ok, sizeof(ok), 1);
	insn_get_length(&insn);
	KEXPECT_NE(insn.attr, 0u);
	KEXPECT_EQ(insn.length, 5);
}

KTEST(insn, force64_operands)
{
	const struct {
		u8 n;
		u8 bytes[4];
		u8 opnd;
	} cases[] = {
		// push %ax: the operand-size prefix still selects 16 bits.
		{B(0x50), 8},       {B(0x66, 0x50), 2}, {B(0xff, 0xd0), 8},
		{B(0xff, 0xc0), 4}, {B(0xe8, 0, 0), 8}, {B(0x9c), 8},
		{B(0x66, 0x48, 0x50), 8},
	};
	for (const auto &c : cases) {
		insn insn;
		insn_init(&insn, c.bytes, c.n, 1);
		insn_get_modrm(&insn);
		KEXPECT_EQ(insn.opnd_bytes, c.opnd);
	}
	const u8 push[] = {0x50};
	insn insn;
	insn_init(&insn, push, 1, 0);
	insn_get_modrm(&insn);
	KEXPECT_EQ(insn.opnd_bytes, 4);
}

KTEST(insn, attribute_lookups)
{
	// Group 1 has no table: members share the opcode's attributes.
	insn_attr_t a80 = inat_get_opcode_attribute(0x80);
	KEXPECT_EQ(inat_group_id(a80), 1);
	KEXPECT_EQ(inat_group_tables[1][0], nullptr);
	insn_attr_t m = inat_get_group_attribute(0x38, 0, a80);
	KEXPECT_EQ(inat_group_id(m), 0);
	KEXPECT_TRUE(inat_has_modrm(m));
	KEXPECT_EQ(inat_immediate_size(m), static_cast<int>(INAT_IMM_BYTE));

	// Group 3: TEST carries an immediate, NOT does not.
	insn_attr_t af6 = inat_get_opcode_attribute(0xf6);
	KEXPECT_TRUE(inat_has_immediate(inat_get_group_attribute(0xc0, 0, af6)));
	KEXPECT_FALSE(inat_has_immediate(inat_get_group_attribute(0xd0, 0, af6)));

	KEXPECT_EQ(inat_get_last_prefix_id(0x66), 1);
	KEXPECT_EQ(inat_get_last_prefix_id(0xf3), 2);
	KEXPECT_EQ(inat_get_last_prefix_id(0xf2), 3);
	KEXPECT_EQ(inat_get_last_prefix_id(0xf0), 0);
	KEXPECT_EQ(inat_get_last_prefix_id(0x90), 0);

	insn_attr_t esc = inat_get_opcode_attribute(0x0f);
	KEXPECT_EQ(inat_escape_id(esc), 1);
	KEXPECT_TRUE(inat_has_variant(inat_get_escape_attribute(0x10, 0, esc)));
	// 0x0F 0x38 0x0C exists only with 0x66.
	insn_attr_t esc38 = inat_get_escape_attribute(0x38, 0, esc);
	KEXPECT_EQ(inat_escape_id(esc38), 2);
	KEXPECT_TRUE(inat_accept_vex(inat_get_escape_attribute(0x0c, 1, esc38)));
	KEXPECT_EQ(inat_get_escape_attribute(0x0c, 2, esc38), 0u);
	// 0x0F 0x3A has no 0xF3 variants.
	insn_attr_t esc3a = inat_get_escape_attribute(0x3a, 0, esc);
	KEXPECT_EQ(inat_escape_tables[3][2], nullptr);
	KEXPECT_EQ(inat_get_escape_attribute(0x0f, 2, esc3a), 0u);
	KEXPECT_EQ(inat_get_escape_attribute(0x0f, 5, esc3a), 0u);

	KEXPECT_EQ(inat_avx_tables[1][0], inat_escape_tables[1][0]);
	KEXPECT_EQ(inat_get_avx_attribute(0x58, 0, 0), 0u);
	KEXPECT_EQ(inat_get_avx_attribute(0x58, 32, 0), 0u);
	KEXPECT_EQ(inat_get_avx_attribute(0x58, 1, 4), 0u);
	KEXPECT_TRUE(inat_accept_vex(inat_get_avx_attribute(0x58, 1, 1)));
	KEXPECT_TRUE(inat_is_group(inat_get_avx_attribute(0x73, 1, 1)));

	// The rows that fix the encoding.
	KEXPECT_TRUE(inat_is_force64(inat_get_opcode_attribute(0xeb)));
	KEXPECT_EQ(inat_immediate_size(inat_get_opcode_attribute(0x9a)), static_cast<int>(INAT_IMM_PTR));
	KEXPECT_TRUE(inat_has_moffset(inat_get_opcode_attribute(0xa3)));
	KEXPECT_TRUE(inat_has_second_immediate(inat_get_opcode_attribute(0xc8)));
	KEXPECT_EQ(inat_immediate_size(inat_get_opcode_attribute(0xe8)), static_cast<int>(INAT_IMM_VWORD32));
	KEXPECT_EQ(inat_immediate_size(inat_get_opcode_attribute(0xbf)), static_cast<int>(INAT_IMM_VWORD));
	KEXPECT_TRUE(inat_is_evex_prefix(inat_get_opcode_attribute(0x62)));
	KEXPECT_TRUE(inat_has_modrm(inat_get_opcode_attribute(0xc4)));
}

namespace {

// A small deterministic generator, so that a failure can be replayed.
u64 fuzz_state;
u32 fuzz_next()
{
	fuzz_state ^= fuzz_state << 13;
	fuzz_state ^= fuzz_state >> 7;
	fuzz_state ^= fuzz_state << 17;
	return static_cast<u32>(fuzz_state);
}

// Prefixes, escapes and VEX/EVEX bytes are drawn often so that the long
// and unusual paths run, not only one-byte opcodes.
u8 fuzz_byte()
{
	static const u8 interesting[] = {0x66, 0x67, 0xf2, 0xf3, 0xf0, 0x2e, 0x64, 0x48, 0x41,
					 0x0f, 0x38, 0x3a, 0xc4, 0xc5, 0x62, 0x8f, 0xff, 0x04};
	u32 r = fuzz_next();
	if ((r & 3) == 0)
		return interesting[(r >> 8) % sizeof(interesting)];
	return static_cast<u8>(r >> 16);
}

} // namespace

KTEST(insn, fuzz_never_reads_past_the_buffer)
{
	fuzz_state = 0x9e3779b97f4a7c15ull;
	u8 bytes[15];
	for (int iter = 0; iter < 20000; iter++) {
		int n = static_cast<int>(fuzz_next() % 16);
		for (int i = 0; i < n; i++)
			bytes[i] = fuzz_byte();
		// Exactly n bytes, at the very end of an allocation, so that a
		// read past them is caught under AddressSanitizer.
		u8 *buf = static_cast<u8 *>(kmalloc(n ? n : 1, GFP_KERNEL));
		KASSERT_TRUE(buf != nullptr);
		u8 *start = buf + (n ? 0 : 1);
		memcpy(start, bytes, n);
		static const int modes[] = {64, 32, 16};
		for (int mode : modes) {
			insn insn;
			init_mode(&insn, start, n, mode);
			insn_get_length(&insn);
			KEXPECT_LE(insn.next_byte, insn.end_kaddr);
			KEXPECT_LE(insn.length, n);
			if (!insn.length)
				continue;
			KEXPECT_EQ(insn.length, insn.prefixes.nbytes + insn.rex_prefix.nbytes +
							insn.vex_prefix.nbytes + insn.opcode.nbytes +
							insn.modrm.nbytes + insn.sib.nbytes +
							insn.displacement.nbytes + insn.immediate1.nbytes +
							insn.immediate2.nbytes);
			// The length does not depend on bytes past the instruction,
			// and one byte fewer is never enough.
			u8 len = insn.length;
			{
				struct insn again;
				init_mode(&again, start, len, mode);
				insn_get_length(&again);
				KEXPECT_EQ(again.length, len);
				init_mode(&again, start, len - 1, mode);
				insn_get_length(&again);
				KEXPECT_EQ(again.length, 0);
			}
		}
		kfree(buf);
		if (ktest_current.failed) {
			KTEST_INFO("fuzz iteration %d, %d bytes\n", iter, n);
			return;
		}
	}
}
