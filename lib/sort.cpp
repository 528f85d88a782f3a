// Heap sort (no quadratic worst case, no extra memory) and binary search.
#include <korva/sort.h>
#include <korva/unaligned.h>

namespace {
void u32_swap(void *a, void *b, int size)
{
	u32 t = korva_load_unaligned<u32>(a);
	korva_store_unaligned(a, korva_load_unaligned<u32>(b));
	korva_store_unaligned(b, t);
}

void u64_swap(void *a, void *b, int size)
{
	u64 t = korva_load_unaligned<u64>(a);
	korva_store_unaligned(a, korva_load_unaligned<u64>(b));
	korva_store_unaligned(b, t);
}

void generic_swap(void *a, void *b, int size)
{
	char *x = static_cast<char *>(a), *y = static_cast<char *>(b);
	do {
		char t = *x;
		*x++ = *y;
		*y++ = t;
	} while (--size > 0);
}
} // namespace

void sort(void *base, size_t num, size_t size, cmp_func_t cmp_func, swap_func_t swap_func)
{
	char *b = static_cast<char *>(base);
	// Positions are byte offsets; the caller keeps num * size below 2^31.
	int isize = static_cast<int>(size);
	int i = (static_cast<int>(num) / 2 - 1) * isize, n = static_cast<int>(num) * isize;

	if (!swap_func)
		swap_func = size == 4 ? u32_swap : size == 8 ? u64_swap : generic_swap;

	auto sift_down = [&](int r, int limit) {
		for (int c; r * 2 + isize < limit; r = c) {
			c = r * 2 + isize;
			if (c < limit - isize && cmp_func(b + c, b + c + isize) < 0)
				c += isize;
			if (cmp_func(b + r, b + c) >= 0)
				break;
			swap_func(b + r, b + c, isize);
		}
	};

	for (; i >= 0; i -= isize)
		sift_down(i, n);
	for (i = n - isize; i > 0; i -= isize) {
		swap_func(b, b + i, isize);
		sift_down(0, i);
	}
}

void *bsearch(const void *key, const void *base, size_t num, size_t size, cmp_func_t cmp)
{
	const char *b = static_cast<const char *>(base);
	while (num > 0) {
		const char *pivot = b + (num >> 1) * size;
		int result = cmp(key, pivot);
		if (result == 0)
			return const_cast<char *>(pivot);
		if (result > 0) {
			b = pivot + size;
			num--;
		}
		num >>= 1;
	}
	return nullptr;
}
