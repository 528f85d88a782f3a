// Dynamic-debug queries against a private table of sites: selection by
// module, file, function, format and line, flag changes and the print
// switch, and malformed queries that are reported and change nothing.
#include <korva/dynamic_debug.h>
#include <korva/errno.h>
#include <korva/ktest.h>
#include <korva/string.h>

#include "log_capture.h"

namespace {

constexpr unsigned P = _DPRINTK_FLAGS_PRINT, M = _DPRINTK_FLAGS_INCL_MODNAME,
		   F = _DPRINTK_FLAGS_INCL_FUNCNAME, L = _DPRINTK_FLAGS_INCL_LINENO,
		   T = _DPRINTK_FLAGS_INCL_TID;

_ddebug make_site(const char *mod, const char *fn, const char *file, const char *fmt, unsigned line)
{
	_ddebug d{};
	d.modname = mod;
	d.function = fn;
	d.filename = file;
	d.format = fmt;
	d.lineno = line;
	d.flags = 0;
	d.key = {STATIC_KEY_INIT_FALSE};
	return d;
}

// Two modules of sites whose names no real site carries.
struct fixture {
	_ddebug foo[4];
	_ddebug bar[2];
	fixture()
	{
		foo[0] = make_site("ddt_foo", "ddt_alpha", "drivers/ddt/core.c", "alpha %d\n", 100);
		foo[1] = make_site("ddt_foo", "ddt_beta", "drivers/ddt/core.c", "beta says hi\n", 150);
		foo[2] = make_site("ddt_foo", "ddt_beta", "drivers/ddt/core.c", "beta\tline\n", 201);
		foo[3] = make_site("ddt_foo", "ddt_gamma", "drivers/ddt/util.c", "gamma\n", 120);
		bar[0] = make_site("ddt_bar", "ddt_delta", "drivers/ddt/bar.c", "delta\n", 10);
		bar[1] = make_site("ddt_bar", "ddt_beta", "drivers/ddt/bar.c", "bar beta\n", 20);
		KEXPECT_EQ(ddebug_add_module(foo, 4, "ddt_foo"), 0);
		KEXPECT_EQ(ddebug_add_module(bar, 2, "ddt_bar"), 0);
	}
	~fixture()
	{
		KEXPECT_EQ(ddebug_remove_module("ddt_foo"), 0);
		KEXPECT_EQ(ddebug_remove_module("ddt_bar"), 0);
		KEXPECT_EQ(ddebug_remove_module("ddt_foo"), -ENOENT);
	}
	bool key_follows_print()
	{
		for (auto &d : foo)
			if (static_key_enabled(&d.key) != !!(d.flags & P))
				return false;
		for (auto &d : bar)
			if (static_key_enabled(&d.key) != !!(d.flags & P))
				return false;
		return true;
	}
};

int exec(const char *q, const char *mod = nullptr)
{
	char buf[256];
	strscpy(buf, q, sizeof(buf));
	return ddebug_exec_queries(buf, mod);
}

} // namespace

KTEST(dynamic_debug, selection_and_flag_changes)
{
	fixture f;
	struct step {
		const char *query;
		int result;
		unsigned foo[4], bar[2];
	};
	// Applied in order: each row starts from the flags the previous left.
	static const step steps[] = {
		{"module ddt_foo +p", 4, {P, P, P, P}, {0, 0}},
		{"module ddt_foo -p", 4, {0, 0, 0, 0}, {0, 0}},
		// base name match, line range, '=' sets exactly
		{"file core.c line 100-200 =pf", 2, {P | F, P | F, 0, 0}, {0, 0}},
		{"file drivers/ddt/util.c +m", 1, {P | F, P | F, 0, M}, {0, 0}},
		{"func ddt_beta +pmf", 3, {P | F, P | M | F, P | M | F, M}, {0, P | M | F}},
		{"func ddt_beta -p", 3, {P | F, M | F, M | F, M}, {0, M | F}},
		{"func ddt_alpha +m", 1, {P | M | F, M | F, M | F, M}, {0, M | F}},
		{"format \"says hi\" +t", 1, {P | M | F, M | F | T, M | F, M}, {0, M | F}},
		{"format beta\\011 +l", 1, {P | M | F, M | F | T, M | F | L, M}, {0, M | F}},
		{"module ddt_* line 150- =_", 2, {P | M | F, 0, 0, M}, {0, M | F}},
		{"module ddt_bar line -15 +p", 1, {P | M | F, 0, 0, M}, {P, M | F}},
		{"module ddt_? +p", 0, {P | M | F, 0, 0, M}, {P, M | F}},
		{"  # a comment\n; module 'ddt_foo' func ddt_gamma -m", 1, {P | M | F, 0, 0, 0}, {P, M | F}},
		{"func ddt_alpha =; func ddt_delta -p", 2, {0, 0, 0, 0}, {0, M | F}},
	};
	for (const auto &s : steps) {
		bool ok = exec(s.query) == s.result;
		for (int i = 0; i < 4; i++)
			ok &= f.foo[i].flags == s.foo[i];
		for (int i = 0; i < 2; i++)
			ok &= f.bar[i].flags == s.bar[i];
		ok &= f.key_follows_print();
		if (!ok)
			KTEST_INFO("query \"%s\" gave foo %x %x %x %x bar %x %x\n", s.query, f.foo[0].flags,
				   f.foo[1].flags, f.foo[2].flags, f.foo[3].flags, f.bar[0].flags,
				   f.bar[1].flags);
		KEXPECT_TRUE(ok);
	}
}

KTEST(dynamic_debug, malformed_queries_change_nothing)
{
	fixture f;
	KEXPECT_EQ(exec("module ddt_foo =mf"), 4);
	static const struct {
		const char *query, *message;
	} bad[] = {
		{"module ddt_foo func a file b format c line 1 +p", "too many words, legal max <=9"},
		{"module ddt_foo func +p", "expecting pairs of match-spec <value>"},
		{"module ddt_foo +x", "unknown flag 'x' in \"x\""},
		{"module ddt_foo p", "bad flag-op p, at start of p"},
		{"module ddt_foo line 5-3 +p", "last-line:3 < 1st-line:5"},
		{"module ddt_foo line 1 line 2 +p", "match-spec: line used 2x"},
		{"module ddt_foo line 1x +p", "bad line-number: 1x"},
		{"module ddt_foo module ddt_bar +p", "match-spec:module val:ddt_foo overridden by ddt_bar"},
		{"modul ddt_foo +p", "unknown keyword \"modul\""},
		{"module 'ddt_foo +p", "unclosed quote: ddt_foo +p"},
	};
	static log_capture cap;
	for (const auto &b : bad) {
		cap.start();
		int rc = exec(b.query);
		cap.stop();
		bool ok = rc == -EINVAL && cap.has(b.message) && cap.has("dynamic_debug:") &&
			  (cap.has("parse failed") || cap.has("tokenize failed"));
		for (const auto &d : f.foo)
			ok &= d.flags == (M | F);
		if (!ok)
			KTEST_INFO("query \"%s\" gave %d, log: %s\n", b.query, rc, cap.text);
		KEXPECT_TRUE(ok);
	}
	// A failed query does not stop the next one; the write reports the error.
	KEXPECT_EQ(exec("module ddt_foo +z\nmodule ddt_foo func ddt_beta +p"), -EINVAL);
	KEXPECT_EQ(f.foo[1].flags, P | M | F);
	KEXPECT_EQ(f.foo[2].flags, P | M | F);
	KEXPECT_EQ(f.foo[0].flags, M | F);
	KEXPECT_TRUE(f.key_follows_print());
}

KTEST(dynamic_debug, module_param_restricts_to_its_module)
{
	fixture f;
	char name[] = "dyndbg", other[] = "verbose", val[] = "func ddt_beta +p";
	KEXPECT_EQ(ddebug_dyndbg_module_param_cb(other, val, "ddt_bar"), -ENOENT);
	KEXPECT_EQ(ddebug_dyndbg_module_param_cb(name, val, "ddt_bar"), 0);
	KEXPECT_EQ(f.bar[1].flags, P);
	KEXPECT_EQ(f.foo[1].flags, 0u);
	KEXPECT_EQ(ddebug_dyndbg_module_param_cb(name, nullptr, "ddt_bar"), 0); // "+p"
	KEXPECT_EQ(f.bar[0].flags, P);
	KEXPECT_EQ(f.foo[0].flags, 0u);
	KEXPECT_TRUE(f.key_follows_print());
}

KTEST(dynamic_debug, message_prefix)
{
	_ddebug d = make_site("ddt_mod", "ddt_function", "x.c", "m\n", 42);
	char buf[64];
	d.flags = P;
	KEXPECT_STREQ(dynamic_emit_prefix(&d, buf), "");
	d.flags = P | M | F | L;
	KEXPECT_STREQ(dynamic_emit_prefix(&d, buf), "ddt_mod:ddt_function:42: ");
	d.flags = P | L;
	KEXPECT_STREQ(dynamic_emit_prefix(&d, buf), "42: ");
	// An over-long prefix is cut at 63 characters.
	d.function = "a_function_name_that_is_far_too_long_to_fit_in_the_prefix_buffer";
	d.flags = P | M | F | L;
	KEXPECT_EQ(strlen(dynamic_emit_prefix(&d, buf)), 63u);
	KEXPECT_EQ(strncmp(buf, "ddt_mod:a_function", 18), 0);
}
