#pragma once
// INTERIM (docs/interim.md): per-CPU memory handed out from one static
// per-CPU area until the per-CPU allocator exists. The result is a per-CPU
// pointer: per_cpu_ptr and this_cpu_ptr reach each CPU's copy.
#include <korva/types.h>

// size bytes aligned to align (a power of two up to 64), zeroed on every
// possible CPU; NULL when the area is full.
void *percpu_pool_alloc_interim(size_t size, size_t align);
void percpu_pool_free_interim(void *ptr);
