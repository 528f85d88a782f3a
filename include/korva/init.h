#pragma once
// Start-up sections, option handlers and initcalls.
#include <korva/compiler.h>
#include <korva/types.h>

// One start-up option handler.
struct obs_kernel_param {
	const char *str;
	int (*setup_func)(char *);
	int early;
};

#define __setup_param(str, unique_id, fn, early)                                                 \
	static const char __setup_str_##unique_id[] __initconst __aligned(1) = str;              \
	static const obs_kernel_param __setup_##unique_id __used                                 \
		__section(".init.setup") __aligned(sizeof(long)) = {__setup_str_##unique_id, fn, \
								     early}

#define __setup(str, fn) __setup_param(str, fn, fn, 0)
#define early_param(str, fn) __setup_param(str, fn, fn, 1)

extern const obs_kernel_param __setup_start[], __setup_end[];

void parse_early_param(void);
void parse_early_options(char *cmdline);

// Start-up functions run once, level by level. The table holds 32-bit offsets
// of each function from its own entry, which keeps it half the size of a
// pointer table and free of relocations.
typedef int (*initcall_t)(void);
typedef int initcall_entry_t;

static inline initcall_t initcall_from_entry(const initcall_entry_t *entry)
{
	return reinterpret_cast<initcall_t>(reinterpret_cast<unsigned long>(entry) + *entry);
}

extern initcall_entry_t __initcall_start[], __initcall0_start[], __initcall1_start[],
	__initcall2_start[], __initcall3_start[], __initcall4_start[], __initcall5_start[],
	__initcall6_start[], __initcall7_start[], __initcall_end[];
extern initcall_entry_t __con_initcall_start[], __con_initcall_end[];

#ifdef KORVA_HOST
// Host builds have no start-up sequence: tests call the functions themselves.
#define ___define_initcall(fn, id, sec) static_assert(sizeof(&(fn)) != 0, "initcall")
#else
// The entry is emitted from a function body because only there can the asm
// name the function; the emitting function itself is never called.
#define ___define_initcall(fn, id, sec)                                                     \
	__used __section(".init.text") static void __initcall_emit_##fn##id(void)           \
	{                                                                                    \
		initcall_t checked = fn;                                                     \
		(void)checked;                                                               \
		asm volatile(".pushsection " sec ",\"a\"\n\t.balign 4\n\t.long %c0 - .\n\t" \
			     ".popsection" ::"i"(fn));                                       \
	}
#endif
#define __define_initcall(fn, id) ___define_initcall(fn, id, ".initcall" #id ".init")

#define early_initcall(fn) ___define_initcall(fn, early, ".initcallearly.init")
#define pure_initcall(fn) __define_initcall(fn, 0)
#define core_initcall(fn) __define_initcall(fn, 1)
#define core_initcall_sync(fn) __define_initcall(fn, 1s)
#define postcore_initcall(fn) __define_initcall(fn, 2)
#define postcore_initcall_sync(fn) __define_initcall(fn, 2s)
#define arch_initcall(fn) __define_initcall(fn, 3)
#define arch_initcall_sync(fn) __define_initcall(fn, 3s)
#define subsys_initcall(fn) __define_initcall(fn, 4)
#define subsys_initcall_sync(fn) __define_initcall(fn, 4s)
#define fs_initcall(fn) __define_initcall(fn, 5)
#define fs_initcall_sync(fn) __define_initcall(fn, 5s)
#define rootfs_initcall(fn) ___define_initcall(fn, rootfs, ".initcallrootfs.init")
#define device_initcall(fn) __define_initcall(fn, 6)
#define device_initcall_sync(fn) __define_initcall(fn, 6s)
#define late_initcall(fn) __define_initcall(fn, 7)
#define late_initcall_sync(fn) __define_initcall(fn, 7s)
#define console_initcall(fn) ___define_initcall(fn, con, ".con_initcall.init")

int do_one_initcall(initcall_t fn);
