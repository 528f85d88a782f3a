// Single-option searches of the raw command line.
#include <asm/bootparam.h>
#include <asm/cmdline.h>
#include <korva/ktest.h>
#include <korva/string.h>

KTEST(cmdline, find_option_bool)
{
	struct {
		const char *line, *option;
		int pos;
	} cases[] = {
		{"a nopti", "nopti", 3},	{"nopti", "nopti", 1},
		{"xnopti noptix", "nopti", 0},	{"nopti=1", "nopti", 0},
		{"  nopti\tz", "nopti", 3},	{"", "nopti", 0},
		{"nopt", "nopti", 0},		{"a b nopti nopti", "nopti", 5},
	};
	for (const auto &c : cases)
		KEXPECT_EQ(cmdline_find_option_bool(c.line, c.option), c.pos);
	KEXPECT_EQ(cmdline_find_option_bool(nullptr, "nopti"), -1);
}

KTEST(cmdline, find_option_value)
{
	char buf[8];
	KEXPECT_EQ(cmdline_find_option("x=1 a x=22 b", "x", buf, sizeof(buf)), 2);
	KEXPECT_STREQ(buf, "22");
	// A short buffer keeps the start; the full length still comes back.
	KEXPECT_EQ(cmdline_find_option("x=1 x=22", "x", buf, 2), 2);
	KEXPECT_STREQ(buf, "2");
	KEXPECT_EQ(cmdline_find_option("x= y", "x", buf, sizeof(buf)), 0);
	KEXPECT_STREQ(buf, "");
	KEXPECT_EQ(cmdline_find_option("x y xx=3", "x", buf, sizeof(buf)), -1);
	KEXPECT_EQ(cmdline_find_option(nullptr, "x", buf, sizeof(buf)), -1);
	KEXPECT_EQ(cmdline_find_option("x=toolongvalue", "x", buf, sizeof(buf)), 12);
	KEXPECT_STREQ(buf, "toolong");
}

KTEST(cmdline, unterminated_line_is_bounded)
{
	static char line[COMMAND_LINE_SIZE + 16];
	memset(line, 'a', sizeof(line));
	memcpy(line + COMMAND_LINE_SIZE - 5, " b=1 ", 5);
	// Nothing past the limit is read: the word there is not seen.
	memcpy(line + COMMAND_LINE_SIZE, " c=2 ", 5);
	char buf[4];
	KEXPECT_EQ(cmdline_find_option(line, "c", buf, sizeof(buf)), -1);
	KEXPECT_EQ(cmdline_find_option_bool(line, "c"), 0);
}
