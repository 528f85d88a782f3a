#pragma once
// Per-CPU variables. Every variable defined with DEFINE_PER_CPU lives in one
// section; each CPU gets its own copy of that section, reached by adding the
// CPU's offset to the variable's linked address. On the kernel the running
// CPU's offset sits in its GS base, so a this-CPU access is one GS-relative
// instruction; until the per-CPU set-up copies the section, CPU 0's offset is
// 0 and it uses the section in the image itself.
#include <korva/compiler.h>
#include <korva/cpumask.h>
#include <korva/types.h>

#ifdef KORVA_HOST
#define PER_CPU_SECTION "korva_percpu"
#else
#define PER_CPU_SECTION ".data..percpu"
#endif

#define DECLARE_PER_CPU(type, name) extern __typeof__(type) name
#define DEFINE_PER_CPU(type, name) __section(PER_CPU_SECTION) __typeof__(type) name
#define DEFINE_PER_CPU_ALIGNED(type, name)                                                       \
	__section(PER_CPU_SECTION) __aligned(64) __typeof__(type) name
#define DECLARE_PER_CPU_ALIGNED(type, name) extern __aligned(64) __typeof__(type) name

extern unsigned long __per_cpu_offset[NR_CPUS];

template <typename T> __always_inline T *per_cpu_ptr(T *ptr, unsigned int cpu)
{
	return reinterpret_cast<T *>(reinterpret_cast<unsigned long>(ptr) + __per_cpu_offset[cpu]);
}
#define per_cpu(var, cpu) (*per_cpu_ptr(&(var), (cpu)))

#include <asm/percpu.h>

// The running CPU's copy. The caller keeps the CPU (preemption or migration
// disabled) for as long as it uses the pointer.
template <typename T> __always_inline T *this_cpu_ptr(T *ptr)
{
	return reinterpret_cast<T *>(reinterpret_cast<unsigned long>(ptr) + arch_this_cpu_off());
}
#define raw_cpu_ptr(ptr) this_cpu_ptr(ptr)

// Single accesses to the running CPU's copy: each is one untearable
// instruction, safe against preemption between CPU choice and access.
#define this_cpu_read(var) arch_this_cpu_read(var)
#define this_cpu_write(var, val) arch_this_cpu_write(var, val)
#define this_cpu_add(var, val) arch_this_cpu_add(var, val)
#define this_cpu_add_return(var, val) arch_this_cpu_add_return(var, val)
#define this_cpu_sub(var, val) arch_this_cpu_add(var, -(val))
#define this_cpu_inc(var) arch_this_cpu_add(var, 1)
#define this_cpu_dec(var) arch_this_cpu_add(var, -1)
#define raw_cpu_read(var) this_cpu_read(var)
#define raw_cpu_write(var, val) this_cpu_write(var, val)
#define __this_cpu_read(var) this_cpu_read(var)
#define __this_cpu_write(var, val) this_cpu_write(var, val)
#define __this_cpu_add(var, val) this_cpu_add(var, val)
#define __this_cpu_inc(var) this_cpu_inc(var)
#define __this_cpu_dec(var) this_cpu_dec(var)

// The CPU number as the running CPU knows it.
DECLARE_PER_CPU(int, cpu_number);
