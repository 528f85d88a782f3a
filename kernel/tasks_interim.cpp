// INTERIM (docs/interim.md): least forms of what the task lifecycle calls
// in neighbours not built yet. Each is weak: the owner's definition wins.
#include <korva/bug.h>
#include <korva/cred.h>
#include <korva/errno.h>
#include <korva/gfp.h>
#include <korva/mm_types.h>
#include <korva/pid.h>
#include <korva/sched.h>
#include <korva/sched/mm.h>
#include <korva/sched/signal.h>
#include <korva/sched/task.h>
#include <korva/slab.h>
#include <korva/string.h>

extern "C" u64 init_top_pgt[];

// Address spaces and page tables: the root shares the kernel's upper half;
// no mappings are copied yet.
__weak u64 *pgd_alloc(mm_struct *)
{
	auto *pgd = reinterpret_cast<u64 *>(get_zeroed_page(GFP_KERNEL));
	if (pgd)
		memcpy(pgd + 256, init_top_pgt + 256, 256 * sizeof(u64));
	return pgd;
}
__weak void pgd_free(mm_struct *, u64 *pgd) { free_page(reinterpret_cast<unsigned long>(pgd)); }
__weak int dup_mmap(mm_struct *mm, mm_struct *oldmm)
{
	// Nothing to copy while address spaces hold no mappings of their own.
	mm->mmap = nullptr;
	return oldmm->mmap ? -ENOMEM : 0;
}
__weak void enter_lazy_tlb(mm_struct *, task_struct *) {}

// Futexes: no waiters can exist yet.
__weak long do_futex(u32 *, int, u32, void *, u32 *, u32, u32) { return 0; }
__weak void futex_exit_release(task_struct *) {}
__weak void futex_exec_release(task_struct *) {}

// Files and file-system context: no task has a table yet.
__weak files_struct *dup_fd(files_struct *, int *errorp)
{
	*errorp = -ENOMEM;
	return nullptr;
}
// Fork's descriptor-table step: no task has a table yet.
__weak int copy_files(unsigned long, task_struct *tsk)
{
	return tsk->files ? -EINVAL : 0;
}
__weak void exit_files(task_struct *tsk) { tsk->files = nullptr; }
__weak void exit_fs(task_struct *tsk) { tsk->fs = nullptr; }
// Fork's file-system context step: no task has a context yet, so there is
// nothing to share or copy.
__weak int copy_fs(unsigned long, task_struct *tsk)
{
	return tsk->fs ? -EINVAL : 0;
}
__weak void exit_sem(task_struct *) {}
__weak void exit_shm(task_struct *) {}
__weak int copy_semundo(unsigned long, task_struct *) { return 0; }

// Control groups: every fork may proceed, nothing is tracked.
__weak void cgroup_fork(task_struct *) {}
__weak int cgroup_can_fork(task_struct *) { return 0; }
__weak void cgroup_cancel_fork(task_struct *) {}
__weak void cgroup_post_fork(task_struct *) {}
__weak void cgroup_exit(task_struct *) {}
__weak void cgroup_release(task_struct *) {}
__weak void cgroup_free(task_struct *) {}

// Signals: no signal is ever delivered. A dying child is reaped at once
// when its parent ignores SIGCHLD, and the parent's waiters are woken.
__weak bool do_notify_parent(task_struct *tsk, int sig)
{
	BUG_ON(sig == -1);
	bool autoreap = false;
	sighand_struct *psig = tsk->parent->sighand;
	unsigned long flags;
	spin_lock_irqsave(&psig->siglock, flags);
	if (!tsk->ptrace && sig == SIGCHLD &&
	    (psig->action[SIGCHLD - 1].sa_handler == SIG_IGN || (psig->action[SIGCHLD - 1].sa_flags & SA_NOCLDWAIT)))
		autoreap = true;
	__wake_up_parent(tsk, tsk->parent);
	spin_unlock_irqrestore(&psig->siglock, flags);
	return autoreap;
}
__weak void exit_signals(task_struct *tsk) { tsk->flags |= PF_EXITING; }
__weak void ignore_signals(task_struct *t)
{
	for (auto &ka : t->sighand->action)
		ka.sa_handler = SIG_IGN;
}
__weak void flush_signals(task_struct *) {}
__weak void zap_other_threads(task_struct *) {}
__weak int kill_pgrp(pid *, int, int) { return 0; }
__weak int group_send_sig_info(int, void *, task_struct *) { return 0; }
__weak void flush_sigqueue(sigpending *) {}
__weak void signalfd_cleanup(sighand_struct *) {}

// Namespaces: the initial set is shared by every task.
__weak int copy_namespaces(unsigned long flags, task_struct *tsk)
{
	if (flags & (CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWCGROUP))
		return -EINVAL;
	tsk->nsproxy = get_nsproxy(tsk->nsproxy);
	return 0;
}
__weak void exit_task_namespaces(task_struct *p)
{
	nsproxy *ns = p->nsproxy;
	task_lock(p);
	p->nsproxy = nullptr;
	task_unlock(p);
	if (ns)
		put_nsproxy(ns);
}

// Terminals: no controlling terminals yet.
__weak void disassociate_ctty(int) {}
__weak void proc_clear_tty(task_struct *) {}

// Security of address-space layout: the lowest address programs may map.
__weak unsigned long mmap_min_addr = 65536;

// Performance events and seccomp: no per-task events; only mode 0.
__weak int perf_event_task_disable(void) { return 0; }
__weak int perf_event_task_enable(void) { return 0; }
__weak long prctl_set_seccomp(unsigned long, unsigned long) { return -EINVAL; }
