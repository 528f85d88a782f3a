#pragma once
// Alternative instructions: sites in kernel text built with a generic
// sequence, with records describing better sequences for processors that
// have a feature, rewritten once at start-up.
#include <korva/compiler.h>
#include <korva/types.h>

struct alt_instr {
	s32 instr_offset; // site = &instr_offset + value
	s32 repl_offset;  // replacement = &repl_offset + value
	u16 cpuid;	  // feature bit, word * 32 + bit
	u8 instrlen;	  // site length, padding included
	u8 replacementlen;
	u8 padlen; // single-byte NOPs at the end of the site
} __packed;
static_assert(sizeof(alt_instr) == 13);
static_assert(__builtin_offsetof(alt_instr, cpuid) == 8);
static_assert(__builtin_offsetof(alt_instr, padlen) == 12);

struct pt_regs;

constexpr unsigned ASM_NOP_MAX = 8;
constexpr unsigned NOP_ATOMIC5 = ASM_NOP_MAX + 1;
constexpr unsigned ALT_MAX_FEATURE = 640; // 19 capability words and 1 bug word
constexpr unsigned ALT_PATCH_BUF = 254;

extern const unsigned char *const k8_nops[ASM_NOP_MAX + 2];
extern const unsigned char *const p6_nops[ASM_NOP_MAX + 2];
extern const unsigned char *const *ideal_nops;

extern int debug_alternative;
extern int noreplace_smp;
extern bool uniproc_patched;
extern int alternatives_patched;

// The NOP table for a processor: vendor 0 Vazar, 2 AMD.
const unsigned char *const *ideal_nops_for(int vendor, int family, int model);
void arch_init_ideal_nops(void);
void add_nops(void *insns, unsigned int len);

// Composes the bytes that replace one site into buf (at least
// ALT_PATCH_BUF bytes): the replacement with its relative CALL or JMP
// re-aimed from site_addr, padded to the site's length. Returns the number
// of bytes to write.
unsigned int alt_compose(u8 *buf, const alt_instr *a, unsigned long site_addr, const u8 *repl,
			 unsigned long repl_addr);
// Rewrites a padding-only site's trailing padding with the ideal NOPs;
// returns whether anything changed. site points at writable bytes.
bool alt_optimize_nops(const alt_instr *a, u8 *site);

void apply_alternatives(alt_instr *start, alt_instr *end);
void alternative_instructions(void);
void alternatives_smp_module_add(struct module *mod, const char *name, void *locks,
				 void *locks_end, void *text, void *text_end);
void alternatives_smp_module_del(struct module *mod);
void alternatives_enable_smp(void);
int alternatives_text_reserved(void *start, void *end);

// Walks a lock-prefix table (self-relative offsets, zero entries skipped)
// and rewrites each recorded byte inside [text, text_end) that holds
// `from` into `to` through poke; returns how many it rewrote.
unsigned int alt_smp_switch(const s32 *start, const s32 *end, u8 *text, u8 *text_end, u8 from,
			    u8 to, void (*poke)(u8 *addr, u8 val));
constexpr u8 LOCK_PREFIX_BYTE = 0xf0;
constexpr u8 DS_PREFIX_BYTE = 0x3e;

void *text_poke_early(void *addr, const void *opcode, size_t len);
void *text_poke(void *addr, const void *opcode, size_t len);
void *text_poke_bp(void *addr, const void *opcode, size_t len, void *handler);
int poke_int3_handler(pt_regs *regs);

// An atomic instruction whose LOCK prefix is recorded, so that it can be
// dropped while only one processor runs.
#define LOCK_PREFIX                                                                              \
	".pushsection .smp_locks,\"a\"\n"                                                        \
	".balign 4\n"                                                                            \
	".long 671f - .\n"                                                                       \
	".popsection\n"                                                                          \
	"671:\n\tlock; "

// One alternative: the generic instruction, padded to the replacement's
// length, and a record that swaps in the replacement on processors with
// the feature.
#define ALTERNATIVE(oldinstr, newinstr, feature)                                                 \
	"661:\n\t" oldinstr "\n662:\n"                                                           \
	".skip -(((6651f-6641f)-(662b-661b)) > 0) * ((6651f-6641f)-(662b-661b)),0x90\n"          \
	"663:\n"                                                                                 \
	".pushsection .altinstructions,\"a\"\n"                                                  \
	" .long 661b - .\n"                                                                      \
	" .long 6641f - .\n"                                                                     \
	" .word " __stringify(feature) "\n"                                                      \
	" .byte 663b-661b\n"                                                                     \
	" .byte 6651f-6641f\n"                                                                   \
	" .byte 663b-662b\n"                                                                     \
	".popsection\n"                                                                          \
	".pushsection .altinstr_replacement, \"ax\"\n"                                           \
	"6641:\n\t" newinstr "\n6651:\n"                                                         \
	".popsection\n"

// Two alternatives for one site, padded to the longer replacement; where
// the processor has both features the second wins (its record comes later).
#define __ALT_MAX(a, b) "((" a ")^(((" a ")^(" b "))&-(-((" a ")<(" b ")))))"
#define ALTERNATIVE_2(oldinstr, newinstr1, feature1, newinstr2, feature2)                        \
	"661:\n\t" oldinstr "\n662:\n"                                                           \
	".skip -((" __ALT_MAX("6651f-6641f", "6652f-6642f") "-(662b-661b)) > 0) * "             \
	"(" __ALT_MAX("6651f-6641f", "6652f-6642f") "-(662b-661b)),0x90\n"                     \
	"663:\n"                                                                                 \
	".pushsection .altinstructions,\"a\"\n"                                                  \
	" .long 661b - .\n"                                                                      \
	" .long 6641f - .\n"                                                                     \
	" .word " __stringify(feature1) "\n"                                                     \
	" .byte 663b-661b\n"                                                                     \
	" .byte 6651f-6641f\n"                                                                   \
	" .byte 663b-662b\n"                                                                     \
	" .long 661b - .\n"                                                                      \
	" .long 6642f - .\n"                                                                     \
	" .word " __stringify(feature2) "\n"                                                     \
	" .byte 663b-661b\n"                                                                     \
	" .byte 6652f-6642f\n"                                                                   \
	" .byte 663b-662b\n"                                                                     \
	".popsection\n"                                                                          \
	".pushsection .altinstr_replacement, \"ax\"\n"                                           \
	"6641:\n\t" newinstr1 "\n6651:\n"                                                        \
	"6642:\n\t" newinstr2 "\n6652:\n"                                                        \
	".popsection\n"

#define alternative(oldinstr, newinstr, feature)                                                 \
	asm volatile(ALTERNATIVE(oldinstr, newinstr, feature) : : : "memory")
