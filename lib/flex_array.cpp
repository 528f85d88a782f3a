// Flexible arrays over page-sized parts.
#include <korva/errno.h>
#include <korva/flex_array.h>
#include <korva/slab.h>
#include <korva/string.h>

namespace {

bool elements_fit_in_base(const flex_array *fa)
{
	u64 data_size = static_cast<u64>(fa->element_size) * fa->total_nr_elements;
	return data_size <= FLEX_ARRAY_BASE_BYTES_LEFT;
}

flex_array_part *base_part(flex_array *fa)
{
	return reinterpret_cast<flex_array_part *>(&fa->parts[0]);
}

// Divides by the elements per part through the precomputed reciprocal.
unsigned int fa_element_to_part_nr(const flex_array *fa, unsigned int element_nr)
{
	return reciprocal_divide(element_nr, fa->reciprocal_elems);
}

size_t index_inside_part(const flex_array *fa, unsigned int element_nr, unsigned int part_nr)
{
	unsigned int part_offset = element_nr - part_nr * fa->elems_per_part;
	return static_cast<size_t>(part_offset) * fa->element_size;
}

flex_array_part *fa_get_part(flex_array *fa, unsigned int part_nr, gfp_t flags)
{
	flex_array_part *part = fa->parts[part_nr];
	if (!part) {
		part = static_cast<flex_array_part *>(kmalloc(sizeof(flex_array_part), flags));
		if (!part)
			return nullptr;
		if (!(flags & __GFP_ZERO))
			memset(part, FLEX_ARRAY_FREE, sizeof(flex_array_part));
		fa->parts[part_nr] = part;
	}
	return part;
}

bool part_is_free(const flex_array_part *part)
{
	for (char c : part->elements)
		if (static_cast<u8>(c) != FLEX_ARRAY_FREE)
			return false;
	return true;
}

// The element's address, or NULL when its part is missing.
char *element_address(flex_array *fa, unsigned int element_nr)
{
	unsigned int part_nr = 0;
	flex_array_part *part;
	if (elements_fit_in_base(fa)) {
		part = base_part(fa);
	} else {
		part_nr = fa_element_to_part_nr(fa, element_nr);
		part = fa->parts[part_nr];
		if (!part)
			return nullptr;
	}
	return &part->elements[index_inside_part(fa, element_nr, part_nr)];
}

} // namespace

flex_array *flex_array_alloc(int element_size, unsigned int total, gfp_t flags)
{
	int elems_per_part = 0;
	struct reciprocal_value reciprocal_elems = {};
	u64 max_size = 0;

	if (element_size < 0)
		return nullptr;
	// Elements larger than a part fit nowhere; a zero size stores nothing.
	if (element_size > 0 && static_cast<size_t>(element_size) <= FLEX_ARRAY_PART_SIZE) {
		elems_per_part = FLEX_ARRAY_PART_SIZE / element_size;
		reciprocal_elems = reciprocal_value(elems_per_part);
		max_size = static_cast<u64>(FLEX_ARRAY_NR_BASE_PTRS) * elems_per_part;
	}
	if (total > max_size)
		return nullptr;

	auto *fa = static_cast<flex_array *>(kzalloc(sizeof(flex_array), flags));
	if (!fa)
		return nullptr;
	fa->element_size = element_size;
	fa->total_nr_elements = total;
	fa->elems_per_part = elems_per_part;
	fa->reciprocal_elems = reciprocal_elems;
	if (elements_fit_in_base(fa) && !(flags & __GFP_ZERO))
		memset(&fa->parts[0], FLEX_ARRAY_FREE, FLEX_ARRAY_BASE_BYTES_LEFT);
	return fa;
}

void flex_array_free_parts(flex_array *fa)
{
	if (elements_fit_in_base(fa))
		return;
	for (flex_array_part *&part : fa->parts) {
		kfree(part);
		part = nullptr;
	}
}

void flex_array_free(flex_array *fa)
{
	flex_array_free_parts(fa);
	kfree(fa);
}

int flex_array_put(flex_array *fa, unsigned int element_nr, const void *src, gfp_t flags)
{
	if (element_nr >= fa->total_nr_elements)
		return -ENOSPC;
	if (!fa->element_size)
		return 0;
	unsigned int part_nr = 0;
	flex_array_part *part;
	if (elements_fit_in_base(fa)) {
		part = base_part(fa);
	} else {
		part_nr = fa_element_to_part_nr(fa, element_nr);
		part = fa_get_part(fa, part_nr, flags);
		if (!part)
			return -ENOMEM;
	}
	memcpy(&part->elements[index_inside_part(fa, element_nr, part_nr)], src, fa->element_size);
	return 0;
}

int flex_array_clear(flex_array *fa, unsigned int element_nr)
{
	if (element_nr >= fa->total_nr_elements)
		return -ENOSPC;
	if (!fa->element_size)
		return 0;
	char *dst = element_address(fa, element_nr);
	if (!dst)
		return -EINVAL;
	memset(dst, FLEX_ARRAY_FREE, fa->element_size);
	return 0;
}

int flex_array_prealloc(flex_array *fa, unsigned int start, unsigned int nr_elements, gfp_t flags)
{
	if (!start && !nr_elements)
		return 0;
	if (start >= fa->total_nr_elements)
		return -ENOSPC;
	if (!nr_elements)
		return 0;
	// In 64 bits, so that a huge count cannot wrap back into range.
	u64 end = static_cast<u64>(start) + nr_elements - 1;
	if (end >= fa->total_nr_elements)
		return -ENOSPC;
	if (!fa->element_size || elements_fit_in_base(fa))
		return 0;
	unsigned int start_part = fa_element_to_part_nr(fa, start);
	unsigned int end_part = fa_element_to_part_nr(fa, static_cast<unsigned int>(end));
	for (unsigned int part_nr = start_part; part_nr <= end_part; part_nr++)
		if (!fa_get_part(fa, part_nr, flags))
			return -ENOMEM;
	return 0;
}

void *flex_array_get(flex_array *fa, unsigned int element_nr)
{
	if (!fa->element_size || element_nr >= fa->total_nr_elements)
		return nullptr;
	return element_address(fa, element_nr);
}

void *flex_array_get_ptr(flex_array *fa, unsigned int element_nr)
{
	void **p = static_cast<void **>(flex_array_get(fa, element_nr));
	return p ? *p : nullptr;
}

int flex_array_shrink(flex_array *fa)
{
	if (!fa->total_nr_elements || !fa->element_size || elements_fit_in_base(fa))
		return 0;
	int ret = 0;
	for (flex_array_part *&part : fa->parts) {
		if (part && part_is_free(part)) {
			kfree(part);
			part = nullptr;
			ret++;
		}
	}
	return ret;
}
