#pragma once
// One writable page whose next page is not mapped: a read past its end
// faults instead of passing unseen. On the host the next page is a PROT_NONE
// guard (the sanitizer reports the fault); in the image it is the test
// mapping whose neighbour the early page-fault handler refuses to map.
#ifdef KORVA_HOST
extern "C" char *korva_host_guarded_page(void);

struct guarded_page {
	char *page = korva_host_guarded_page();
};
#else
#include "test_user_page.h"

namespace {
struct [[nodiscard]] guarded_page {
	test_mapping map;
	char *page = reinterpret_cast<char *>(TEST_VA);
};
[[maybe_unused]] char *(*const guard_page_keep_tail)(unsigned long) = tail_backing;
} // namespace
#endif
