// INTERIM (docs/interim.md): the least FPU borrowing that start-up needs,
// until FPU context management exists. There are no user tasks yet, so
// nothing owns the registers and nothing is saved: the first use turns SSE
// on and every use starts from a clean x87/SSE state.
#include <asm/fpu/api.h>
#include <korva/bug.h>
#include <korva/compiler.h>
#include <korva/types.h>

extern unsigned long cpu_tlbstate_cr4;

namespace {
constexpr unsigned long X86_CR0_MP = 1ul << 1;
constexpr unsigned long X86_CR0_EM = 1ul << 2;
constexpr unsigned long X86_CR0_TS = 1ul << 3;
constexpr unsigned long X86_CR4_OSFXSR = 1ul << 9;
constexpr unsigned long X86_CR4_OSXMMEXCPT = 1ul << 10;
constexpr u32 MXCSR_DEFAULT = 0x1f80;

bool in_kernel_fpu;

unsigned long read_cr0()
{
	unsigned long v;
	asm volatile("mov %%cr0, %0" : "=r"(v));
	return v;
}

unsigned long read_cr4()
{
	unsigned long v;
	asm volatile("mov %%cr4, %0" : "=r"(v));
	return v;
}
} // namespace

void kernel_fpu_begin(void)
{
	WARN_ON_ONCE(in_kernel_fpu);
	in_kernel_fpu = true;
	unsigned long cr0 = read_cr0();
	if ((cr0 & (X86_CR0_EM | X86_CR0_TS)) || !(cr0 & X86_CR0_MP)) {
		cr0 = (cr0 & ~(X86_CR0_EM | X86_CR0_TS)) | X86_CR0_MP;
		asm volatile("mov %0, %%cr0" ::"r"(cr0) : "memory");
	}
	unsigned long cr4 = read_cr4();
	if ((cr4 & (X86_CR4_OSFXSR | X86_CR4_OSXMMEXCPT)) != (X86_CR4_OSFXSR | X86_CR4_OSXMMEXCPT)) {
		cr4 |= X86_CR4_OSFXSR | X86_CR4_OSXMMEXCPT;
		asm volatile("mov %0, %%cr4" ::"r"(cr4) : "memory");
		cpu_tlbstate_cr4 = cr4;
	}
	u32 mxcsr = MXCSR_DEFAULT;
	asm volatile("fninit\n\tldmxcsr %0" ::"m"(mxcsr) : "memory");
}

void kernel_fpu_end(void)
{
	WARN_ON_ONCE(!in_kernel_fpu);
	in_kernel_fpu = false;
}
