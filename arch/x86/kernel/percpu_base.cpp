// The per-CPU offsets and the variables every CPU needs from its first
// instruction. CPU 0 starts at offset 0 (the image's own copy); the per-CPU
// set-up fills the table for every possible CPU.
#include <korva/percpu.h>

unsigned long __per_cpu_offset[NR_CPUS];
DEFINE_PER_CPU(unsigned long, this_cpu_off);
DEFINE_PER_CPU(int, cpu_number);
