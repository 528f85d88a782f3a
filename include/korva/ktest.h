#pragma once
// The kernel's test framework. A test file registers cases with KTEST(suite,
// case); the same file builds into the host test runner (under sanitizers)
// and into the test image, which runs the selected suites at boot and reports
// over the console in a fixed, line-oriented form:
//
//   KTEST: suite <suite> start
//   KTEST: FAIL <file>:<line>: <expression> (<values>)
//   KTEST: case <suite>.<case> ok|FAIL|SKIP
//   KTEST: suite <suite> done: N passed, N failed, N skipped
//   KTEST: summary: N passed, N failed, N skipped
//
// Cases are collected through the "ktest_cases" linker section.
#include <korva/compiler.h>
#include <korva/kstd.h>
#include <korva/types.h>

struct ktest_case {
	const char *suite;
	const char *name;
	void (*fn)();
};

struct ktest_state {
	bool failed;
	bool skipped;
	bool abort;
};

extern ktest_state ktest_current;

void ktest_printf(const char *fmt, ...) __printf(1, 2);
void ktest_fail(const char *file, int line, const char *expr, const char *fmt, ...) __printf(4, 5);
// Runs every suite whose name matches one of the comma-separated glob
// patterns in filter ("" or "*" runs all). Returns the number of failed cases,
// or 1 when the filter selects no case at all.
int ktest_run(const char *filter);
bool ktest_glob_match(const char *pattern, const char *name);

#define KTEST_CONCAT2(a, b) a##b
#define KTEST_CONCAT(a, b) KTEST_CONCAT2(a, b)

#define KTEST(suite, name)                                                                      \
	static void ktest_fn_##suite##_##name();                                                \
	__attribute__((section("ktest_cases"), used, aligned(8))) static const ktest_case      \
		ktest_case_##suite##_##name = {#suite, #name, ktest_fn_##suite##_##name};       \
	static void ktest_fn_##suite##_##name()

namespace ktest_detail {
// Formats a value for a failure message; integers in decimal and hex,
// pointers in hex, C strings quoted.
template <typename T> void fmt(char *buf, size_t n, const T &v);
void fmt_signed(char *buf, size_t n, long long v);
void fmt_unsigned(char *buf, size_t n, unsigned long long v);
void fmt_ptr(char *buf, size_t n, const void *p);
void fmt_str(char *buf, size_t n, const char *s);
bool str_eq(const char *a, const char *b);
bool mem_eq(const void *a, const void *b, size_t n);

template <typename T> void fmt(char *buf, size_t n, const T &v)
{
	using U = kstd::remove_cvref_t<T>;
	if constexpr (kstd::is_same_v<U, bool>)
		fmt_str(buf, n, v ? "true" : "false");
	else if constexpr (kstd::is_enum_v<U>)
		fmt_signed(buf, n, static_cast<long long>(v));
	else if constexpr (kstd::is_integral_v<U>) {
		if constexpr (kstd::is_signed_v<U>)
			fmt_signed(buf, n, v);
		else
			fmt_unsigned(buf, n, v);
	} else if constexpr (kstd::is_pointer_v<U>)
		fmt_ptr(buf, n, reinterpret_cast<const void *>(v));
	else if constexpr (kstd::is_same_v<U, decltype(nullptr)>)
		fmt_ptr(buf, n, nullptr);
	else
		fmt_str(buf, n, "?");
}

template <typename A, typename B>
void report2(const char *file, int line, const char *expr, const A &a, const B &b)
{
	char sa[48], sb[48];
	fmt(sa, sizeof(sa), a);
	fmt(sb, sizeof(sb), b);
	ktest_fail(file, line, expr, "%s vs %s", sa, sb);
}
} // namespace ktest_detail

#define KTEST_CMP_(a, b, op, fatal)                                                              \
	do {                                                                                     \
		/* Copies: an operand may be a reference to a temporary. */                     \
		const auto ktest_a_ = (a);                                                       \
		const auto ktest_b_ = (b);                                                       \
		if (!(ktest_a_ op ktest_b_)) {                                                   \
			ktest_detail::report2(__FILE__, __LINE__, #a " " #op " " #b, ktest_a_,   \
					      ktest_b_);                                         \
			if (fatal)                                                               \
				return;                                                          \
		}                                                                                \
	} while (0)

#define KEXPECT_EQ(a, b) KTEST_CMP_(a, b, ==, false)
#define KEXPECT_NE(a, b) KTEST_CMP_(a, b, !=, false)
#define KEXPECT_LT(a, b) KTEST_CMP_(a, b, <, false)
#define KEXPECT_LE(a, b) KTEST_CMP_(a, b, <=, false)
#define KEXPECT_GT(a, b) KTEST_CMP_(a, b, >, false)
#define KEXPECT_GE(a, b) KTEST_CMP_(a, b, >=, false)
#define KASSERT_EQ(a, b) KTEST_CMP_(a, b, ==, true)
#define KASSERT_NE(a, b) KTEST_CMP_(a, b, !=, true)
#define KASSERT_LT(a, b) KTEST_CMP_(a, b, <, true)
#define KASSERT_LE(a, b) KTEST_CMP_(a, b, <=, true)
#define KASSERT_GT(a, b) KTEST_CMP_(a, b, >, true)
#define KASSERT_GE(a, b) KTEST_CMP_(a, b, >=, true)

#define KTEST_BOOL_(c, want, fatal)                                                              \
	do {                                                                                     \
		if (!!(c) != (want)) {                                                           \
			ktest_fail(__FILE__, __LINE__, #c, "is %s", (want) ? "false" : "true");  \
			if (fatal)                                                               \
				return;                                                          \
		}                                                                                \
	} while (0)
#define KEXPECT_TRUE(c) KTEST_BOOL_(c, true, false)
#define KEXPECT_FALSE(c) KTEST_BOOL_(c, false, false)
#define KASSERT_TRUE(c) KTEST_BOOL_(c, true, true)
#define KASSERT_FALSE(c) KTEST_BOOL_(c, false, true)

#define KTEST_STR_(a, b, fatal)                                                                  \
	do {                                                                                     \
		const char *ktest_a_ = (a);                                                      \
		const char *ktest_b_ = (b);                                                      \
		if (!ktest_detail::str_eq(ktest_a_, ktest_b_)) {                                 \
			char sa_[96], sb_[96];                                                   \
			ktest_detail::fmt_str(sa_, sizeof(sa_), ktest_a_);                       \
			ktest_detail::fmt_str(sb_, sizeof(sb_), ktest_b_);                       \
			ktest_fail(__FILE__, __LINE__, #a " == " #b, "%s vs %s", sa_, sb_);      \
			if (fatal)                                                               \
				return;                                                          \
		}                                                                                \
	} while (0)
#define KEXPECT_STREQ(a, b) KTEST_STR_(a, b, false)
#define KASSERT_STREQ(a, b) KTEST_STR_(a, b, true)

#define KEXPECT_MEMEQ(a, b, n)                                                                   \
	do {                                                                                     \
		if (!ktest_detail::mem_eq((a), (b), (n)))                                        \
			ktest_fail(__FILE__, __LINE__, "memcmp(" #a ", " #b ", " #n ") == 0",    \
				   "bytes differ");                                              \
	} while (0)

// Adds context to the failure messages of a table-driven case.
#define KTEST_INFO(...) ktest_printf("KTEST: info " __VA_ARGS__)

#define KTEST_SKIP(why)                                                                          \
	do {                                                                                     \
		ktest_current.skipped = true;                                                    \
		ktest_printf("KTEST: skip %s\n", why);                                           \
		return;                                                                          \
	} while (0)
