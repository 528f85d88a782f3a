#pragma once
// The "fsm" text-search algorithm: the pattern is an array of tokens, each a
// character class with a repetition count, matched left to right.
#include <korva/types.h>

// Token types: one specific byte (value), any byte, or a character class.
constexpr u16 TS_FSM_SPECIFIC = 0;
constexpr u16 TS_FSM_WILDCARD = 1;
constexpr u16 TS_FSM_DIGIT = 2;
constexpr u16 TS_FSM_XDIGIT = 3;
constexpr u16 TS_FSM_PRINT = 4;
constexpr u16 TS_FSM_ALPHA = 5;
constexpr u16 TS_FSM_ALNUM = 6;
constexpr u16 TS_FSM_ASCII = 7;
constexpr u16 TS_FSM_CNTRL = 8;
constexpr u16 TS_FSM_GRAPH = 9;
constexpr u16 TS_FSM_LOWER = 10;
constexpr u16 TS_FSM_UPPER = 11;
constexpr u16 TS_FSM_PUNCT = 12;
constexpr u16 TS_FSM_SPACE = 13;
constexpr u16 __TS_FSM_TYPE_MAX = 14;

// Repetitions. A repeated token (any, multi) stops at the first byte that
// the following token accepts; as the last token, at the first byte outside
// its class. head-ignore is allowed on the first token
// only: bytes of its class before the match are skipped and not part of it,
// so the match may start anywhere after them; without it, a match must start
// where the search starts.
constexpr u8 TS_FSM_SINGLE = 1;      // exactly once
constexpr u8 TS_FSM_PERHAPS = 2;     // zero or one time
constexpr u8 TS_FSM_ANY = 3;         // zero or more times
constexpr u8 TS_FSM_MULTI = 4;       // one or more times
constexpr u8 TS_FSM_HEAD_IGNORE = 5; // leading bytes to skip
constexpr u8 __TS_FSM_RECUR_MAX = 6;

struct ts_fsm_token {
	u16 type;
	u8 recur;
	u8 value;
};
static_assert(sizeof(ts_fsm_token) == 4);
static_assert(__builtin_offsetof(ts_fsm_token, recur) == 2);
static_assert(__builtin_offsetof(ts_fsm_token, value) == 3);
