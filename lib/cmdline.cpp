// Command-line words, option lists and sizes with unit suffixes.
#include <korva/ctype.h>
#include <korva/kstrtox.h>
#include <korva/string.h>

// Splits off the next word of args in place. Double quotes group blanks into
// a word or a value and are removed. Returns the rest of the line.
char *next_arg(char *args, char **param, char **val)
{
	unsigned int i, equals = 0;
	int in_quote = 0, quoted = 0;
	char *next;

	if (*args == '"') {
		args++;
		in_quote = 1;
		quoted = 1;
	}

	for (i = 0; args[i]; i++) {
		if (isspace(args[i]) && !in_quote)
			break;
		if (equals == 0) {
			if (args[i] == '=')
				equals = i;
		}
		if (args[i] == '"')
			in_quote = !in_quote;
	}

	*param = args;
	if (!equals) {
		*val = nullptr;
	} else {
		args[equals] = '\0';
		*val = args + equals + 1;
		if (**val == '"') {
			(*val)++;
			if (args[i - 1] == '"')
				args[i - 1] = '\0';
		}
	}
	if (quoted && i > 0 && args[i - 1] == '"')
		args[i - 1] = '\0';

	if (args[i]) {
		args[i] = '\0';
		next = args + i + 1;
	} else {
		next = args + i;
	}
	return skip_spaces(next);
}

// Reads one integer and reports what follows it: 0 no number (str is left
// alone), 1 anything else, 2 a comma (skipped), 3 a hyphen (a range).
int get_option(char **str, int *pint)
{
	char *cur = *str;
	char *end;
	int value;

	if (!cur || !(*cur))
		return 0;
	if (*cur == '-')
		value = static_cast<int>(-simple_strtoull(cur + 1, &end, 0));
	else
		value = static_cast<int>(simple_strtoull(cur, &end, 0));
	if (end == cur || (*cur == '-' && end == cur + 1))
		return 0;
	if (pint)
		*pint = value;
	*str = end;
	if (*end == ',') {
		(*str)++;
		return 2;
	}
	if (*end == '-')
		return 3;
	return 1;
}

// Expands the range whose lower bound is *pint and whose "-" str points at:
// stores the bound and the numbers after it below the upper bound, at most
// n of them. Returns the distance between the bounds, which may exceed the
// int range.
static long long get_range(char **str, int *pint, int n)
{
	int x, upper_range;
	long long inc_counter;

	(*str)++;
	upper_range = static_cast<int>(simple_strtol(*str, nullptr, 0));
	inc_counter = static_cast<long long>(upper_range) - *pint;
	for (x = *pint; n && x < upper_range; x++, n--)
		*pint++ = x;
	return inc_counter;
}

char *get_options(const char *str, int nints, int *ints)
{
	char *cur = const_cast<char *>(str);
	int res, i = 1;

	while (i < nints) {
		res = get_option(&cur, ints + i);
		if (res == 0)
			break;
		if (res == 3) {
			long long range_nums = get_range(&cur, ints + i, nints - i);
			if (range_nums < 0)
				break;
			// Count only what fitted; the upper bound itself is the
			// next element.
			if (range_nums > nints - i)
				range_nums = nints - i;
			i += static_cast<int>(range_nums) - 1;
		}
		i++;
		if (res == 1)
			break;
	}
	ints[0] = i - 1;
	return cur;
}

unsigned long long memparse(const char *ptr, char **retptr)
{
	char *endptr;
	unsigned long long ret = simple_strtoull(ptr, &endptr, 0);

	switch (*endptr) {
	case 'E':
	case 'e':
		ret <<= 10;
		[[fallthrough]];
	case 'P':
	case 'p':
		ret <<= 10;
		[[fallthrough]];
	case 'T':
	case 't':
		ret <<= 10;
		[[fallthrough]];
	case 'G':
	case 'g':
		ret <<= 10;
		[[fallthrough]];
	case 'M':
	case 'm':
		ret <<= 10;
		[[fallthrough]];
	case 'K':
	case 'k':
		ret <<= 10;
		endptr++;
		[[fallthrough]];
	default:
		break;
	}
	if (retptr)
		*retptr = endptr;
	return ret;
}

bool parse_option_str(const char *str, const char *option)
{
	size_t len = strlen(option);

	while (*str) {
		if (!strncmp(str, option, len)) {
			str += len;
			if (!*str || *str == ',')
				return true;
		}
		while (*str && *str != ',')
			str++;
		if (*str == ',')
			str++;
	}
	return false;
}
