#pragma once
// The preemption count is per CPU, with the need-resched flag folded in
// inverted at bit 31: the count and the flag together read 0 exactly when
// preemption is enabled and a reschedule is due, so preempt_enable tests
// both with one decrement.
#include <asm/irqflags.h>
#include <asm/thread_info.h>
#include <korva/percpu.h>

constexpr int PREEMPT_NEED_RESCHED = static_cast<int>(0x80000000u);
constexpr int PREEMPT_ENABLED = PREEMPT_NEED_RESCHED;
// Start-up runs with preemption disabled until the scheduler is ready.
constexpr int INIT_PREEMPT_COUNT = 1 + PREEMPT_ENABLED;

DECLARE_PER_CPU(int, __preempt_count);

__always_inline int preempt_count() { return raw_cpu_read(__preempt_count) & ~PREEMPT_NEED_RESCHED; }
__always_inline void preempt_count_set(int pc)
{
	int old = raw_cpu_read(__preempt_count);
	raw_cpu_write(__preempt_count, (old & PREEMPT_NEED_RESCHED) | (pc & ~PREEMPT_NEED_RESCHED));
}
__always_inline void set_preempt_need_resched()
{
	raw_cpu_write(__preempt_count, raw_cpu_read(__preempt_count) & ~PREEMPT_NEED_RESCHED);
}
__always_inline void clear_preempt_need_resched()
{
	raw_cpu_write(__preempt_count, raw_cpu_read(__preempt_count) | PREEMPT_NEED_RESCHED);
}
__always_inline bool test_preempt_need_resched()
{
	return !(raw_cpu_read(__preempt_count) & PREEMPT_NEED_RESCHED);
}
#ifdef KORVA_HOST
__always_inline void __preempt_count_add(int val)
{
	if (host_preempt_point)
		host_maybe_preempt();
	raw_cpu_write(__preempt_count, raw_cpu_read(__preempt_count) + val);
}
__always_inline void __preempt_count_sub(int val) { raw_cpu_write(__preempt_count, raw_cpu_read(__preempt_count) - val); }
// True when the count drops to 0 with a reschedule pending.
__always_inline bool __preempt_count_dec_and_test()
{
	int v = raw_cpu_read(__preempt_count) - 1;
	raw_cpu_write(__preempt_count, v);
	return v == 0;
}
#else
// One read-modify-write instruction on the per-CPU word each: they sit on
// every lock and unlock.
__always_inline void __preempt_count_add(int val)
{
	asm volatile("addl %1, %%gs:%0" : "+m"(__preempt_count) : "ri"(val) : "cc");
}
__always_inline void __preempt_count_sub(int val)
{
	asm volatile("subl %1, %%gs:%0" : "+m"(__preempt_count) : "ri"(val) : "cc");
}
// True when the count drops to 0 with a reschedule pending.
__always_inline bool __preempt_count_dec_and_test()
{
	bool zero;
	asm volatile("decl %%gs:%0" : "+m"(__preempt_count), "=@ccz"(zero));
	return zero;
}
#endif
// The running task's lazy reschedule request. The task record begins
// with its thread_info, so the flag word is read through the task pointer.
#ifdef KORVA_HOST
__always_inline bool current_need_resched_lazy() { return false; }
#else
struct task_struct;
DECLARE_PER_CPU(task_struct *, current_task);
__always_inline bool current_need_resched_lazy()
{
	const auto *ti = reinterpret_cast<const thread_info *>(raw_cpu_read(current_task));
	return (__atomic_load_n(&ti->flags, __ATOMIC_RELAXED) >> TIF_NEED_RESCHED_LAZY) & 1;
}
#endif
__always_inline bool should_resched(int offset) { return raw_cpu_read(__preempt_count) == offset; }
