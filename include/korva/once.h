#pragma once
// Run-once sites: the guarded code runs the first time the site is reached
// and later visits skip it.
//
// INTERIM (docs/interim.md): static keys, the work queue and module
// references do not exist yet. The site's key is a plain flag tested on
// every visit instead of a patched jump, it is switched off as soon as the
// code has run instead of from queued work, and the global lock is not
// needed while one processor runs without preemption.
#include <korva/compiler.h>

struct module;
struct once_key {
	bool enabled;
};

bool __do_once_start(bool *done, unsigned long *flags);
void __do_once_done(bool *done, once_key *key, unsigned long *flags, module *mod);

#define DO_ONCE(func, ...)                                                                       \
	({                                                                                       \
		bool ___ret = false;                                                             \
		static bool ___done = false;                                                     \
		static once_key ___once_key = {true};                                            \
		if (unlikely(READ_ONCE(___once_key.enabled))) {                                  \
			unsigned long ___flags;                                                  \
			___ret = __do_once_start(&___done, &___flags);                           \
			if (unlikely(___ret)) {                                                  \
				func(__VA_ARGS__);                                               \
				__do_once_done(&___done, &___once_key, &___flags, nullptr);      \
			}                                                                        \
		}                                                                                \
		___ret;                                                                          \
	})
