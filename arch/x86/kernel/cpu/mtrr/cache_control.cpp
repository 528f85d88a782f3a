// The cache-disabled window around an MTRR change on one processor:
// no-fill mode, caches written back, global pages off, TLB flushed.
#include "mtrr.h"
#include <asm/cpufeature.h>
#include <asm/processor.h>

#ifdef KORVA_HOST
void mtrr_cache_disable(void) {}
void mtrr_cache_enable(void) {}
void mtrr_wbinvd(void) {}
#else
static unsigned long saved_cr4;

static unsigned long read_cr0(void)
{
	unsigned long v;
	asm volatile("mov %%cr0, %0" : "=r"(v));
	return v;
}
static void write_cr0(unsigned long v) { asm volatile("mov %0, %%cr0" ::"r"(v) : "memory"); }
static void write_cr4(unsigned long v) { asm volatile("mov %0, %%cr4" ::"r"(v) : "memory"); }
static void wbinvd(void) { asm volatile("wbinvd" ::: "memory"); }
static void flush_tlb_local(void) { write_cr3(__read_cr3()); }

constexpr unsigned long X86_CR0_CD = 1ul << 30;
constexpr unsigned long X86_CR4_PGE = 1ul << 7;

void mtrr_cache_disable(void)
{
	write_cr0(read_cr0() | X86_CR0_CD);
	wbinvd();
	if (boot_cpu_has(X86_FEATURE_PGE)) {
		saved_cr4 = __read_cr4();
		write_cr4(saved_cr4 & ~X86_CR4_PGE);
	}
	flush_tlb_local();
}

void mtrr_wbinvd(void) { wbinvd(); }

void mtrr_cache_enable(void)
{
	flush_tlb_local();
	write_cr0(read_cr0() & ~X86_CR0_CD);
	if (boot_cpu_has(X86_FEATURE_PGE))
		write_cr4(saved_cr4);
}
#endif
