#pragma once
// Preemption control. The count's fields: preemption-disable depth in bits
// 0-7, soft-interrupt count in 8-15, hard-interrupt count in 16-19, NMI in
// 20-23; need-resched is folded into bit 31 (asm/preempt.h).
#include <asm/preempt.h>
#include <korva/compiler.h>

constexpr int PREEMPT_BITS = 8, SOFTIRQ_BITS = 8, HARDIRQ_BITS = 4, NMI_BITS = 4;
constexpr int PREEMPT_SHIFT = 0;
constexpr int SOFTIRQ_SHIFT = PREEMPT_SHIFT + PREEMPT_BITS;
constexpr int HARDIRQ_SHIFT = SOFTIRQ_SHIFT + SOFTIRQ_BITS;
constexpr int NMI_SHIFT = HARDIRQ_SHIFT + HARDIRQ_BITS;
constexpr int PREEMPT_OFFSET = 1 << PREEMPT_SHIFT;
constexpr int SOFTIRQ_OFFSET = 1 << SOFTIRQ_SHIFT;
constexpr int HARDIRQ_OFFSET = 1 << HARDIRQ_SHIFT;
constexpr int NMI_OFFSET = 1 << NMI_SHIFT;
constexpr int PREEMPT_MASK = ((1 << PREEMPT_BITS) - 1) << PREEMPT_SHIFT;
constexpr int SOFTIRQ_MASK = ((1 << SOFTIRQ_BITS) - 1) << SOFTIRQ_SHIFT;
constexpr int HARDIRQ_MASK = ((1 << HARDIRQ_BITS) - 1) << HARDIRQ_SHIFT;
constexpr int NMI_MASK = ((1 << NMI_BITS) - 1) << NMI_SHIFT;
constexpr int SOFTIRQ_DISABLE_OFFSET = 2 * SOFTIRQ_OFFSET;

__always_inline int hardirq_count() { return preempt_count() & HARDIRQ_MASK; }
__always_inline int softirq_count() { return preempt_count() & SOFTIRQ_MASK; }
__always_inline int irq_count() { return preempt_count() & (HARDIRQ_MASK | SOFTIRQ_MASK | NMI_MASK); }
__always_inline bool in_irq() { return hardirq_count() != 0; }
__always_inline bool in_interrupt() { return irq_count() != 0; }
__always_inline bool in_nmi() { return (preempt_count() & NMI_MASK) != 0; }
__always_inline bool in_task() { return !(preempt_count() & (NMI_MASK | HARDIRQ_MASK | SOFTIRQ_OFFSET)); }

// Entered when preempt_enable finds the count 0 with a reschedule due; the
// scheduler defines it.
void preempt_schedule(void);
// Entered when preempt_enable finds a lazy request (fair-over-fair
// preemption) pending and no immediate one; it acts only when the count
// dropped to 0.
void preempt_lazy_check(void);

__always_inline void preempt_disable()
{
	__preempt_count_add(1);
	barrier();
}
__always_inline void preempt_enable_no_resched()
{
	barrier();
	__preempt_count_sub(1);
}
// The lazy request is a flag of the running task, tested inline: the call
// out is made only while one is pending, not on every outermost release,
// and preempt_lazy_check itself decides whether preemption is now enabled.
__always_inline void preempt_enable()
{
	barrier();
	if (unlikely(__preempt_count_dec_and_test()))
		preempt_schedule();
	else if (unlikely(current_need_resched_lazy()))
		preempt_lazy_check();
}

struct [[nodiscard]] preempt_guard {
	preempt_guard() { preempt_disable(); }
	~preempt_guard() { preempt_enable(); }
	preempt_guard(const preempt_guard &) = delete;
	preempt_guard &operator=(const preempt_guard &) = delete;
};
