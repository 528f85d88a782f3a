#pragma once
// Cross-calls: run a function on other processors in their interrupt
// context, optionally waiting until it has run.
#include <korva/compiler.h>
#include <korva/gfp.h>
#include <korva/cpumask.h>
#include <korva/llist.h>
#include <korva/preempt.h>
#include <korva/smp.h>

using smp_call_func_t = void (*)(void *info);

constexpr unsigned int CSD_FLAG_LOCK = 0x1;
constexpr unsigned int CSD_FLAG_SYNCHRONOUS = 0x2;

struct alignas(32) __call_single_data {
	llist_node llist;
	smp_call_func_t func;
	void *info;
	unsigned int flags;
};
using call_single_data_t = __call_single_data;
static_assert(sizeof(call_single_data_t) == 32);

int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait);
int smp_call_function_single_async(int cpu, call_single_data_t *csd);
void smp_call_function_many(const cpumask *mask, smp_call_func_t func, void *info, bool wait);
int smp_call_function(smp_call_func_t func, void *info, int wait);
int smp_call_function_any(const cpumask *mask, smp_call_func_t func, void *info, int wait);
int on_each_cpu(smp_call_func_t func, void *info, int wait);
void on_each_cpu_mask(const cpumask *mask, smp_call_func_t func, void *info, bool wait);
void kick_all_cpus_sync(void);
// Calls func on every online processor for which cond_func (run here, with
// preemption disabled) holds, this one included.
void on_each_cpu_cond(bool (*cond_func)(int cpu, void *info), smp_call_func_t func, void *info, bool wait,
		      gfp_t gfp_flags);
void wake_up_all_idle_cpus(void);
// Runs func(data) in process context on cpu (a system work item) and sleeps
// until it returned; phys also pins a virtual processor to that physical one.
int smp_call_on_cpu(unsigned int cpu, int (*func)(void *), void *data, bool phys);
void generic_smp_call_function_single_interrupt(void);
void generic_smp_call_function_interrupt(void);
int smpcfd_prepare_cpu(unsigned int cpu);
int smpcfd_dead_cpu(unsigned int cpu);
int smpcfd_dying_cpu(unsigned int cpu);
void call_function_init(void);
extern unsigned int setup_max_cpus;

inline int get_cpu()
{
	preempt_disable();
	return smp_processor_id();
}
inline void put_cpu() { preempt_enable(); }
