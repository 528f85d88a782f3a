#pragma once
// For in-image tests of user accesses: one page mapped at a kernel address
// whose neighbour nothing maps, so that accesses past the page's end fault
// and reach the exception fix-up.
#include <asm/processor.h>
#include <asm/setup.h>
#include <korva/uaccess.h>

// Internal linkage: each test file has its own tables and page.
namespace {
// In the unused hole above the vmalloc window: beyond the early direct map,
// so faults there reach the exception fix-up, and the top-level slot it
// takes over maps nothing else.
constexpr unsigned long TEST_VA = 0xffffea0000000000ul;
constexpr unsigned long PAGE = 4096;

alignas(4096) u64 test_pud[512], test_pmd[512], test_pte[512];
alignas(4096) char backing[PAGE];

// Maps backing at TEST_VA for the life of the object; TEST_VA + PAGE and
// everything after it stay unmapped.
struct [[nodiscard]] test_mapping {
	unsigned slot = (TEST_VA >> 39) & 511;
	// The top-level table in use: the early one or the kernel's own.
	u64 *top = (__read_cr3() & ~0xfffull) == __pa_symbol(init_top_pgt) ? init_top_pgt
									  : early_top_pgt;
	test_mapping()
	{
		constexpr u64 table = 0x63, page = 0x63; // present, writable, accessed, dirty
		test_pte[(TEST_VA >> 12) & 511] = __pa_symbol(backing) | page;
		test_pmd[(TEST_VA >> 21) & 511] = __pa_symbol(test_pte) | table;
		test_pud[(TEST_VA >> 30) & 511] = __pa_symbol(test_pmd) | table;
		top[slot] = __pa_symbol(test_pud) | table;
	}
	~test_mapping()
	{
		top[slot] = 0;
		write_cr3(__read_cr3());
	}
	test_mapping(const test_mapping &) = delete;
};

// A user pointer to the last n bytes of the mapped page.
template <typename T = void> user_ptr<T> tail(unsigned long n)
{
	return user_ptr<T>::from_addr(TEST_VA + PAGE - n);
}
char *tail_backing(unsigned long n) { return backing + PAGE - n; }
} // namespace
