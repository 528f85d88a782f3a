// The host's monotonic clock for the benchmarks.
#include <time.h>

extern "C" unsigned long long bench_now_ns()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000000ULL + ts.tv_nsec;
}
