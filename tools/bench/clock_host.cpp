// The host clock for benchmarks and the row printer of bench.h.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

extern "C" unsigned long long korva_bench_now_ns(void)
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<unsigned long long>(ts.tv_sec) * 1000000000ull + ts.tv_nsec;
}

static int by_value(const void *a, const void *b)
{
	unsigned long long x = *static_cast<const unsigned long long *>(a);
	unsigned long long y = *static_cast<const unsigned long long *>(b);
	return x < y ? -1 : x > y;
}

extern "C" void korva_bench_row(const char *name, unsigned long long *ns, const char *ref,
				unsigned long long *ref_ns, int rounds, const char *goal)
{
	qsort(ns, rounds, sizeof(*ns), by_value);
	if (ref_ns) {
		qsort(ref_ns, rounds, sizeof(*ref_ns), by_value);
		printf("ROW|%s|%llu|%llu|%s|%llu|%llu|%s\n", name, ns[0], ns[rounds / 2], ref, ref_ns[0],
		       ref_ns[rounds / 2], goal ? goal : "-");
	} else {
		printf("ROW|%s|%llu|%llu|-|-|-|%s\n", name, ns[0], ns[rounds / 2], goal ? goal : "-");
	}
	fflush(stdout);
}
