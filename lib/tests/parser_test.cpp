// Option lists, command-line words, argument vectors, match tables and
// wildcards.
#include <korva/errno.h>
#include <korva/glob.h>
#include <korva/kernel.h>
#include <korva/kstrtox.h>
#include <korva/ktest.h>
#include <korva/parser.h>
#include <korva/slab.h>
#include <korva/string.h>

KTEST(parser, get_option)
{
	char text[] = "12,-3-5 x";
	char *s = text;
	int v = 99;
	KEXPECT_EQ(get_option(&s, &v), 2);
	KEXPECT_EQ(v, 12);
	KEXPECT_EQ(s, text + 3);
	KEXPECT_EQ(get_option(&s, &v), 3);
	KEXPECT_EQ(v, -3);
	KEXPECT_EQ(*s, '-');
	s++;
	KEXPECT_EQ(get_option(&s, &v), 1);
	KEXPECT_EQ(v, 5);
	s++;
	char *before = s;
	v = 99;
	KEXPECT_EQ(get_option(&s, &v), 0);
	KEXPECT_EQ(s, before);
	KEXPECT_EQ(v, 99);
	char dash[] = "-";
	s = dash;
	KEXPECT_EQ(get_option(&s, &v), 0);
	KEXPECT_EQ(s, dash);
	s = nullptr;
	KEXPECT_EQ(get_option(&s, &v), 0);
	char min[] = "-2147483648";
	s = min;
	KEXPECT_EQ(get_option(&s, &v), 1);
	KEXPECT_EQ(v, INT_MIN);
}

KTEST(parser, get_options)
{
	int ints[10];
	const char *list = "1,3-5,9";
	char *end = get_options(list, 10, ints);
	KEXPECT_EQ(ints[0], 5);
	static const int want[] = {1, 3, 4, 5, 9};
	for (int i = 0; i < 5; i++)
		KEXPECT_EQ(ints[i + 1], want[i]);
	KEXPECT_EQ(end, list + strlen(list));

	// A range larger than the room left counts only what was stored.
	int small[4] = {-1, -1, -1, -1};
	get_options("7,1-100", 4, small);
	KEXPECT_EQ(small[0], 3);
	KEXPECT_EQ(small[1], 7);
	KEXPECT_EQ(small[2], 1);
	KEXPECT_EQ(small[3], 2);

	// A descending range ends the list; junk stops parsing.
	get_options("4,6-2,8", 10, ints);
	KEXPECT_EQ(ints[0], 1);
	// A range over the whole int span fills what fits.
	get_options("-2147483648-2147483647", 4, small);
	KEXPECT_EQ(small[0], 3);
	KEXPECT_EQ(small[3], INT_MIN + 2);
	end = get_options("4,x", 10, ints);
	KEXPECT_EQ(ints[0], 1);
	KEXPECT_EQ(*end, 'x');
}

KTEST(parser, memparse_and_option_str)
{
	static const struct {
		const char *s;
		unsigned long long val;
		size_t used;
	} cases[] = {
		{"4k", 4096, 2}, {"1G", 1ull << 30, 2}, {"12", 12, 2}, {"3m@", 3ull << 20, 2},
		{"2E", 2ull << 60, 2}, {"0x10P", 16ull << 50, 5}, {"5x", 5, 1},
	};
	for (const auto &c : cases) {
		char *end;
		KTEST_INFO("memparse(\"%s\")\n", c.s);
		KEXPECT_EQ(memparse(c.s, &end), c.val);
		KEXPECT_EQ(static_cast<size_t>(end - c.s), c.used);
	}
	KEXPECT_TRUE(parse_option_str("a,bc,d", "bc"));
	KEXPECT_TRUE(parse_option_str("a,bc,d", "d"));
	KEXPECT_FALSE(parse_option_str("a,bcd", "bc"));
	KEXPECT_FALSE(parse_option_str("", "a"));
}

KTEST(parser, next_arg)
{
	char line[] = "foo=\"a b\" bar \"q x\" =v k=";
	char *param, *val;
	char *rest = next_arg(line, &param, &val);
	KEXPECT_STREQ(param, "foo");
	KEXPECT_STREQ(val, "a b");
	KEXPECT_STREQ(rest, "bar \"q x\" =v k=");
	rest = next_arg(rest, &param, &val);
	KEXPECT_STREQ(param, "bar");
	KEXPECT_EQ(val, nullptr);
	rest = next_arg(rest, &param, &val);
	KEXPECT_STREQ(param, "q x");
	KEXPECT_EQ(val, nullptr);
	rest = next_arg(rest, &param, &val);
	KEXPECT_STREQ(param, "=v"); // a leading "=" does not split
	KEXPECT_EQ(val, nullptr);
	rest = next_arg(rest, &param, &val);
	KEXPECT_STREQ(param, "k");
	KEXPECT_STREQ(val, "");
	KEXPECT_STREQ(rest, "");
}

KTEST(parser, argv_split)
{
	int argc = -1;
	char **argv = argv_split(GFP_KERNEL, "  ls\t-l\n", &argc);
	KASSERT_NE(argv, nullptr);
	KEXPECT_EQ(argc, 2);
	KEXPECT_STREQ(argv[0], "ls");
	KEXPECT_STREQ(argv[1], "-l");
	KEXPECT_EQ(argv[2], nullptr);
	argv_free(argv);

	argv = argv_split(GFP_KERNEL, "", &argc);
	KASSERT_NE(argv, nullptr);
	KEXPECT_EQ(argc, 0);
	KEXPECT_EQ(argv[0], nullptr);
	argv_free(argv);
}

enum { OPT_UID, OPT_MODE, OPT_NAME, OPT_PCT, OPT_THREE, OPT_ERR };
static const match_table_t tokens = {
	{OPT_UID, "uid=%u"},     {OPT_MODE, "mode=%o"},        {OPT_NAME, "name=%3s."},
	{OPT_PCT, "p%%=%d"},     {OPT_THREE, "%d:%d:%d:%d"},   {OPT_ERR, nullptr},
};

KTEST(parser, match_token)
{
	substring_t args[MAX_OPT_ARGS];
	char uid[] = "uid=100";
	KASSERT_EQ(match_token(uid, tokens, args), OPT_UID);
	int v = 0;
	KEXPECT_EQ(match_int(&args[0], &v), 0);
	KEXPECT_EQ(v, 100);
	u64 big;
	KEXPECT_EQ(match_u64(&args[0], &big), 0);
	KEXPECT_EQ(big, 100ull);

	char empty[] = "uid=";
	KEXPECT_EQ(match_token(empty, tokens, args), OPT_ERR);
	char junk[] = "uid=x";
	KEXPECT_EQ(match_token(junk, tokens, args), OPT_ERR);

	char mode[] = "mode=755";
	KASSERT_EQ(match_token(mode, tokens, args), OPT_MODE);
	KEXPECT_EQ(match_octal(&args[0], &v), 0);
	KEXPECT_EQ(v, 0755);

	char name[] = "name=abc.";
	KEXPECT_EQ(match_token(name, tokens, args), OPT_NAME);
	char copy[8];
	KEXPECT_EQ(match_strlcpy(copy, &args[0], sizeof(copy)), 3u);
	KEXPECT_STREQ(copy, "abc");
	KEXPECT_EQ(match_strlcpy(copy, &args[0], 2), 3u);
	KEXPECT_STREQ(copy, "a");
	char *dup = match_strdup(&args[0]);
	KEXPECT_STREQ(dup, "abc");
	kfree(dup);

	char pct[] = "p%=-4";
	KASSERT_EQ(match_token(pct, tokens, args), OPT_PCT);
	KEXPECT_EQ(match_int(&args[0], &v), 0);
	KEXPECT_EQ(v, -4);

	// More than three captures never match.
	char four[] = "1:2:3:4";
	KEXPECT_EQ(match_token(four, tokens, args), OPT_ERR);

	// A sign or a base prefix alone holds no digit.
	static const struct {
		char text[8];
		int (*conv)(substring_t *, int *);
	} nodigit[] = {
		{"-", match_int}, {"-x", match_int}, {"0x", match_hex}, {"-0x", match_hex},
		{"-", match_octal}, {"", match_int},
	};
	for (const auto &c : nodigit) {
		KTEST_INFO("no digit in \"%s\"\n", c.text);
		char text[8];
		memcpy(text, c.text, sizeof(text));
		substring_t sub = {text, text + strlen(text)};
		v = 7;
		KEXPECT_EQ(c.conv(&sub, &v), -EINVAL);
		KEXPECT_EQ(v, 7);
	}

	char hex[] = "uid=0x100000000";
	KASSERT_EQ(match_token(hex, tokens, args), OPT_UID);
	KEXPECT_EQ(match_int(&args[0], &v), -ERANGE);
	KEXPECT_EQ(match_hex(&args[0], &v), -ERANGE);
}

KTEST(parser, wildcards)
{
	static const struct {
		const char *pat, *str;
		bool wild, glob;
	} cases[] = {
		{"*.c", "main.c", true, true},
		{"*.c", "main.h", false, false},
		{"a?c", "abc", true, true},
		{"a?c", "ac", false, false},
		{"*", "", true, true},
		{"a*", "a", true, true},
		{"*b*", "aaabaaa", true, true},
		{"a*b*c", "axxbyybzzc", true, true},
		{"a*b", "abab", true, true},
		{"a*b", "abac", false, false},
		{"a**", "a", true, true},
		{"**", "", true, true},
		{"b?**", "b*", true, true},
		{"a**?", "a", false, false},
	};
	for (const auto &c : cases) {
		KTEST_INFO("pattern \"%s\" on \"%s\"\n", c.pat, c.str);
		KEXPECT_EQ(match_wildcard(c.pat, c.str), c.wild);
		KEXPECT_EQ(glob_match(c.pat, c.str), c.glob);
	}

	static const struct {
		const char *pat, *str;
		bool match;
	} globs[] = {
		{"[!a-c]x", "dx", true},   {"[!a-c]x", "bx", false}, {"a\\*", "a*", true},
		{"a\\*", "ab", false},     {"a\\*", "a*b", false},   {"[]]", "]", true},
		{"[!]]", "a", true},       {"[!]]", "]", false},     {"[a-]", "-", true},
		{"[-a]", "-", true},       {"[a", "[a", true},       {"[a", "a", false},
		{"[!a]", "", false},       {"*/b", "a/x/b", true},   {"[0-9][0-9]", "42", true},
		{"?", "", false},
	};
	for (const auto &c : globs) {
		KTEST_INFO("glob \"%s\" on \"%s\"\n", c.pat, c.str);
		KEXPECT_EQ(glob_match(c.pat, c.str), c.match);
	}
}
