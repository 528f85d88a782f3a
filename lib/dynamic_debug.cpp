// Dynamic debug: the table of debug message sites, the query language that
// selects sites and changes their flags, and the printing of enabled sites.
#define pr_fmt(fmt) "dynamic_debug:%s: " fmt, __func__

#include <korva/ctype.h>
#include <korva/dynamic_debug.h>
#include <korva/errno.h>
#include <korva/kstrtox.h>
#include <korva/mutex.h>
#include <korva/parser.h>
#include <korva/preempt.h>
#include <korva/printk.h>
#include <korva/sched.h>
#include <korva/slab.h>
#include <korva/sprintf.h>
#include <korva/string.h>
#include <korva/string_helpers.h>

static LIST_HEAD(ddebug_tables);
static DEFINE_MUTEX(ddebug_lock);
int ddebug_verbose;
bool ddebug_init_success;

#define vpr_info(fmt, ...)                                                                       \
	do {                                                                                     \
		if (ddebug_verbose)                                                              \
			pr_info(fmt, ##__VA_ARGS__);                                             \
	} while (0)

namespace {

#ifdef KORVA_HOST
// Host builds have no text to patch: a key is a plain flag there.
void ddebug_key_set(static_key_false *key, bool on) { atomic_set(&key->key.enabled, on ? 1 : 0); }
#else
void ddebug_key_set(static_key_false *key, bool on)
{
	if (on)
		static_branch_enable(key);
	else
		static_branch_disable(key);
}
#endif

constexpr int MAXWORDS = 9;
constexpr int PREFIX_SIZE = 64;

struct flag_settings {
	unsigned int flag;
	char opt_char;
};
constexpr flag_settings opt_array[] = {
	{_DPRINTK_FLAGS_PRINT, 'p'},        {_DPRINTK_FLAGS_INCL_MODNAME, 'm'},
	{_DPRINTK_FLAGS_INCL_FUNCNAME, 'f'}, {_DPRINTK_FLAGS_INCL_LINENO, 'l'},
	{_DPRINTK_FLAGS_INCL_TID, 't'},     {_DPRINTK_FLAGS_NONE, '_'},
};

const char *kbasename(const char *path)
{
	const char *tail = strrchr(path, '/');
	return tail ? tail + 1 : path;
}

// Sites record the path the compiler was given; show it relative to the
// source tree, whose root is found from this file's own path.
const char *trim_prefix(const char *path)
{
	constexpr size_t own_len = sizeof(__FILE__) - 1;
	constexpr size_t rel_len = sizeof("lib/dynamic_debug.cpp") - 1;
	constexpr size_t skip = own_len >= rel_len ? own_len - rel_len : 0;
	if (strncmp(path, __FILE__, skip) == 0)
		return path + skip;
	return path;
}

// Flag letters in p, m, f, l, t order, or "_" for none.
char *ddebug_describe_flags(unsigned int flags, char *buf)
{
	char *p = buf;
	for (const auto &o : opt_array)
		if (o.flag && (flags & o.flag))
			*p++ = o.opt_char;
	if (p == buf)
		*p++ = '_';
	*p = '\0';
	return buf;
}

void vpr_info_dq(const ddebug_query *query, const char *msg)
{
	if (!ddebug_verbose)
		return;
	int fmtlen = 0;
	if (query->format) {
		fmtlen = static_cast<int>(strlen(query->format));
		while (fmtlen && query->format[fmtlen - 1] == '\n')
			fmtlen--;
	}
	pr_info("%s: func=\"%s\" file=\"%s\" module=\"%s\" format=\"%.*s\" lineno=%u-%u\n", msg,
		query->function ?: "", query->filename ?: "", query->module ?: "", fmtlen,
		query->format ?: "", query->first_lineno, query->last_lineno);
}

bool site_matches(const ddebug_query *query, const _ddebug *dp)
{
	if (query->filename && !match_wildcard(query->filename, dp->filename) &&
	    !match_wildcard(query->filename, kbasename(dp->filename)) &&
	    !match_wildcard(query->filename, trim_prefix(dp->filename)))
		return false;
	if (query->function && !match_wildcard(query->function, dp->function))
		return false;
	if (query->format && !strstr(dp->format, query->format))
		return false;
	if (query->first_lineno && dp->lineno < query->first_lineno)
		return false;
	if (query->last_lineno && dp->lineno > query->last_lineno)
		return false;
	return true;
}

// Applies (flags, mask) to every matching site; the number matched.
int ddebug_change(const ddebug_query *query, unsigned int flags, unsigned int mask)
{
	int nfound = 0;
	char flagbuf[8];
	mutex_lock(&ddebug_lock);
	ddebug_table *dt;
	list_for_each_entry(dt, &ddebug_tables, &ddebug_table::link) {
		if (query->module && !match_wildcard(query->module, dt->mod_name))
			continue;
		for (unsigned int i = 0; i < dt->num_ddebugs; i++) {
			_ddebug *dp = &dt->ddebugs[i];
			if (!site_matches(query, dp))
				continue;
			nfound++;
			unsigned int newflags = (dp->flags & mask) | flags;
			if (newflags == dp->flags)
				continue;
			// The switch follows the print bit of the result, so adding
			// a prefix flag to a printing site keeps it printing.
			if ((dp->flags & _DPRINTK_FLAGS_PRINT) && !(newflags & _DPRINTK_FLAGS_PRINT))
				ddebug_key_set(&dp->key, false);
			else if (!(dp->flags & _DPRINTK_FLAGS_PRINT) && (newflags & _DPRINTK_FLAGS_PRINT))
				ddebug_key_set(&dp->key, true);
			dp->flags = newflags & 0xff;
			vpr_info("changed %s:%d [%s]%s =%s\n", trim_prefix(dp->filename), dp->lineno,
				 dt->mod_name, dp->function, ddebug_describe_flags(dp->flags, flagbuf));
		}
	}
	mutex_unlock(&ddebug_lock);
	if (!nfound && ddebug_verbose)
		pr_info("no matches for query\n");
	return nfound;
}

// Splits buf into words in place; quotes group words, '#' starts a comment.
int ddebug_tokenize(char *buf, char *words[], int maxwords)
{
	int nwords = 0;
	for (;;) {
		buf = skip_spaces(buf);
		if (!*buf || *buf == '#')
			break;
		char *end;
		if (*buf == '"' || *buf == '\'') {
			char quote = *buf++;
			for (end = buf; *end && *end != quote; end++)
				;
			if (!*end) {
				pr_err("unclosed quote: %s\n", buf);
				return -EINVAL;
			}
		} else {
			for (end = buf; *end && !isspace(*end); end++)
				;
		}
		if (nwords == maxwords) {
			pr_err("too many words, legal max <=%d\n", maxwords);
			return -EINVAL;
		}
		if (*end)
			*end++ = '\0';
		words[nwords++] = buf;
		buf = end;
	}
	return nwords;
}

int parse_lineno(const char *str, unsigned int *val)
{
	if (!*str) {
		*val = 0;
		return 0;
	}
	if (kstrtouint(str, 10, val) < 0) {
		pr_err("bad line-number: %s\n", str);
		return -EINVAL;
	}
	return 0;
}

int check_set(const char **dest, char *src, const char *name)
{
	if (*dest) {
		pr_err("match-spec:%s val:%s overridden by %s\n", name, *dest, src);
		return -EINVAL;
	}
	*dest = src;
	return 0;
}

int ddebug_parse_query(char *words[], int nwords, ddebug_query *query, const char *modname)
{
	if (nwords % 2 != 0) {
		pr_err("expecting pairs of match-spec <value>\n");
		return -EINVAL;
	}
	memset(query, 0, sizeof(*query));
	query->module = modname;
	bool have_line = false;
	for (int i = 0; i < nwords; i += 2) {
		char *key = words[i], *val = words[i + 1];
		int rc = 0;
		if (!strcmp(key, "func")) {
			rc = check_set(&query->function, val, "func");
		} else if (!strcmp(key, "file")) {
			rc = check_set(&query->filename, val, "file");
		} else if (!strcmp(key, "module")) {
			rc = check_set(&query->module, val, "module");
		} else if (!strcmp(key, "format")) {
			string_unescape_inplace(val, UNESCAPE_SPACE | UNESCAPE_OCTAL | UNESCAPE_SPECIAL);
			rc = check_set(&query->format, val, "format");
		} else if (!strcmp(key, "line")) {
			if (have_line) {
				pr_err("match-spec: line used 2x\n");
				return -EINVAL;
			}
			have_line = true;
			char *last = strchr(val, '-');
			if (last)
				*last++ = '\0';
			if (parse_lineno(val, &query->first_lineno) < 0)
				return -EINVAL;
			if (last) {
				if (parse_lineno(last, &query->last_lineno) < 0)
					return -EINVAL;
				if (query->last_lineno && query->last_lineno < query->first_lineno) {
					pr_err("last-line:%d < 1st-line:%d\n", query->last_lineno,
					       query->first_lineno);
					return -EINVAL;
				}
			} else {
				query->last_lineno = query->first_lineno;
			}
		} else {
			pr_err("unknown keyword \"%s\"\n", key);
			return -EINVAL;
		}
		if (rc)
			return rc;
	}
	vpr_info_dq(query, "parsed");
	return 0;
}

int ddebug_parse_flags(const char *str, unsigned int *flagsp, unsigned int *maskp)
{
	char op;
	switch (*str) {
	case '+':
	case '-':
	case '=':
		op = *str++;
		break;
	default:
		pr_err("bad flag-op %c, at start of %s\n", *str, str);
		return -EINVAL;
	}
	unsigned int flags = 0;
	for (; *str; str++) {
		bool known = false;
		for (const auto &o : opt_array) {
			if (*str == o.opt_char) {
				flags |= o.flag;
				known = true;
				break;
			}
		}
		if (!known) {
			pr_err("unknown flag '%c' in \"%s\"\n", *str, str);
			return -EINVAL;
		}
	}
	switch (op) {
	case '=':
		*maskp = 0;
		*flagsp = flags;
		break;
	case '+':
		*maskp = ~0u;
		*flagsp = flags;
		break;
	default:
		*maskp = ~flags;
		*flagsp = 0;
		break;
	}
	return 0;
}

int ddebug_exec_query(char *query_string, const char *modname)
{
	char *words[MAXWORDS];
	int nwords = ddebug_tokenize(query_string, words, MAXWORDS);
	if (nwords <= 0) {
		pr_err("tokenize failed\n");
		return -EINVAL;
	}
	unsigned int flags, mask;
	if (ddebug_parse_flags(words[nwords - 1], &flags, &mask)) {
		pr_err("flags parse failed\n");
		return -EINVAL;
	}
	ddebug_query query;
	if (ddebug_parse_query(words, nwords - 1, &query, modname)) {
		pr_err("query parse failed\n");
		return -EINVAL;
	}
	int nfound = ddebug_change(&query, flags, mask);
	vpr_info_dq(&query, nfound ? "applied" : "no-match");
	return nfound;
}

} // namespace

int ddebug_exec_queries(char *query, const char *modname)
{
	int exitcode = 0, nfound = 0, errs = 0, i = 0;
	char *split;
	while (query) {
		split = strpbrk(query, ";\n");
		if (split)
			*split++ = '\0';
		query = skip_spaces(query);
		if (!*query || *query == '#') {
			query = split;
			continue;
		}
		vpr_info("query %d: \"%s\"\n", i, query);
		int rc = ddebug_exec_query(query, modname);
		if (rc < 0) {
			errs++;
			exitcode = rc;
		} else {
			nfound += rc;
		}
		i++;
		query = split;
	}
	vpr_info("processed %d queries, with %d matches, %d errs\n", i, nfound, errs);
	return exitcode ? exitcode : nfound;
}

char *dynamic_emit_prefix(const _ddebug *desc, char *buf)
{
	int pos = 0;
	auto remaining = [&pos]() -> size_t { return pos < PREFIX_SIZE ? PREFIX_SIZE - pos : 0; };
	*buf = '\0';
	if (desc->flags & _DPRINTK_FLAGS_INCL_TID) {
		if (in_interrupt())
			pos += snprintf(buf + pos, remaining(), "<intr> ");
		else
			pos += snprintf(buf + pos, remaining(), "[%d] ", task_pid_nr(current));
	}
	int pos_after_tid = pos;
	if (desc->flags & _DPRINTK_FLAGS_INCL_MODNAME)
		pos += snprintf(buf + pos, remaining(), "%s:", desc->modname);
	if (desc->flags & _DPRINTK_FLAGS_INCL_FUNCNAME)
		pos += snprintf(buf + pos, remaining(), "%s:", desc->function);
	if (desc->flags & _DPRINTK_FLAGS_INCL_LINENO)
		pos += snprintf(buf + pos, remaining(), "%d:", desc->lineno);
	if (pos - pos_after_tid)
		pos += snprintf(buf + pos, remaining(), " ");
	if (pos >= PREFIX_SIZE)
		buf[PREFIX_SIZE - 1] = '\0';
	return buf;
}

void __dynamic_pr_debug(_ddebug *descriptor, const char *fmt, ...)
{
	char buf[PREFIX_SIZE];
	va_list args;
	va_start(args, fmt);
	va_format vaf = {fmt, &args};
	printk(KERN_DEBUG "%s%pV", dynamic_emit_prefix(descriptor, buf), &vaf);
	va_end(args);
}

int ddebug_add_module(_ddebug *tab, unsigned int n, const char *name)
{
	auto *dt = static_cast<ddebug_table *>(kzalloc(sizeof(ddebug_table), GFP_KERNEL));
	if (!dt)
		return -ENOMEM;
	dt->mod_name = kstrdup_const(name, GFP_KERNEL);
	if (!dt->mod_name) {
		kfree(dt);
		return -ENOMEM;
	}
	dt->num_ddebugs = n;
	dt->ddebugs = tab;
	mutex_lock(&ddebug_lock);
	list_add_tail(&dt->link, &ddebug_tables);
	mutex_unlock(&ddebug_lock);
	vpr_info("%u debug prints in module %s\n", n, dt->mod_name);
	return 0;
}

int ddebug_remove_module(const char *mod_name)
{
	int ret = -ENOENT;
	mutex_lock(&ddebug_lock);
	ddebug_table *dt, *next;
	list_for_each_entry_safe(dt, next, &ddebug_tables, &ddebug_table::link) {
		if (strcmp(dt->mod_name, mod_name))
			continue;
		list_del(&dt->link);
		kfree_const(dt->mod_name);
		kfree(dt);
		ret = 0;
	}
	mutex_unlock(&ddebug_lock);
	return ret;
}

int ddebug_dyndbg_module_param_cb(char *param, char *val, const char *module)
{
	if (strcmp(param, "dyndbg"))
		return -ENOENT;
	char plus_p[] = "+p";
	ddebug_exec_queries(val ? val : plus_p, module);
	return 0;
}
