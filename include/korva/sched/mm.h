#pragma once
// The address-space lifecycle: user references (the mappings live while
// one remains), record references, fork's copy and exit's release.
#include <korva/atomic.h>
#include <korva/mm_types.h>
#include <korva/mm_struct.h>

struct task_struct;
struct user_namespace;

mm_struct *mm_alloc(void);
mm_struct *mm_init(mm_struct *mm, task_struct *p, user_namespace *user_ns);
inline void mmgrab(mm_struct *mm) { atomic_inc(&mm->mm_count); }
void __mmdrop(mm_struct *mm);
inline void mmdrop(mm_struct *mm)
{
	if (unlikely(atomic_dec_and_test(&mm->mm_count)))
		__mmdrop(mm);
}
// The last reference's free runs after a grace period (task switches).
void mmdrop_delayed(mm_struct *mm);
inline void mmget(mm_struct *mm) { atomic_inc(&mm->mm_users); }
inline bool mmget_not_zero(mm_struct *mm) { return atomic_inc_not_zero(&mm->mm_users); }
void mmput(mm_struct *mm);
void mmput_async(mm_struct *mm);
mm_struct *get_task_mm(task_struct *task);
mm_struct *dup_mm(task_struct *tsk, mm_struct *oldmm);
void exit_mm_release(task_struct *tsk, mm_struct *mm);
void exec_mm_release(task_struct *tsk, mm_struct *mm);
void mm_update_next_owner(mm_struct *mm);
void exit_mm(void);

// Neighbours' parts of the lifecycle.
int dup_mmap(mm_struct *mm, mm_struct *oldmm);
void exit_mmap(mm_struct *mm);
u64 *pgd_alloc(mm_struct *mm);
void pgd_free(mm_struct *mm, u64 *pgd);
void set_dumpable(mm_struct *mm, int value);
int get_dumpable(mm_struct *mm);
void enter_lazy_tlb(mm_struct *mm, task_struct *tsk);
extern int suid_dumpable;

// Futex hooks of exit and exec (the futex code owns them).
constexpr int FUTEX_WAKE = 1;
long do_futex(u32 *uaddr, int op, u32 val, void *timeout, u32 *uaddr2, u32 val2, u32 val3);
void futex_exit_release(task_struct *tsk);
void futex_exec_release(task_struct *tsk);
