#pragma once
// Read-copy-update: readers run without locks while updaters wait for a
// grace period (or queue a callback for after one) before freeing what
// readers might still see.
#include <korva/compiler.h>
#include <korva/types.h>

#include <korva/rcu_types.h>

#define rcu_assign_pointer(p, v) __atomic_store_n(&(p), (v), __ATOMIC_RELEASE)
#define RCU_INIT_POINTER(p, v) WRITE_ONCE(p, v)
#define rcu_dereference_raw(p) __atomic_load_n(&(p), __ATOMIC_CONSUME)
#define rcu_dereference(p) rcu_dereference_raw(p)
#define rcu_dereference_sched(p) rcu_dereference_raw(p)
#define rcu_dereference_bh(p) rcu_dereference_raw(p)
#define rcu_dereference_check(p, c) rcu_dereference_raw(p)
#define rcu_dereference_protected(p, c) (p)
#define rcu_access_pointer(p) READ_ONCE(p)

// Offsets below this value in a callback's function field name the place
// of the rcu_head in an object that is to be kfree'd.
constexpr unsigned long RCU_KFREE_OFFSET_LIMIT = 4096;
inline bool __is_kfree_rcu_offset(unsigned long offset) { return offset < RCU_KFREE_OFFSET_LIMIT; }

#ifdef KORVA_HOST
// Host programs, whose threads stand in for processors, get real grace
// periods from a small reader-slot scheme (tests/host/shim_kernel_side.cpp);
// a callback runs once a grace period has passed, in the caller.
struct task_struct;
void host_rcu_read_lock(void);
void host_rcu_read_unlock(void);
void host_synchronize_rcu(void);
inline void call_rcu(rcu_head *head, rcu_callback_t func)
{
	host_synchronize_rcu();
	head->func = func;
	func(head);
}
inline void call_rcu_sched(rcu_head *head, rcu_callback_t func) { call_rcu(head, func); }
inline void synchronize_rcu() { host_synchronize_rcu(); }
inline void synchronize_sched() { host_synchronize_rcu(); }
inline void synchronize_rcu_expedited() { host_synchronize_rcu(); }
inline void rcu_barrier() { barrier(); }
inline void rcu_barrier_sched() { barrier(); }
inline void rcu_read_lock() { host_rcu_read_lock(); }
inline void rcu_read_unlock() { host_rcu_read_unlock(); }
inline void rcu_read_lock_task(task_struct *) { host_rcu_read_lock(); }
inline void rcu_read_unlock_task(task_struct *) { host_rcu_read_unlock(); }
inline void rcu_read_lock_sched() { host_rcu_read_lock(); }
inline void rcu_read_unlock_sched() { host_rcu_read_unlock(); }
inline void rcu_read_lock_bh() { host_rcu_read_lock(); }
inline void rcu_read_unlock_bh() { host_rcu_read_unlock(); }
inline void rcu_irq_enter() {}
inline void rcu_irq_exit() {}
inline void rcu_check_callbacks(int) {}
#else
#include <korva/preempt.h>
#include <korva/kernel.h>
#include <korva/sched.h>

void __rcu_read_lock(void);
void __rcu_read_unlock(void);
void rcu_read_unlock_special(task_struct *t);
// Readers only count their nesting in the task; the work of an outermost
// unlock by a reader that was preempted, boosted or owes an expedited
// quiescent state is out of line.
// The _task forms take the running task from callers that already hold it
// (the sleeping-lock fast paths): every read of current is a per-CPU load.
__always_inline void rcu_read_lock_task(task_struct *t)
{
	t->rcu_read_lock_nesting++;
	barrier();
}
__always_inline void rcu_read_lock() { rcu_read_lock_task(current); }
__always_inline void rcu_read_unlock_task(task_struct *t)
{
	if (t->rcu_read_lock_nesting != 1) {
		barrier();
		--t->rcu_read_lock_nesting;
		return;
	}
	barrier();
	// Negative while the special work runs, so that a reader in an
	// interrupt meanwhile does not take this exit too.
	t->rcu_read_lock_nesting = INT_MIN;
	barrier();
	if (unlikely(READ_ONCE(t->rcu_read_unlock_special.s)))
		rcu_read_unlock_special(t);
	barrier();
	t->rcu_read_lock_nesting = 0;
}
__always_inline void rcu_read_unlock() { rcu_read_unlock_task(current); }
// Sections with preemption disabled are readers of the sched flavour.
inline void rcu_read_lock_sched()
{
	preempt_disable();
}
inline void rcu_read_unlock_sched()
{
	preempt_enable();
}
// Every "bh" reader is a reader of the preemptible flavour here.
void local_bh_disable(void);
void local_bh_enable(void);
inline void rcu_read_lock_bh()
{
	local_bh_disable();
	__rcu_read_lock();
}
inline void rcu_read_unlock_bh()
{
	__rcu_read_unlock();
	local_bh_enable();
}

void call_rcu(rcu_head *head, rcu_callback_t func);
void call_rcu_sched(rcu_head *head, rcu_callback_t func);
inline void call_rcu_bh(rcu_head *head, rcu_callback_t func) { call_rcu(head, func); }
void kfree_call_rcu(rcu_head *head, rcu_callback_t func);
void synchronize_rcu(void);
void synchronize_sched(void);
inline void synchronize_rcu_bh() { synchronize_rcu(); }
void synchronize_rcu_expedited(void);
void synchronize_sched_expedited(void);
inline void synchronize_rcu_bh_expedited() { synchronize_rcu_expedited(); }
void rcu_barrier(void);
void rcu_barrier_sched(void);
void call_rcu_tasks(rcu_head *head, rcu_callback_t func);
void synchronize_rcu_tasks(void);
void rcu_barrier_tasks(void);
// Prints where each grace-period kthread waits and the outstanding requests.
void show_rcu_gp_kthreads(void);
void exit_tasks_rcu_start(void);
void exit_tasks_rcu_finish(void);
inline void rcu_barrier_bh() { rcu_barrier(); }
unsigned long get_state_synchronize_rcu(void);
void cond_synchronize_rcu(unsigned long oldstate);
unsigned long get_state_synchronize_sched(void);
void cond_synchronize_sched(unsigned long oldstate);
unsigned long rcu_get_gp_seq(void);
unsigned long rcu_sched_get_gp_seq(void);
bool rcu_is_watching(void);

// Hooks of the scheduler, the idle loop, interrupt entry and the tick.
void rcu_note_context_switch(bool preempt);
void rcu_check_callbacks(int user);
void rcu_all_qs(void);
void rcu_idle_enter(void);
void rcu_idle_exit(void);
void rcu_user_enter(void);
void rcu_user_exit(void);
void rcu_irq_enter(void);
void rcu_irq_exit(void);
void rcu_irq_enter_irqson(void);
void rcu_irq_exit_irqson(void);
void rcu_nmi_enter(void);
void rcu_nmi_exit(void);
int rcu_needs_cpu(u64 basemono, u64 *nextevt);
void rcu_cpu_starting(unsigned int cpu);
void rcu_report_dead(unsigned int cpu);
void rcutree_migrate_callbacks(int cpu);
int rcutree_prepare_cpu(unsigned int cpu);
int rcutree_online_cpu(unsigned int cpu);
int rcutree_offline_cpu(unsigned int cpu);
int rcutree_dying_cpu(unsigned int cpu);
int rcutree_dead_cpu(unsigned int cpu);
void exit_rcu(void);
void rcu_init_nohz(void);
void rcu_expedite_gp(void);
void rcu_unexpedite_gp(void);
bool rcu_gp_is_normal(void);
bool rcu_gp_is_expedited(void);
extern int rcu_scheduler_active;
constexpr int RCU_SCHEDULER_INACTIVE = 0;
constexpr int RCU_SCHEDULER_INIT = 1;
constexpr int RCU_SCHEDULER_RUNNING = 2;
#endif

// Frees the object that holds `field` after a grace period.
#define kfree_rcu(ptr, field)                                                                     \
	kfree_call_rcu(&(ptr)->field,                                                             \
		       reinterpret_cast<rcu_callback_t>(__builtin_offsetof(__typeof__(*(ptr)), field)))
