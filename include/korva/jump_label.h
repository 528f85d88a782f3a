#pragma once
// Static keys: booleans tested on hot paths by a 5-byte instruction that is
// either a NOP (fall through) or a jump, rewritten when the key flips.
#include <korva/atomic.h>
#include <korva/compiler.h>
#include <korva/types.h>

struct jump_entry {
	u64 code;   // the 5-byte site; 0 once its start-up text is gone
	u64 target; // where the jump goes
	u64 key;    // the static_key, bit 0 = the site is compiled for a likely-true key
};
static_assert(sizeof(jump_entry) == 24);

enum jump_label_type {
	JUMP_LABEL_NOP = 0,
	JUMP_LABEL_JMP = 1,
};

struct static_key_mod;

struct static_key {
	atomic_t enabled;
	union {
		unsigned long type; // bit 0: initially true; bit 1: entries is a module list
		jump_entry *entries;
		static_key_mod *next;
	};
};

constexpr unsigned long JUMP_TYPE_FALSE = 0;
constexpr unsigned long JUMP_TYPE_TRUE = 1;
constexpr unsigned long JUMP_TYPE_LINKED = 2;
constexpr unsigned long JUMP_TYPE_MASK = 3;

struct static_key_true {
	static_key key;
};
struct static_key_false {
	static_key key;
};

#define STATIC_KEY_INIT_TRUE {{1}, {JUMP_TYPE_TRUE}}
#define STATIC_KEY_INIT_FALSE {{0}, {JUMP_TYPE_FALSE}}
#define DEFINE_STATIC_KEY_TRUE(name) static_key_true name = {STATIC_KEY_INIT_TRUE}
#define DEFINE_STATIC_KEY_FALSE(name) static_key_false name = {STATIC_KEY_INIT_FALSE}
#define DECLARE_STATIC_KEY_TRUE(name) extern static_key_true name
#define DECLARE_STATIC_KEY_FALSE(name) extern static_key_false name

extern bool static_key_initialized;

int static_key_count(static_key *key);
void static_key_slow_inc(static_key *key);
void static_key_slow_dec(static_key *key);
void static_key_slow_inc_cpuslocked(static_key *key);
void static_key_slow_dec_cpuslocked(static_key *key);
void static_key_enable(static_key *key);
void static_key_disable(static_key *key);
void static_key_enable_cpuslocked(static_key *key);
void static_key_disable_cpuslocked(static_key *key);
void jump_label_init(void);
void jump_label_invalidate_initmem(void);
int jump_label_text_reserved(void *start, void *end);
void jump_label_lock(void);
void jump_label_unlock(void);

// Architecture side.
void arch_jump_label_transform(jump_entry *entry, jump_label_type type);
void arch_jump_label_transform_static(jump_entry *entry, jump_label_type type);

inline bool static_key_enabled_raw(static_key *key) { return atomic_read(&key->enabled) > 0; }
#define static_key_enabled(x) static_key_enabled_raw(&(x)->key)
#define static_branch_inc(x) static_key_slow_inc(&(x)->key)
#define static_branch_dec(x) static_key_slow_dec(&(x)->key)
#define static_branch_enable(x) static_key_enable(&(x)->key)
#define static_branch_disable(x) static_key_disable(&(x)->key)

#ifdef KORVA_HOST
// The host has no text patching: a key is an ordinary flag there.
#define static_branch_likely(x) __builtin_expect(static_key_enabled(x), 1)
#define static_branch_unlikely(x) __builtin_expect(static_key_enabled(x), 0)
#else
constexpr unsigned JUMP_LABEL_NOP_SIZE = 5;

// The default NOP, jumping when the key says so.
__always_inline bool arch_static_branch(static_key *key, bool branch)
{
	asm goto("1:\n\t.byte 0x0f,0x1f,0x44,0x00,0x00\n\t"
		 ".pushsection __jump_table, \"aw\"\n\t"
		 ".balign 8\n\t"
		 ".quad 1b, %l[l_yes], %c0 + %c1\n\t"
		 ".popsection"
		 :
		 : "i"(key), "i"(branch)
		 :
		 : l_yes);
	return false;
l_yes:
	return true;
}

__always_inline bool arch_static_branch_jump(static_key *key, bool branch)
{
	asm goto("1:\n\t.byte 0xe9\n\t.long %l[l_yes] - 2f\n2:\n\t"
		 ".pushsection __jump_table, \"aw\"\n\t"
		 ".balign 8\n\t"
		 ".quad 1b, %l[l_yes], %c0 + %c1\n\t"
		 ".popsection"
		 :
		 : "i"(key), "i"(branch)
		 :
		 : l_yes);
	return false;
l_yes:
	return true;
}

// A key whose default is true compiles to a jump when tested as unlikely,
// and the other way round, so that the default path is the fall-through.
__always_inline bool static_branch_likely_(static_key_true *x)
{
	return !arch_static_branch(&x->key, true);
}
__always_inline bool static_branch_likely_(static_key_false *x)
{
	return !arch_static_branch_jump(&x->key, true);
}
__always_inline bool static_branch_unlikely_(static_key_true *x)
{
	return arch_static_branch_jump(&x->key, false);
}
__always_inline bool static_branch_unlikely_(static_key_false *x)
{
	return arch_static_branch(&x->key, false);
}
#define static_branch_likely(x) __builtin_expect(static_branch_likely_(x), 1)
#define static_branch_unlikely(x) __builtin_expect(static_branch_unlikely_(x), 0)
#endif
