#pragma once
// Per-thread I/O port permissions: one bit per port, a set bit denies.
// The bitmap arithmetic is kept apart so that it can be checked on the host.
#include <korva/bitmap.h>
#include <korva/types.h>

constexpr unsigned int IO_BITMAP_BITS = 65536;
constexpr unsigned int IO_BITMAP_BYTES = IO_BITMAP_BITS / 8;
constexpr unsigned int IO_BITMAP_LONGS = IO_BITMAP_BYTES / sizeof(unsigned long);

// The range from .. from + num - 1, refused when empty, wrapping or past
// the last port.
inline bool ioperm_range_ok(unsigned long from, unsigned long num)
{
	unsigned long end;
	if (__builtin_add_overflow(from, num, &end) || end == from)
		return false;
	return end <= IO_BITMAP_BITS;
}

// Allows (clears) or denies (sets) the ports and returns the new used
// length: bytes up to and including the last long that is not all ones,
// at least one long.
inline unsigned int io_bitmap_update(unsigned long *bitmap, unsigned long from, unsigned long num,
				     bool turn_on)
{
	if (turn_on)
		bitmap_clear(bitmap, static_cast<unsigned int>(from), static_cast<unsigned int>(num));
	else
		bitmap_set(bitmap, static_cast<unsigned int>(from), static_cast<unsigned int>(num));
	unsigned int last = 0;
	for (unsigned int i = 0; i < IO_BITMAP_LONGS; i++)
		if (bitmap[i] != ~0ul)
			last = i;
	return (last + 1) * sizeof(unsigned long);
}

#ifndef KORVA_HOST
struct pt_regs;
struct task_struct;
long ksys_ioperm(unsigned long from, unsigned long num, int turn_on);
long ksys_iopl(unsigned int level, pt_regs *regs);
// The task switch's half: this processor's copy follows the next thread.
void switch_io_bitmap(task_struct *prev, task_struct *next);
#endif
