#pragma once
// The processor's random-number instruction.
#include <korva/types.h>

inline bool arch_has_random()
{
	u32 eax = 1, ebx, ecx, edx;
	asm volatile("cpuid" : "+a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx));
	return ecx & (1u << 30);
}

// RDRAND may transiently fail; ten attempts is the usual retry budget.
inline bool arch_get_random_long(unsigned long *v)
{
	if (!arch_has_random())
		return false;
	for (int i = 0; i < 10; i++) {
		unsigned char ok;
		asm volatile("rdrand %0; setc %1" : "=r"(*v), "=qm"(ok));
		if (ok)
			return true;
	}
	return false;
}
