#pragma once
// Carry-chained 64-bit additions shared by the checksum routines.
#include <korva/compiler.h>
#include <korva/types.h>

// Adds eight 64-bit words with the carry chained through all of them.
__always_inline u64 csum_add_block64(u64 sum, const void *p)
{
	asm("addq 0*8(%[src]), %[res]\n\t"
	    "adcq 1*8(%[src]), %[res]\n\t"
	    "adcq 2*8(%[src]), %[res]\n\t"
	    "adcq 3*8(%[src]), %[res]\n\t"
	    "adcq 4*8(%[src]), %[res]\n\t"
	    "adcq 5*8(%[src]), %[res]\n\t"
	    "adcq 6*8(%[src]), %[res]\n\t"
	    "adcq 7*8(%[src]), %[res]\n\t"
	    "adcq $0, %[res]"
	    : [res] "+r"(sum)
	    : [src] "r"(p), "m"(*static_cast<const u8(*)[64]>(p))
	    : "cc");
	return sum;
}

// One 64-bit word with end-around carry.
__always_inline u64 csum_add_word64(u64 sum, u64 w)
{
	asm("addq %[w], %[res]\n\tadcq $0, %[res]" : [res] "+r"(sum) : [w] "r"(w) : "cc");
	return sum;
}
