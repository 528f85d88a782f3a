// The host clock for benchmarks.
#include <time.h>

extern "C" unsigned long long korva_bench_now_ns(void)
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<unsigned long long>(ts.tv_sec) * 1000000000ull + ts.tv_nsec;
}
