// Test runner shared by the host test programs and the test image.
#include <korva/ktest.h>
#include <korva/printk.h>
#include <korva/string.h>

extern const ktest_case __start_ktest_cases[] __attribute__((weak));
extern const ktest_case __stop_ktest_cases[] __attribute__((weak));

ktest_state ktest_current;

// Supplied by the environment: the host runner prints to stdout, the test
// image through printk to the console.
void ktest_write(const char *text);

// Also the environment's: the execution context a case must hand back as it
// found it (on the image, interrupt state and preemption count). A case that
// leaks a disabled state would silently change every case after it, so the
// runner fails it and puts the context back.
unsigned long ktest_context_save(void);
const char *ktest_context_restore(unsigned long saved);

void ktest_printf(const char *fmt, ...)
{
	char buf[512];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	ktest_write(buf);
}

void ktest_fail(const char *file, int line, const char *expr, const char *fmt, ...)
{
	char detail[256];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(detail, sizeof(detail), fmt, ap);
	va_end(ap);
	ktest_current.failed = true;
	ktest_printf("KTEST: FAIL %s:%d: %s (%s)\n", file, line, expr, detail);
}

namespace ktest_detail {
void fmt_signed(char *buf, size_t n, long long v) { snprintf(buf, n, "%lld (%#llx)", v, v); }
void fmt_unsigned(char *buf, size_t n, unsigned long long v) { snprintf(buf, n, "%llu (%#llx)", v, v); }
void fmt_ptr(char *buf, size_t n, const void *p)
{
	snprintf(buf, n, "%#lx", reinterpret_cast<unsigned long>(p));
}
void fmt_str(char *buf, size_t n, const char *s)
{
	if (!s)
		snprintf(buf, n, "NULL");
	else
		snprintf(buf, n, "\"%s\"", s);
}
bool str_eq(const char *a, const char *b)
{
	if (!a || !b)
		return a == b;
	return strcmp(a, b) == 0;
}
bool mem_eq(const void *a, const void *b, size_t n) { return memcmp(a, b, n) == 0; }
} // namespace ktest_detail

bool ktest_glob_match(const char *p, const char *s)
{
	// Iterative '*' and '?' matching with single backtrack point.
	const char *star = nullptr, *resume = nullptr;
	while (*s) {
		if (*p == '*') {
			star = p++;
			resume = s;
		} else if (*p == '?' || *p == *s) {
			p++;
			s++;
		} else if (star) {
			p = star + 1;
			s = ++resume;
		} else {
			return false;
		}
	}
	while (*p == '*')
		p++;
	return *p == '\0';
}

// The suite of deliberately failing cases runs only when named in full, so
// that "all suites" and patterns never pick it up.
static const char selfcheck_suite[] = "ktest_selfcheck";

static bool filter_match(const char *filter, const char *suite)
{
	bool named_only = strcmp(suite, selfcheck_suite) == 0;
	if (!filter || !*filter)
		return !named_only;
	char pat[128];
	const char *f = filter;
	while (*f) {
		size_t n = 0;
		while (f[n] && f[n] != ',')
			n++;
		if (n < sizeof(pat)) {
			memcpy(pat, f, n);
			pat[n] = '\0';
			if (named_only ? strcmp(pat, suite) == 0 : ktest_glob_match(pat, suite))
				return true;
		}
		f += n;
		if (*f == ',')
			f++;
	}
	return false;
}

int ktest_run(const char *filter)
{
	const ktest_case *begin = __start_ktest_cases, *end = __stop_ktest_cases;
	unsigned total_pass = 0, total_fail = 0, total_skip = 0;
	if (!begin || !end)
		begin = end = nullptr;

	for (const ktest_case *s = begin; s < end; s++) {
		// A suite runs once, at the first case that names it.
		bool seen = false;
		for (const ktest_case *p = begin; p < s; p++)
			if (strcmp(p->suite, s->suite) == 0) {
				seen = true;
				break;
			}
		if (seen || !filter_match(filter, s->suite))
			continue;

		unsigned pass = 0, fail = 0, skip = 0;
		ktest_printf("KTEST: suite %s start\n", s->suite);
		for (const ktest_case *c = s; c < end; c++) {
			if (strcmp(c->suite, s->suite) != 0)
				continue;
			ktest_current = {};
			unsigned long context = ktest_context_save();
			c->fn();
			if (const char *leak = ktest_context_restore(context)) {
				ktest_printf("KTEST: FAIL %s.%s left %s\n", c->suite, c->name, leak);
				ktest_current.failed = true;
			}
			const char *verdict = "ok";
			if (ktest_current.failed) {
				verdict = "FAIL";
				fail++;
			} else if (ktest_current.skipped) {
				verdict = "SKIP";
				skip++;
			} else {
				pass++;
			}
			ktest_printf("KTEST: case %s.%s %s\n", c->suite, c->name, verdict);
		}
		ktest_printf("KTEST: suite %s done: %u passed, %u failed, %u skipped\n", s->suite, pass,
			     fail, skip);
		total_pass += pass;
		total_fail += fail;
		total_skip += skip;
	}
	ktest_printf("KTEST: summary: %u passed, %u failed, %u skipped\n", total_pass, total_fail,
		     total_skip);
	// A filter that selects nothing is a mistyped name, not a pass.
	if (total_pass + total_fail + total_skip == 0) {
		ktest_printf("KTEST: FAIL no case matches \"%s\"\n", filter ? filter : "");
		return 1;
	}
	return static_cast<int>(total_fail);
}
