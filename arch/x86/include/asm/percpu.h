#pragma once
// x86 per-CPU access: GS-relative on the kernel; on the host each test
// thread stands in for one CPU (host_set_this_cpu) and reads its offset
// from a thread-local.
#include <korva/compiler.h>

#ifdef KORVA_HOST
extern thread_local unsigned long host_this_cpu_off;
__always_inline unsigned long arch_this_cpu_off() { return host_this_cpu_off; }
#define arch_this_cpu_read(var) (*this_cpu_ptr(&(var)))
#define arch_this_cpu_write(var, val) (*this_cpu_ptr(&(var)) = (val))
#define arch_this_cpu_add(var, val) (*this_cpu_ptr(&(var)) += (val))
#define arch_this_cpu_add_return(var, val) (*this_cpu_ptr(&(var)) += (val))
// Host programs: copy the per-CPU section for ncpus CPUs; the calling
// thread becomes CPU 0. Threads call host_set_this_cpu to become a CPU.
void host_percpu_setup(unsigned int ncpus);
void host_set_this_cpu(unsigned int cpu);
void host_run_cpus(unsigned int ncpus, void (*fn)(unsigned int cpu, void *arg), void *arg);
#else
DECLARE_PER_CPU(unsigned long, this_cpu_off);

template <typename T> __always_inline T percpu_read_gs(const T &var)
{
	static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
	T val;
	asm volatile("mov %%gs:%1, %0" : "=r"(val) : "m"(var));
	return val;
}
template <typename T, typename V> __always_inline void percpu_write_gs(T &var, V v)
{
	static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
	T val = static_cast<T>(v);
	asm volatile("mov %1, %%gs:%0" : "+m"(var) : "r"(val));
}
template <typename T, typename V> __always_inline void percpu_add_gs(T &var, V v)
{
	static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
	T val = static_cast<T>(v);
	// A constant goes in as an immediate, so the sized forms.
	if constexpr (sizeof(T) == 1)
		asm volatile("addb %1, %%gs:%0" : "+m"(var) : "qi"(val) : "cc");
	else if constexpr (sizeof(T) == 2)
		asm volatile("addw %1, %%gs:%0" : "+m"(var) : "ri"(val) : "cc");
	else if constexpr (sizeof(T) == 4)
		asm volatile("addl %1, %%gs:%0" : "+m"(var) : "ri"(val) : "cc");
	else
		asm volatile("addq %1, %%gs:%0" : "+m"(var) : "re"(val) : "cc");
}
// One instruction, so no preemption or interrupt can split it.
template <typename T, typename V> __always_inline T percpu_add_return_gs(T &var, V v)
{
	static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
	T val = static_cast<T>(v);
	T add = val;
	asm volatile("xadd %0, %%gs:%1" : "+r"(val), "+m"(var) : : "cc");
	return static_cast<T>(val + add);
}
__always_inline unsigned long arch_this_cpu_off() { return percpu_read_gs(this_cpu_off); }
#define arch_this_cpu_read(var) percpu_read_gs(var)
#define arch_this_cpu_write(var, val) percpu_write_gs(var, val)
#define arch_this_cpu_add(var, val) percpu_add_gs(var, val)
#define arch_this_cpu_add_return(var, val) percpu_add_return_gs(var, val)
#endif
