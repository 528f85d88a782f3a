#pragma once
// Debug message sites that are switched on and off at run time. Every
// pr_debug statement places a _ddebug record in the "__verbose" section; a
// disabled site costs one patched jump and never calls into this code.
#include <korva/compiler.h>
#include <korva/jump_label.h>
#include <korva/list.h>
#include <korva/types.h>

struct _ddebug {
	const char *modname;
	const char *function;
	const char *filename;
	const char *format;
	unsigned int lineno : 18;
	unsigned int flags : 8;
	static_key_false key; // on exactly while the print flag is set
} __aligned(8);

enum : unsigned int {
	_DPRINTK_FLAGS_NONE = 0,
	_DPRINTK_FLAGS_PRINT = 0x01,
	_DPRINTK_FLAGS_INCL_MODNAME = 0x02,
	_DPRINTK_FLAGS_INCL_FUNCNAME = 0x04,
	_DPRINTK_FLAGS_INCL_LINENO = 0x08,
	_DPRINTK_FLAGS_INCL_TID = 0x10,
};

struct ddebug_table {
	list_head link;
	const char *mod_name;
	unsigned int num_ddebugs;
	_ddebug *ddebugs;
};

struct ddebug_query {
	const char *filename;
	const char *module;
	const char *function;
	const char *format;
	unsigned int first_lineno, last_lineno;
};

extern int ddebug_verbose;
extern bool ddebug_init_success;

__printf(2, 3) void __dynamic_pr_debug(_ddebug *descriptor, const char *fmt, ...);
int ddebug_add_module(_ddebug *tab, unsigned int n, const char *name);
int ddebug_remove_module(const char *mod_name);
// Runs queries separated by ';' or newlines (query is modified); the last
// error if any query failed, else the number of sites matched.
int ddebug_exec_queries(char *query, const char *modname);
int ddebug_dyndbg_module_param_cb(char *param, char *val, const char *module);
// Prefix of an enabled message into buf (64 bytes); returns buf.
char *dynamic_emit_prefix(const _ddebug *desc, char *buf);

// The name a site records as its module: the base name of its source file
// without extension, '-' turned into '_', computed when compiling.
template <size_t N> struct ddebug_modname_str {
	char s[N];
};
template <size_t N> consteval ddebug_modname_str<N> ddebug_modname_of(const char (&path)[N])
{
	ddebug_modname_str<N> out{};
	size_t start = 0;
	for (size_t i = 0; i < N && path[i]; i++)
		if (path[i] == '/')
			start = i + 1;
	size_t j = 0;
	for (size_t i = start; i < N && path[i] && path[i] != '.'; i++)
		out.s[j++] = path[i] == '-' ? '_' : path[i];
	out.s[j] = '\0';
	return out;
}

#ifdef KBUILD_MODNAME
#define DDEBUG_MODNAME_INIT(var) static const char *const var = KBUILD_MODNAME
#else
#define DDEBUG_MODNAME_INIT(var)                                                                 \
	static constexpr auto var##_buf = ddebug_modname_of(__FILE__);                           \
	static const char *const var = var##_buf.s
#endif

#define DEFINE_DYNAMIC_DEBUG_METADATA(name, fmt)                                                 \
	DDEBUG_MODNAME_INIT(name##_mod);                                                         \
	static _ddebug name __used __aligned(8) __section("__verbose") = {                       \
		name##_mod, __func__, __FILE__, fmt, __LINE__, _DPRINTK_FLAGS_NONE,              \
		{STATIC_KEY_INIT_FALSE}}

#define dynamic_pr_debug(fmt, ...)                                                               \
	do {                                                                                     \
		DEFINE_DYNAMIC_DEBUG_METADATA(__ddebug_site, fmt);                               \
		if (static_branch_unlikely(&__ddebug_site.key))                                  \
			__dynamic_pr_debug(&__ddebug_site, pr_fmt(fmt), ##__VA_ARGS__);          \
	} while (0)
