#pragma once
// Privileged processor operations.
#include <asm/irqflags.h>
#include <korva/compiler.h>
#include <korva/types.h>

struct cpuid_regs {
	u32 eax, ebx, ecx, edx;
};

inline cpuid_regs cpuid_count(u32 leaf, u32 sub)
{
	cpuid_regs r;
	asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(sub));
	return r;
}
inline cpuid_regs cpuid(u32 leaf) { return cpuid_count(leaf, 0); }

inline u64 rdmsr(u32 msr)
{
	u32 lo, hi;
	asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
	return lo | (static_cast<u64>(hi) << 32);
}
inline void wrmsr(u32 msr, u64 val)
{
	asm volatile("wrmsr" ::"c"(msr), "a"(static_cast<u32>(val)), "d"(static_cast<u32>(val >> 32))
		     : "memory");
}

inline unsigned long read_cr2()
{
	unsigned long v;
	asm volatile("mov %%cr2, %0" : "=r"(v));
	return v;
}
inline unsigned long __read_cr3()
{
	unsigned long v;
	asm volatile("mov %%cr3, %0" : "=r"(v));
	return v;
}
inline void write_cr3(unsigned long v) { asm volatile("mov %0, %%cr3" ::"r"(v) : "memory"); }
// Control register 4 bits the processor set-up switches.
constexpr unsigned long X86_CR4_UMIP = 1ul << 11;
constexpr unsigned long X86_CR4_SMEP = 1ul << 20;
constexpr unsigned long X86_CR4_SMAP = 1ul << 21;
constexpr unsigned long X86_CR4_PKE = 1ul << 22;
inline unsigned long __read_cr4()
{
	unsigned long v;
	asm volatile("mov %%cr4, %0" : "=r"(v));
	return v;
}
// Through the flag helpers, so that host builds of interrupt code keep a
// flag instead of executing cli/sti.
inline void local_irq_disable() { native_irq_disable(); }
inline void local_irq_enable() { native_irq_enable(); }
inline void native_halt() { asm volatile("hlt" ::: "memory"); }
inline void cpu_relax() { asm volatile("pause" ::: "memory"); }
inline u64 rdtsc()
{
	u32 lo, hi;
	asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
	return lo | (static_cast<u64>(hi) << 32);
}
