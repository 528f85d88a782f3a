#pragma once
// Dynamic per-CPU areas: one copy per possible CPU, reached through the
// handle with per_cpu_ptr() and this_cpu_ptr().
#include <korva/gfp.h>
#include <korva/percpu.h>
#include <korva/types.h>

constexpr size_t PCPU_MIN_ALLOC_SIZE = 4;
constexpr size_t PCPU_MIN_UNIT_SIZE = 32768;
constexpr size_t PAGE_SIZE_PCPU = 4096;
// The first chunk's dynamic region (bytes per CPU).
constexpr size_t PERCPU_DYNAMIC_AREA_SIZE = 48 * 1024;

void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp);
void *__alloc_percpu(size_t size, size_t align);
void *__alloc_reserved_percpu(size_t size, size_t align);
void free_percpu(void *ptr);
bool is_dynamic_percpu_handle(const void *ptr);
void pcpu_reset_for_test(void);

template <typename T> inline T *alloc_percpu() { return static_cast<T *>(__alloc_percpu(sizeof(T), alignof(T))); }
template <typename T> inline T *alloc_percpu_gfp(gfp_t gfp)
{
	return static_cast<T *>(__alloc_percpu_gfp(sizeof(T), alignof(T), gfp));
}
