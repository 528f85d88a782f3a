#pragma once
// Segment descriptors as the processor reads them from the GDT and LDT.
#include <korva/compiler.h>
#include <korva/types.h>

struct desc_struct {
	u16 limit0;
	u16 base0;
	u16 base1 : 8, type : 4, s : 1, dpl : 2, p : 1;
	u16 limit1 : 4, avl : 1, l : 1, d : 1, g : 1, base2 : 8;
} __packed;
static_assert(sizeof(desc_struct) == 8);

inline unsigned long get_desc_base(const desc_struct *desc)
{
	return desc->base0 | (static_cast<unsigned long>(desc->base1) << 16) |
	       (static_cast<unsigned long>(desc->base2) << 24);
}

inline unsigned long get_desc_limit(const desc_struct *desc)
{
	return desc->limit0 | (static_cast<unsigned long>(desc->limit1) << 16);
}
