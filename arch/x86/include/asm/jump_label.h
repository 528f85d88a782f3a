#pragma once
// The x86 side of jump labels: composing the bytes of one site.
#include <korva/jump_label.h>

#ifdef KORVA_HOST
constexpr unsigned JUMP_LABEL_NOP_SIZE = 5;
#endif

// What the build puts at every site.
extern const u8 default_nop[5];

// Which expectation failed, as the fatal report numbers it.
constexpr int JL_BUG_JMP_INIT = 58;
constexpr int JL_BUG_JMP = 66;
constexpr int JL_BUG_NOP_INIT = 81;
constexpr int JL_BUG_NOP = 87;

void jump_label_encode_jmp(u8 *out, unsigned long code, unsigned long target);
// Puts the new 5 bytes of a site into code_out. Returns 0 when `current`
// holds what the site must hold before the change (the default NOP at
// initialisation, else the ideal NOP or the jump to the entry's target),
// else the number identifying the failed expectation.
int jump_label_compose(u8 *code_out, const u8 *current, const jump_entry *entry,
		       jump_label_type type, bool init);
// The ideal atomic NOP is the default one: initialisation has nothing to do.
bool jump_label_init_writes_nothing(void);
