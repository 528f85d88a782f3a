// Host side of the micro-benchmarks: a monotonic clock and main().
#include <time.h>

extern "C" unsigned long long bench_now_ns(void)
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<unsigned long long>(ts.tv_sec) * 1000000000ull + ts.tv_nsec;
}

extern "C" int bench_main(int argc, char **argv);

int main(int argc, char **argv) { return bench_main(argc, argv); }
