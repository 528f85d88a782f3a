#pragma once
// In-kernel benchmarks. A benchmark registers a function that performs a
// given number of operations; the test image runs the ones named by
// "kbench=<name>[,<name>]" (glob patterns, "*" for all) and reports guest
// instructions per operation over the console:
//
//   KBENCH: <name> <instructions per operation> insns/op n=<operations> goal <goal or ->
//
// Run under QEMU with -icount shift=0,sleep=off (tools/qemu-run --icount),
// the time-stamp counter advances once per executed instruction, so the
// figure is an instruction count, the same on every host and every run.
// Benchmarks are collected through the "kbench_cases" linker section.
#include <asm/msr.h>
#include <korva/compiler.h>
#include <korva/types.h>

struct kbench_case {
	const char *name;
	void (*fn)(unsigned long ops);
	// Instructions per operation the benchmark aims to stay at or below; 0
	// for none.
	unsigned long goal;
	// Online processors the benchmark needs; with fewer it is skipped.
	unsigned int min_cpus;
	// Fewest operations per run, for a benchmark whose every run carries a
	// set-up as long as many operations: its cost cancels only when the
	// runs compared are long enough for the operations to outweigh its
	// noise.
	unsigned long min_ops;
};

// Runs the benchmarks matching filter; returns how many ran.
int kbench_run(const char *filter);

// Ticks of the running call spent in steps that only prepare the next
// operation (putting a woken task back to sleep, say): the runner takes
// them off the call's figure, so only the operation itself is counted.
extern u64 kbench_untimed_ticks;

// Brackets such a step: u64 t = kbench_untimed_begin(); ...;
// kbench_untimed_end(t);
static inline u64 kbench_untimed_begin(void) { return rdtsc(); }
static inline void kbench_untimed_end(u64 t0) { kbench_untimed_ticks += rdtsc() - t0; }

#define KBENCH_GOAL(name, goal)                                                                 \
	static void kbench_fn_##name(unsigned long ops);                                         \
	__attribute__((section("kbench_cases"), used, aligned(8))) static const kbench_case     \
		kbench_case_##name = {#name, kbench_fn_##name, goal};                            \
	static void kbench_fn_##name(unsigned long ops)
#define KBENCH(name) KBENCH_GOAL(name, 0)
#define KBENCH_GOAL_MIN_OPS(name, goal, min_ops)                                                \
	static void kbench_fn_##name(unsigned long ops);                                         \
	__attribute__((section("kbench_cases"), used, aligned(8))) static const kbench_case     \
		kbench_case_##name = {#name, kbench_fn_##name, goal, 0, min_ops};                \
	static void kbench_fn_##name(unsigned long ops)
#define KBENCH_MIN_OPS(name, min_ops) KBENCH_GOAL_MIN_OPS(name, 0, min_ops)
// A benchmark across processors. The emulator cannot count instructions
// with several processors (a processor spinning on PAUSE starves the others
// of their turn), so such runs go without counting and the figure is
// time-stamp-counter ticks instead.
#define KBENCH_SMP(name, cpus)                                                                  \
	static void kbench_fn_##name(unsigned long ops);                                         \
	__attribute__((section("kbench_cases"), used, aligned(8))) static const kbench_case     \
		kbench_case_##name = {#name, kbench_fn_##name, 0, cpus};                         \
	static void kbench_fn_##name(unsigned long ops)
