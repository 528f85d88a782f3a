// Kernel TLB flushes on every processor.
#include <asm/processor.h>
#include <korva/smp_call.h>
#include <korva/vmalloc.h>

namespace {
constexpr unsigned long PAGE_SZ = 4096;
constexpr unsigned long X86_CR4_PGE = 0x80;
// Beyond this many pages one flush of everything is cheaper.
constexpr unsigned long FLUSH_ALL_THRESHOLD = 33;
} // namespace

void flush_tlb_kernel_range(unsigned long start, unsigned long end)
{
	struct range {
		unsigned long start, end;
	} r{start, end};
	on_each_cpu(
		[](void *info) {
			auto *rr = static_cast<range *>(info);
			// Kernel entries are global: a CR3 write keeps them, so
			// a long range toggles the global-page bit instead.
			if (rr->end > rr->start && (rr->end - rr->start) / PAGE_SZ <= FLUSH_ALL_THRESHOLD) {
				for (unsigned long a = rr->start & ~(PAGE_SZ - 1); a < rr->end; a += PAGE_SZ)
					asm volatile("invlpg (%0)" ::"r"(a) : "memory");
			} else {
				unsigned long cr4 = __read_cr4();
				asm volatile("mov %0, %%cr4" ::"r"(cr4 & ~X86_CR4_PGE) : "memory");
				asm volatile("mov %0, %%cr4" ::"r"(cr4) : "memory");
			}
		},
		&r, 1);
}

