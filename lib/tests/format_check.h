#pragma once
// One check for the printf engine's tests: the text snprintf writes and the
// length it returns must both match.
#include <korva/ktest.h>
#include <korva/sprintf.h>
#include <korva/string.h>

#define CHECK_FMT(expect, ...)                                                                   \
	do {                                                                                     \
		char fmt_buf_[256];                                                              \
		int n_ = snprintf(fmt_buf_, sizeof(fmt_buf_), __VA_ARGS__);                      \
		KEXPECT_STREQ(fmt_buf_, expect);                                                 \
		KEXPECT_EQ(n_, static_cast<int>(strlen(expect)));                                \
	} while (0)
