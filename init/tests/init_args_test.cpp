// The main command-line pass: which words reach the first program, as
// arguments or environment, and which the start-up handlers consume.
#include "../init_args.h"
#include <korva/kernel.h>
#include <korva/ktest.h>
#include <korva/moduleparam.h>
#include <korva/sprintf.h>
#include <korva/string.h>

namespace {
int early_calls;
int early_handler(char *) { return ++early_calls, 0; }
int keep_going(char *) { return 0; }

const char early_str[] = "quiet";
const char init_str[] = "init=";
const char rdinit_str[] = "rdinit=";
const char rodata_str[] = "rodata=";
const char blacklist_str[] = "initcall_blacklist=";
const char obsolete_str[] = "old_option";

const obs_kernel_param table[] = {
	{early_str, early_handler, 1},    {init_str, init_setup, 0},
	{rdinit_str, rdinit_setup, 0},    {rodata_str, set_debug_rodata, 0},
	{blacklist_str, keep_going, 0},   {obsolete_str, nullptr, 0},
};

bool flag_param;
int int_param = 7;
const kernel_param params[] = {
	{"initcall_debug", nullptr, &param_ops_bool, 0644, -1, 0, &flag_param},
	{"mod.count", nullptr, &param_ops_int, 0644, -1, 0, &int_param},
	{"later", nullptr, &param_ops_int, 0644, 3, 0, &int_param},
};

// Runs the main pass and the "--" pass over a private copy of the state the
// first program would get, restoring the real one afterwards.
struct boot_pass {
	const char *saved_argv[MAX_INIT_ARGS + 2];
	const char *saved_envp[MAX_INIT_ENVS + 2];
	const char *saved_exec, *saved_rdinit, *saved_later, *saved_param;
	bool saved_rodata;
	const obs_kernel_param *saved_start, *saved_end;
	char line[2048];

	explicit boot_pass(const char *cmdline)
	{
		memcpy(saved_argv, argv_init, sizeof(saved_argv));
		memcpy(saved_envp, envp_init, sizeof(saved_envp));
		saved_exec = execute_command;
		saved_rdinit = ramdisk_execute_command;
		saved_later = panic_later;
		saved_param = panic_param;
		saved_rodata = rodata_enabled;
		get_boot_setup_table(&saved_start, &saved_end);
		memset(argv_init, 0, sizeof(argv_init));
		memset(envp_init, 0, sizeof(envp_init));
		argv_init[0] = "init";
		envp_init[0] = "HOME=/";
		envp_init[1] = "TERM=korva";
		execute_command = ramdisk_execute_command = panic_later = panic_param = nullptr;
		rodata_enabled = true;
		flag_param = false;
		int_param = 7;
		early_calls = 0;
		set_boot_setup_table(table, table + ARRAY_SIZE(table));

		strscpy(line, cmdline, sizeof(line));
		char *after = parse_args("Booting kernel", line, params, ARRAY_SIZE(params), -1, -1,
					 nullptr, unknown_bootoption);
		if (!IS_ERR_OR_NULL(after))
			parse_args("Setting init args", after, nullptr, 0, -1, -1, nullptr, set_init_arg);
	}
	~boot_pass()
	{
		memcpy(argv_init, saved_argv, sizeof(saved_argv));
		memcpy(envp_init, saved_envp, sizeof(saved_envp));
		execute_command = saved_exec;
		ramdisk_execute_command = saved_rdinit;
		panic_later = saved_later;
		panic_param = saved_param;
		rodata_enabled = saved_rodata;
		set_boot_setup_table(saved_start, saved_end);
	}
	// "a|b|c": the vector's strings joined.
	static void join(const char *const *v, char *out, size_t n)
	{
		out[0] = '\0';
		for (int i = 0; v[i]; i++) {
			if (i)
				strlcat(out, "|", n);
			strlcat(out, v[i], n);
		}
	}
};
} // namespace

KTEST(init_args, words_go_to_arguments_and_environment)
{
	struct {
		const char *cmdline, *argv, *envp;
	} cases[] = {
		{"", "init", "HOME=/|TERM=korva"},
		{"a b=c d", "init|a|d", "HOME=/|TERM=korva|b=c"},
		// Same name replaces, a dotted name is a missing module's.
		{"x=1 x=2 HOME=/root mod2.p=1 mod2.flag", "init", "HOME=/root|TERM=korva|x=2"},
		// The early handler took "quiet", with or without a value.
		{"quiet quiet=1 quietly", "init|quietly", "HOME=/|TERM=korva"},
		// Quotes around a value are dropped, the blank inside kept.
		{"v=\"a b\" \"w=c d\"", "init", "HOME=/|TERM=korva|v=a b|w=c d"},
		// "init=" drops what came before it.
		{"a init=/bin/sh b", "init|b", "HOME=/|TERM=korva"},
		{"a rdinit=/x b", "init|b", "HOME=/|TERM=korva"},
		// After "--" everything is an argument, even x=y.
		{"a -- x=y z", "init|a|x=y|z", "HOME=/|TERM=korva"},
		{"--", "init", "HOME=/|TERM=korva"},
		// Handlers that return 0 let the word go on to the environment.
		{"initcall_blacklist=f,g rodata=off", "init",
		 "HOME=/|TERM=korva|initcall_blacklist=f,g|rodata=off"},
		{"rodata=maybe old_option", "init", "HOME=/|TERM=korva"},
		// Built-in parameters are consumed.
		{"initcall_debug mod.count=3 later=9", "init", "HOME=/|TERM=korva"},
	};
	for (const auto &c : cases) {
		boot_pass pass(c.cmdline);
		char got[512];
		boot_pass::join(argv_init, got, sizeof(got));
		KEXPECT_STREQ(got, c.argv);
		boot_pass::join(envp_init, got, sizeof(got));
		KEXPECT_STREQ(got, c.envp);
		KEXPECT_EQ(panic_later, static_cast<const char *>(nullptr));
	}
}

KTEST(init_args, handlers_and_parameters_take_effect)
{
	{
		boot_pass pass("init=/bin/sh rdinit=/sbin/x rodata=off quiet");
		KEXPECT_STREQ(execute_command, "/bin/sh");
		KEXPECT_STREQ(ramdisk_execute_command, "/sbin/x");
		KEXPECT_FALSE(rodata_enabled);
		// The early pass runs the early handler, not this one.
		KEXPECT_EQ(early_calls, 0);
	}
	{
		boot_pass pass("initcall-debug mod.count=3 later=9 rodata=maybe");
		KEXPECT_TRUE(flag_param);
		KEXPECT_EQ(int_param, 3);
		KEXPECT_TRUE(rodata_enabled);
	}
	{
		boot_pass pass("mod.count=x");
		KEXPECT_EQ(int_param, 7);
	}
}

KTEST(init_args, vectors_overflow_into_panic_later)
{
	char line[1024] = "";
	for (int i = 0; i < MAX_INIT_ENVS; i++) {
		char word[16];
		snprintf(word, sizeof(word), "e%d=1 ", i);
		strlcat(line, word, sizeof(line));
	}
	{
		// 31 more variables fit (33 with the two defaults); the next one
		// is the overflow.
		boot_pass pass(line);
		KEXPECT_STREQ(panic_later, "env");
		KEXPECT_STREQ(panic_param, "e31=1");
		KEXPECT_EQ(envp_init[MAX_INIT_ENVS + 1], static_cast<const char *>(nullptr));
	}
	strscpy(line, "--", sizeof(line));
	for (int i = 0; i < MAX_INIT_ARGS + 1; i++) {
		char word[16];
		snprintf(word, sizeof(word), " a%d", i);
		strlcat(line, word, sizeof(line));
	}
	{
		boot_pass pass(line);
		KEXPECT_STREQ(panic_later, "init");
		KEXPECT_STREQ(panic_param, "a32");
		KEXPECT_STREQ(argv_init[MAX_INIT_ARGS], "a31");
	}
}
