#pragma once
// Per-CPU allocator of interrupt vectors: system bits, normal and managed
// allocations, and global reservations. Callers hold the owner's lock.
#include <korva/bitmap.h>
#include <korva/cpumask.h>
#include <korva/types.h>

constexpr unsigned int IRQ_MATRIX_BITS = 256;

struct cpumap {
	unsigned int available;
	unsigned int allocated;
	unsigned int managed;
	unsigned int managed_allocated;
	bool initialized;
	bool online;
	unsigned long alloc_map[BITS_TO_LONGS(IRQ_MATRIX_BITS)];
	unsigned long managed_map[BITS_TO_LONGS(IRQ_MATRIX_BITS)];
};

struct irq_matrix {
	unsigned int matrix_bits;
	unsigned int alloc_start;
	unsigned int alloc_end;
	unsigned int alloc_size;
	unsigned int global_available;
	unsigned int global_reserved;
	unsigned int systembits_inalloc;
	unsigned int total_allocated;
	unsigned int online_maps;
	cpumap *maps; // per-CPU: reached with per_cpu_ptr
	unsigned long scratch_map[BITS_TO_LONGS(IRQ_MATRIX_BITS)];
	unsigned long system_map[BITS_TO_LONGS(IRQ_MATRIX_BITS)];
};

irq_matrix *irq_alloc_matrix(unsigned int matrix_bits, unsigned int alloc_start, unsigned int alloc_end);
void irq_matrix_online(irq_matrix *m);
void irq_matrix_offline(irq_matrix *m);
void irq_matrix_assign_system(irq_matrix *m, unsigned int bit, bool replace);
void irq_matrix_assign(irq_matrix *m, unsigned int bit);
int irq_matrix_reserve_managed(irq_matrix *m, const cpumask *msk);
void irq_matrix_remove_managed(irq_matrix *m, const cpumask *msk);
int irq_matrix_alloc_managed(irq_matrix *m, const cpumask *msk, unsigned int *mapped_cpu);
void irq_matrix_reserve(irq_matrix *m);
void irq_matrix_remove_reserved(irq_matrix *m);
int irq_matrix_alloc(irq_matrix *m, const cpumask *msk, bool reserved, unsigned int *mapped_cpu);
void irq_matrix_free(irq_matrix *m, unsigned int cpu, unsigned int bit, bool managed);
unsigned int irq_matrix_available(irq_matrix *m, bool cpudown);
unsigned int irq_matrix_reserved(irq_matrix *m);
unsigned int irq_matrix_allocated(irq_matrix *m);
// The debug dump into a buffer; returns its length.
long irq_matrix_debug_show(char *buf, size_t size, irq_matrix *m, int ind);

// The operations on "the calling CPU" with the CPU named, for CPU bring-up
// code and tests that act for another CPU.
void __irq_matrix_online(irq_matrix *m, unsigned int cpu);
void __irq_matrix_offline(irq_matrix *m, unsigned int cpu);
void __irq_matrix_assign_system(irq_matrix *m, unsigned int cpu, unsigned int bit, bool replace);
void __irq_matrix_assign(irq_matrix *m, unsigned int cpu, unsigned int bit);
