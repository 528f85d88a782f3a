// Token matching for option strings such as "uid=%u" and the simple "*"/"?"
// wildcard matcher.
#include <korva/errno.h>
#include <korva/kernel.h>
#include <korva/kstrtox.h>
#include <korva/parser.h>
#include <korva/slab.h>
#include <korva/string.h>
#include <korva/ctype.h>

static bool match_one(char *s, const char *p, substring_t args[])
{
	int argc = 0;

	if (!p)
		return true;
	while (true) {
		long len = -1;
		const char *meta = strchr(p, '%');
		if (!meta)
			return strcmp(p, s) == 0;
		if (strncmp(p, s, meta - p))
			return false;
		s += meta - p;
		p = meta + 1;

		if (isdigit(*p)) {
			len = static_cast<long>(simple_strtoul(p, const_cast<char **>(&p), 10));
		} else if (*p == '%') {
			if (*s++ != '%')
				return false;
			p++;
			continue;
		}

		if (argc >= MAX_OPT_ARGS)
			return false;
		args[argc].from = s;
		switch (*p++) {
		case 's': {
			size_t str_len = strlen(s);
			if (str_len == 0)
				return false;
			if (len == -1 || static_cast<size_t>(len) > str_len)
				len = static_cast<long>(str_len);
			args[argc].to = s + len;
			break;
		}
		case 'd':
			simple_strtol(s, &args[argc].to, 0);
			goto num;
		case 'u':
			simple_strtoul(s, &args[argc].to, 0);
			goto num;
		case 'o':
			simple_strtoul(s, &args[argc].to, 8);
			goto num;
		case 'x':
			simple_strtoul(s, &args[argc].to, 16);
		num:
			if (args[argc].to == args[argc].from)
				return false;
			break;
		default:
			return false;
		}
		s = args[argc].to;
		argc++;
	}
}

int match_token(char *s, const struct match_token *table, substring_t args[])
{
	const struct match_token *p;
	for (p = table; !match_one(s, p->pattern, args); p++)
		;
	return p->token;
}

static int match_number(substring_t *s, int *result, unsigned int base)
{
	char *endp;
	int ret = 0;
	char *buf = match_strdup(s);
	if (!buf)
		return -ENOMEM;
	long val = simple_strtol(buf, &endp, base);
	// The parser steps over a sign and a base prefix even when no digit
	// follows them; such text is not a number.
	const char *digits = buf + (*buf == '-');
	digits = _parse_integer_fixup_radix(digits, &base);
	if (endp <= digits)
		ret = -EINVAL;
	else if (val < static_cast<long>(INT_MIN) || val > static_cast<long>(INT_MAX))
		ret = -ERANGE;
	else
		*result = static_cast<int>(val);
	kfree(buf);
	return ret;
}

int match_int(substring_t *s, int *result) { return match_number(s, result, 0); }
int match_octal(substring_t *s, int *result) { return match_number(s, result, 8); }
int match_hex(substring_t *s, int *result) { return match_number(s, result, 16); }

int match_u64(substring_t *s, u64 *result)
{
	char *buf = match_strdup(s);
	if (!buf)
		return -ENOMEM;
	unsigned long long val;
	int ret = kstrtoull(buf, 0, &val);
	if (!ret)
		*result = val;
	kfree(buf);
	return ret;
}

// One backtracking point suffices: after a mismatch the last "*" absorbs one
// more character and the rest of the pattern is tried again.
bool match_wildcard(const char *pattern, const char *str)
{
	const char *s = str;
	const char *p = pattern;
	bool star = false;

	while (*s) {
		switch (*p) {
		case '?':
			s++;
			p++;
			break;
		case '*':
			star = true;
			str = s;
			if (!*++p)
				return true;
			pattern = p;
			break;
		default:
			if (*s == *p) {
				s++;
				p++;
			} else {
				if (!star)
					return false;
				str++;
				s = str;
				p = pattern;
			}
			break;
		}
	}
	// Stars left over at the end of the string match the empty run.
	while (*p == '*')
		++p;
	return !*p;
}

size_t match_strlcpy(char *dest, const substring_t *src, size_t size)
{
	size_t ret = src->to - src->from;
	if (size) {
		size_t len = ret >= size ? size - 1 : ret;
		memcpy(dest, src->from, len);
		dest[len] = '\0';
	}
	return ret;
}

char *match_strdup(const substring_t *s)
{
	return kstrndup(s->from, s->to - s->from, GFP_KERNEL);
}
