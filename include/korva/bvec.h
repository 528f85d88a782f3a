#pragma once
// A fragment of a page.
#include <korva/types.h>

struct page;

struct bio_vec {
	page *bv_page;
	unsigned int bv_len;
	unsigned int bv_offset;
};
static_assert(sizeof(bio_vec) == 16);
