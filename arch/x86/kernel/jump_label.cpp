// Encoding jump-label sites: the 5-byte jump or the atomic NOP, and the
// check that a site holds what its key's state says it must hold.
#include <asm/alternative.h>
#include <asm/jump_label.h>
#include <korva/string.h>
#include <korva/unaligned.h>

const u8 default_nop[JUMP_LABEL_NOP_SIZE] = {0x0f, 0x1f, 0x44, 0x00, 0x00};

void jump_label_encode_jmp(u8 *out, unsigned long code, unsigned long target)
{
	out[0] = 0xe9;
	put_unaligned_le32(static_cast<u32>(target - (code + JUMP_LABEL_NOP_SIZE)), out + 1);
}

int jump_label_compose(u8 *code_out, const u8 *current, const jump_entry *entry,
		       jump_label_type type, bool init)
{
	const u8 *ideal_nop = ideal_nops[NOP_ATOMIC5];
	u8 jmp[JUMP_LABEL_NOP_SIZE];
	jump_label_encode_jmp(jmp, entry->code, entry->target);
	const u8 *expect;
	int line;
	if (type == JUMP_LABEL_JMP) {
		expect = init ? default_nop : ideal_nop;
		line = init ? JL_BUG_JMP_INIT : JL_BUG_JMP;
		memcpy(code_out, jmp, JUMP_LABEL_NOP_SIZE);
	} else {
		expect = init ? default_nop : jmp;
		line = init ? JL_BUG_NOP_INIT : JL_BUG_NOP;
		memcpy(code_out, ideal_nop, JUMP_LABEL_NOP_SIZE);
	}
	if (memcmp(current, expect, JUMP_LABEL_NOP_SIZE))
		return line;
	return 0;
}

bool jump_label_init_writes_nothing(void)
{
	return !memcmp(ideal_nops[NOP_ATOMIC5], default_nop, JUMP_LABEL_NOP_SIZE);
}
