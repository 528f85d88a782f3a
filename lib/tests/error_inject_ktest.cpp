// The whitelist section and the list built from it.
#include <korva/error_injection.h>
#include <korva/ktest.h>

#include "log_capture.h"

extern "C" error_injection_entry __start_error_injection_whitelist[],
	__stop_error_injection_whitelist[];

namespace {
noinline int may_fail(int x) { return x; }
ALLOW_ERROR_INJECTION(may_fail, ERRNO)
} // namespace

KTEST(error_inject, whitelist_entry_and_lookups)
{
	unsigned long addr = reinterpret_cast<unsigned long>(&may_fail);
	const error_injection_entry *found = nullptr;
	for (auto *e = __start_error_injection_whitelist; e < __stop_error_injection_whitelist; e++)
		if (e->addr == addr)
			found = e;
	KASSERT_TRUE(found != nullptr);
	KEXPECT_EQ(found->etype, static_cast<int>(EI_ETYPE_ERRNO));

	// The symbol table gives the function's size: the entry is listed
	// with its type.
	KEXPECT_EQ(init_error_injection(), 0);
	KEXPECT_TRUE(within_error_injection_list(addr));
	KEXPECT_EQ(get_injectable_error_type(addr), static_cast<int>(EI_ETYPE_ERRNO));
	// An address outside any listed function is not injectable.
	KEXPECT_FALSE(within_error_injection_list(reinterpret_cast<unsigned long>(&found)));
	KEXPECT_EQ(may_fail(3), 3);
}
