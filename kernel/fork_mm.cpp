// The address-space lifecycle: creation, the two reference counts, the copy
// made by fork, the release at exit and exec, and the owner hand-over.
#include <korva/bug.h>
#include <korva/init.h>
#include <korva/kstrtox.h>
#include <korva/rcupdate.h>
#include <korva/completion.h>
#include <korva/cred.h>
#include <korva/errno.h>
#include <korva/kernel.h>
#include <korva/printk.h>
#include <korva/sched.h>
#include <korva/sched/mm.h>
#include <korva/sched/task.h>
#include <korva/sched/signal.h>
#include <korva/slab.h>
#include <korva/string.h>
#include <korva/uaccess.h>

// Core-dump filter: anonymous private and shared, ELF headers, private
// huge pages.
static unsigned long default_dump_filter = 0xcc;
constexpr unsigned MMF_DUMP_FILTER_SHIFT = 2;

static int __init coredump_filter_setup(char *s)
{
	unsigned long v;
	if (kstrtoul(s, 0, &v) == 0)
		default_dump_filter = (v << MMF_DUMP_FILTER_SHIFT) & (0x1fful << MMF_DUMP_FILTER_SHIFT);
	return 1;
}
__setup("coredump_filter=", coredump_filter_setup);

static kmem_cache *mm_cachep;

static mm_struct *allocate_mm()
{
	if (!mm_cachep)
		mm_cachep = kmem_cache_create("mm_struct", sizeof(mm_struct), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_MEMCG_ACCOUNT,
					      nullptr);
	return static_cast<mm_struct *>(kmem_cache_alloc(mm_cachep, GFP_KERNEL));
}
static void free_mm(mm_struct *mm) { kmem_cache_free(mm_cachep, mm); }

mm_struct *mm_init(mm_struct *mm, task_struct *p, user_namespace *user_ns)
{
	mm->mmap = nullptr;
	mm->total_vm = 0;
	atomic_set(&mm->mm_users, 1);
	atomic_set(&mm->mm_count, 1);
	for (atomic_long_t &c : mm->rss_stat.count)
		atomic_long_set(&c, 0);
	mm->owner = p;
	mm->hiwater_rss = mm->hiwater_vm = 0;
	if (current->mm) {
		mm->flags = current->mm->flags & MMF_INIT_MASK;
		mm->def_flags = 0;
	} else {
		mm->flags = default_dump_filter;
		mm->def_flags = 0;
	}
	mm->pgd = pgd_alloc(mm);
	if (!mm->pgd) {
		free_mm(mm);
		return nullptr;
	}
	mm->user_ns = get_user_ns(user_ns);
	return mm;
}

mm_struct *mm_alloc(void)
{
	mm_struct *mm = allocate_mm();
	if (!mm)
		return nullptr;
	memset(static_cast<void *>(mm), 0, sizeof(*mm));
	return mm_init(mm, current, current_user_ns());
}

void __mmdrop(mm_struct *mm)
{
	BUG_ON(mm == &init_mm);
	WARN_ON_ONCE(mm == current->mm);
	WARN_ON_ONCE(mm == current->active_mm);
	pgd_free(mm, mm->pgd);
	for (int i = 0; i < NR_MM_COUNTERS; i++) {
		long val = atomic_long_read(&mm->rss_stat.count[i]);
		if (val)
			pr_alert("BUG: Bad rss-counter state mm:%p idx:%d val:%ld\n", static_cast<void *>(mm), i, val);
	}
	put_user_ns(mm->user_ns);
	free_mm(mm);
}

static void __mmdrop_delayed(rcu_head *rhp) { __mmdrop(container_of(rhp, mm_struct, delayed_drop)); }

void mmdrop_delayed(mm_struct *mm)
{
	if (atomic_dec_and_test(&mm->mm_count))
		call_rcu(&mm->delayed_drop, __mmdrop_delayed);
}

static void __mmput(mm_struct *mm)
{
	exit_mmap(mm);
	mmdrop(mm);
}

void mmput(mm_struct *mm)
{
	if (atomic_dec_and_test(&mm->mm_users))
		__mmput(mm);
}

void mmput_async(mm_struct *mm)
{
	// INTERIM (docs/interim.md): the teardown runs in the caller until
	// address spaces have a work item of their own.
	mmput(mm);
}

mm_struct *get_task_mm(task_struct *task)
{
	task_lock(task);
	mm_struct *mm = task->mm;
	if (mm) {
		if (task->flags & PF_KTHREAD)
			mm = nullptr;
		else
			mmget(mm);
	}
	task_unlock(task);
	return mm;
}

mm_struct *dup_mm(task_struct *tsk, mm_struct *oldmm)
{
	mm_struct *mm = allocate_mm();
	if (!mm)
		return nullptr;
	memcpy(static_cast<void *>(mm), oldmm, sizeof(*mm));
	if (!mm_init(mm, tsk, oldmm->user_ns))
		return nullptr;
	int err = dup_mmap(mm, oldmm);
	if (err) {
		mm->owner = nullptr;
		mmput(mm);
		return nullptr;
	}
	long rss = 0;
	for (int i = 0; i < 3; i++) {
		long val = atomic_long_read(&mm->rss_stat.count[i]);
		rss += val > 0 ? val : 0;
	}
	mm->hiwater_rss = static_cast<unsigned long>(rss);
	mm->hiwater_vm = mm->total_vm;
	return mm;
}

// Releases the child-TID word and a waiting vfork parent.
static void mm_release(task_struct *tsk, mm_struct *mm)
{
	tsk->thread.fsindex = tsk->thread.gsindex = 0;
	if (tsk->clear_child_tid) {
		if (!(tsk->signal->flags & SIGNAL_GROUP_COREDUMP) && mm && atomic_read(&mm->mm_users) > 1) {
			auto p = user_ptr<u32>::from_addr(reinterpret_cast<unsigned long>(tsk->clear_child_tid));
			// A fault is ignored: the pointer was the program's to get right.
			(void)put_user(0u, p);
			do_futex(reinterpret_cast<u32 *>(p.addr()), FUTEX_WAKE, 1, nullptr, nullptr, 0, 0);
		}
		tsk->clear_child_tid = nullptr;
	}
	if (tsk->vfork_done) {
		task_lock(tsk);
		completion *vfork = tsk->vfork_done;
		tsk->vfork_done = nullptr;
		if (vfork)
			complete(vfork);
		task_unlock(tsk);
	}
}

void exit_mm_release(task_struct *tsk, mm_struct *mm)
{
	futex_exit_release(tsk);
	mm_release(tsk, mm);
}

void exec_mm_release(task_struct *tsk, mm_struct *mm)
{
	futex_exec_release(tsk);
	mm_release(tsk, mm);
}

void mm_update_next_owner(mm_struct *mm)
{
	task_struct *p = current;
retry:
	if (mm->owner != p)
		return;
	if (atomic_read(&mm->mm_users) <= 1) {
		mm->owner = nullptr;
		return;
	}
	task_struct *c = nullptr;
	read_lock(&tasklist_lock);
	for (task_struct *t : list_entries(&p->children, &task_struct::sibling))
		if (t->mm == mm) {
			c = t;
			goto assign;
		}
	for (task_struct *t : list_entries(&p->real_parent->children, &task_struct::sibling))
		if (t->mm == mm) {
			c = t;
			goto assign;
		}
	{
		task_struct *g;
		for_each_process(g) {
			if (g->flags & PF_KTHREAD)
				continue;
			task_struct *t;
			for_each_thread(g, t) {
				if (t->mm) {
					if (t->mm == mm) {
						c = t;
						goto assign;
					}
					break;
				}
			}
		}
	}
	read_unlock(&tasklist_lock);
	mm->owner = nullptr;
	return;
assign:
	BUG_ON(c == p);
	get_task_struct(c);
	task_lock(c);
	read_unlock(&tasklist_lock);
	if (c->mm != mm) {
		task_unlock(c);
		put_task_struct(c);
		goto retry;
	}
	mm->owner = c;
	task_unlock(c);
	put_task_struct(c);
}

void exit_mm(void)
{
	task_struct *tsk = current;
	mm_struct *mm = tsk->mm;
	exit_mm_release(tsk, mm);
	if (!mm)
		return;
	// INTERIM (docs/interim.md): no mapping lock or core-dump hand-shake
	// until address spaces have them.
	mmgrab(mm);
	BUG_ON(mm != tsk->active_mm);
	task_lock(tsk);
	tsk->mm = nullptr;
	enter_lazy_tlb(mm, current);
	task_unlock(tsk);
	mm_update_next_owner(mm);
	mmput(mm);
}
