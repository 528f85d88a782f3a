// Sorting and searching exception tables.
#include <korva/extable.h>

namespace {
int cmp_ex(const exception_table_entry *a, const exception_table_entry *b)
{
	unsigned long x = ex_to_insn(a), y = ex_to_insn(b);
	return x > y ? 1 : x < y ? -1 : 0;
}

// Each field moves by the distance between the two entries.
void swap_ex(exception_table_entry *a, exception_table_entry *b)
{
	s32 delta = static_cast<s32>(reinterpret_cast<char *>(b) - reinterpret_cast<char *>(a));
	exception_table_entry t = *a;
	a->insn = b->insn + delta;
	a->fixup = b->fixup + delta;
	a->handler = b->handler + delta;
	b->insn = t.insn - delta;
	b->fixup = t.fixup - delta;
	b->handler = t.handler - delta;
}

void sift_down(exception_table_entry *base, size_t root, size_t n)
{
	for (size_t child; (child = 2 * root + 1) < n; root = child) {
		if (child + 1 < n && cmp_ex(&base[child], &base[child + 1]) < 0)
			child++;
		if (cmp_ex(&base[root], &base[child]) >= 0)
			return;
		swap_ex(&base[root], &base[child]);
	}
}
} // namespace

void sort_extable(exception_table_entry *start, exception_table_entry *finish)
{
	size_t n = static_cast<size_t>(finish - start);
	if (n < 2)
		return;
	for (size_t i = n / 2; i-- > 0;)
		sift_down(start, i, n);
	for (size_t end = n - 1; end > 0; end--) {
		swap_ex(&start[0], &start[end]);
		sift_down(start, 0, end);
	}
}

const exception_table_entry *search_extable(const exception_table_entry *base, size_t num,
					    unsigned long value)
{
	size_t lo = 0, hi = num;
	while (lo < hi) {
		size_t mid = lo + (hi - lo) / 2;
		unsigned long insn = ex_to_insn(&base[mid]);
		if (insn == value)
			return &base[mid];
		if (insn < value)
			lo = mid + 1;
		else
			hi = mid;
	}
	return nullptr;
}
