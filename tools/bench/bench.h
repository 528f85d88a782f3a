#pragma once
// Shared by the host micro-benchmarks: the host's monotonic clock.
extern "C" unsigned long long korva_bench_now_ns(void);
