#pragma once
// Run-once sites: the guarded code runs the first time the site is reached
// and later visits skip it. The site's static key is switched off from a
// work item after the first run, so later visits cost a jump; until then
// (or when the work cannot be queued) visits test the done flag under the
// lock.
#include <korva/compiler.h>
#include <korva/jump_label.h>

struct module;

bool __do_once_start(bool *done, unsigned long *flags);
void __do_once_done(bool *done, static_key_true *once_key, unsigned long *flags, module *mod);

#define DO_ONCE(func, ...)                                                                       \
	({                                                                                       \
		bool ___ret = false;                                                             \
		static bool ___done = false;                                                     \
		static DEFINE_STATIC_KEY_TRUE(___once_key);                                      \
		if (static_branch_unlikely(&___once_key)) {                                      \
			unsigned long ___flags;                                                  \
			___ret = __do_once_start(&___done, &___flags);                           \
			if (unlikely(___ret)) {                                                  \
				func(__VA_ARGS__);                                               \
				__do_once_done(&___done, &___once_key, &___flags, nullptr);      \
			}                                                                        \
		}                                                                                \
		___ret;                                                                          \
	})
