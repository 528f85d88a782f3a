#pragma once
// Test-only 4 KiB mappings in the live page tables, for user pages and for
// a kernel stack with an unmapped page below it.
#include <asm/processor.h>
#include <asm/pti.h>
#include <asm/setup.h>
#include <korva/string.h>

namespace test_mapping {
constexpr u64 P = 0x1, RW = 0x2, US = 0x4, A = 0x20, D = 0x40;
constexpr u64 ADDR = 0x000ffffffffff000ull;
constexpr int POOL = 8;

struct pool_t {
	alignas(4096) u64 tables[POOL][512];
	int used;
};
inline pool_t pool;

inline u64 *next_table(u64 *entry, u64 flags, bool top = false)
{
	// The kernel's copy of a user slot carries no-execute: the value
	// written back must not.
	u64 v = top ? *entry & ~(1ull << 63) : *entry;
	if (!(v & P)) {
		u64 *t = pool.tables[pool.used++];
		memset(t, 0, 4096);
		v = __pa_symbol(t) | flags | P | RW | A;
	} else {
		v |= flags;
	}
	// Top-level entries go through set_pgd, which keeps the isolated user
	// half in step.
	if (top)
		set_pgd(entry, v);
	else
		*entry = v;
	return static_cast<u64 *>(__va(v & ADDR));
}

// Maps the page holding kernel image memory `page` at `va`.
inline void map(unsigned long va, const void *page, u64 flags)
{
	u64 *pgd = static_cast<u64 *>(__va(__read_cr3() & ADDR));
	u64 *pud = next_table(&pgd[(va >> 39) & 511], flags & US, true);
	u64 *pmd = next_table(&pud[(va >> 30) & 511], flags & US);
	u64 *pte = next_table(&pmd[(va >> 21) & 511], flags & US);
	pte[(va >> 12) & 511] = __pa_symbol(page) | flags | P | A | D;
	asm volatile("invlpg (%0)" ::"r"(va) : "memory");
}

// Removes the top-level entry holding va and everything below it.
inline void unmap_top(unsigned long va)
{
	u64 *pgd = static_cast<u64 *>(__va(__read_cr3() & ADDR));
	set_pgd(&pgd[(va >> 39) & 511], 0);
	pool.used = 0;
	write_cr3(__read_cr3());
}
} // namespace test_mapping
