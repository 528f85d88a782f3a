// Task credentials: copy-on-write records with a reference per holder,
// freed after a grace period once any reader could have seen them.
#include <korva/bug.h>
#include <korva/rcupdate.h>
#include <korva/cred.h>
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/kernel.h>
#include <korva/sched/mm.h>
#include <korva/printk.h>
#include <korva/sched.h>
#include <korva/slab.h>
#include <korva/string.h>

static kmem_cache *cred_jar;

group_info init_groups = {.usage = ATOMIC_INIT(2), .ngroups = 0};

cred init_cred = {
	.usage = ATOMIC_INIT(4),
	.uid = GLOBAL_ROOT_UID,
	.gid = GLOBAL_ROOT_GID,
	.suid = GLOBAL_ROOT_UID,
	.sgid = GLOBAL_ROOT_GID,
	.euid = GLOBAL_ROOT_UID,
	.egid = GLOBAL_ROOT_GID,
	.fsuid = GLOBAL_ROOT_UID,
	.fsgid = GLOBAL_ROOT_GID,
	.securebits = 0,
	.cap_inheritable = CAP_EMPTY_SET,
	.cap_permitted = CAP_FULL_SET,
	.cap_effective = CAP_FULL_SET,
	.cap_bset = CAP_FULL_SET,
	.cap_ambient = CAP_EMPTY_SET,
	.jit_keyring = 0,
	.session_keyring = nullptr,
	.process_keyring = nullptr,
	.thread_keyring = nullptr,
	.request_key_auth = nullptr,
	.security = nullptr,
	.user = &root_user,
	.user_ns = &init_user_ns,
	.group_info = &init_groups,
	.non_rcu = 0,
};

void __init cred_init(void)
{
	cred_jar = kmem_cache_create("cred_jar", sizeof(cred), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_MEMCG_ACCOUNT, nullptr);
}

// Tests build records before start-up's cache exists only through here.
static cred *cred_alloc(gfp_t gfp)
{
	return static_cast<cred *>(cred_jar ? kmem_cache_alloc(cred_jar, gfp) : kmalloc(sizeof(cred), gfp));
}
static void cred_free(cred *c)
{
	if (cred_jar)
		kmem_cache_free(cred_jar, c);
	else
		kfree(c);
}

static void put_cred_rcu(rcu_head *rcu)
{
	cred *c = container_of(rcu, cred, rcu);
	if (atomic_read(&c->usage) != 0)
		panic("CRED: put_cred_rcu() sees %p with usage %d\n", static_cast<void *>(c), atomic_read(&c->usage));
	security_cred_free(c);
	key_put(c->session_keyring);
	key_put(c->process_keyring);
	key_put(c->thread_keyring);
	key_put(c->request_key_auth);
	if (c->group_info)
		put_group_info(c->group_info);
	free_uid(c->user);
	if (c->user_ns)
		put_user_ns(c->user_ns);
	cred_free(c);
}

void __put_cred(cred *c)
{
	BUG_ON(atomic_read(&c->usage) != 0);
	BUG_ON(c == current->cred);
	BUG_ON(c == current->real_cred);
	if (c->non_rcu)
		put_cred_rcu(&c->rcu);
	else
		call_rcu(&c->rcu, put_cred_rcu);
}

void exit_creds(task_struct *tsk)
{
	const cred *c = tsk->real_cred;
	tsk->real_cred = nullptr;
	put_cred(c);
	c = tsk->cred;
	tsk->cred = nullptr;
	put_cred(c);
}

const cred *get_task_cred(task_struct *task)
{
	const cred *c;
	rcu_read_lock();
	do {
		c = rcu_dereference(task->real_cred);
		BUG_ON(!c);
	} while (!atomic_inc_not_zero(&const_cast<cred *>(c)->usage));
	rcu_read_unlock();
	return c;
}

static void get_cred_refs(cred *c)
{
	get_group_info(c->group_info);
	get_uid(c->user);
	get_user_ns(c->user_ns);
	key_get(c->session_keyring);
	key_get(c->process_keyring);
	key_get(c->thread_keyring);
	key_get(c->request_key_auth);
}

cred *prepare_creds(void)
{
	cred *n = cred_alloc(GFP_KERNEL);
	if (!n)
		return nullptr;
	const cred *old = current->cred;
	memcpy(static_cast<void *>(n), old, sizeof(cred));
	n->non_rcu = 0;
	atomic_set(&n->usage, 1);
	get_cred_refs(n);
	n->security = nullptr;
	if (security_prepare_creds(n, old, GFP_KERNEL) < 0) {
		abort_creds(n);
		return nullptr;
	}
	return n;
}

cred *prepare_exec_creds(void)
{
	cred *n = prepare_creds();
	if (!n)
		return n;
	key_put(n->thread_keyring);
	n->thread_keyring = nullptr;
	key_put(n->process_keyring);
	n->process_keyring = nullptr;
	return n;
}

int copy_creds(task_struct *p, unsigned long clone_flags)
{
	if ((clone_flags & CLONE_THREAD) && !p->cred->thread_keyring) {
		p->real_cred = get_cred(p->cred);
		get_cred(p->cred);
		atomic_inc(&p->cred->user->processes);
		return 0;
	}
	cred *n = prepare_creds();
	if (!n)
		return -ENOMEM;
	if (clone_flags & CLONE_NEWUSER) {
		// INTERIM (docs/interim.md): only the initial user namespace exists.
		abort_creds(n);
		return -EINVAL;
	}
	if (n->thread_keyring) {
		key_put(n->thread_keyring);
		n->thread_keyring = nullptr;
		if (clone_flags & CLONE_THREAD)
			install_thread_keyring_to_cred(n);
	}
	if (!(clone_flags & CLONE_THREAD)) {
		key_put(n->process_keyring);
		n->process_keyring = nullptr;
	}
	atomic_inc(&n->user->processes);
	p->cred = p->real_cred = get_cred(n);
	return 0;
}

// Whether set a is a subset of set b across namespaces: only the owner of
// a child namespace of the old one holds everything there.
static bool cred_cap_issubset(const cred *set, const cred *subset)
{
	if (set->user_ns == subset->user_ns)
		return cap_issubset(subset->cap_permitted, set->cap_permitted);
	for (const user_namespace *ns = subset->user_ns; ns != &init_user_ns && ns; ns = ns->parent)
		if (ns->parent == set->user_ns && uid_eq(ns->owner, set->euid))
			return true;
	return false;
}

int commit_creds(cred *n)
{
	task_struct *task = current;
	const cred *old = task->real_cred;
	BUG_ON(task->cred != old);
	BUG_ON(atomic_read(&n->usage) < 1);
	get_cred(n);

	if (!uid_eq(old->euid, n->euid) || !gid_eq(old->egid, n->egid) || !uid_eq(old->fsuid, n->fsuid) ||
	    !gid_eq(old->fsgid, n->fsgid) || !cred_cap_issubset(old, n)) {
		if (task->mm)
			set_dumpable(task->mm, suid_dumpable);
		task->pdeath_signal = 0;
		smp_wmb();
	}
	if (!uid_eq(n->fsuid, old->fsuid))
		key_fsuid_changed(n);
	if (!gid_eq(n->fsgid, old->fsgid))
		key_fsgid_changed(n);

	if (n->user != old->user)
		atomic_inc(&n->user->processes);
	rcu_assign_pointer(task->real_cred, n);
	rcu_assign_pointer(task->cred, n);
	if (n->user != old->user)
		atomic_dec(&old->user->processes);
	put_cred(old);
	put_cred(old);
	return 0;
}

void abort_creds(cred *n)
{
	BUG_ON(atomic_read(&n->usage) < 1);
	put_cred(n);
}

const cred *override_creds(const cred *n)
{
	const cred *old = current->cred;
	get_new_cred(const_cast<cred *>(n));
	rcu_assign_pointer(current->cred, n);
	return old;
}

void revert_creds(const cred *old)
{
	const cred *override = current->cred;
	rcu_assign_pointer(current->cred, old);
	put_cred(override);
}

cred *prepare_kernel_cred(task_struct *daemon)
{
	cred *n = cred_alloc(GFP_KERNEL);
	if (!n)
		return nullptr;
	const cred *old = daemon ? get_task_cred(daemon) : get_cred(&init_cred);
	memcpy(static_cast<void *>(n), old, sizeof(cred));
	n->non_rcu = 0;
	atomic_set(&n->usage, 1);
	get_uid(n->user);
	get_user_ns(n->user_ns);
	get_group_info(n->group_info);
	n->session_keyring = n->process_keyring = n->thread_keyring = n->request_key_auth = nullptr;
	n->jit_keyring = 1;
	n->security = nullptr;
	if (security_prepare_creds(n, old, GFP_KERNEL) < 0) {
		put_cred(n);
		put_cred(old);
		return nullptr;
	}
	put_cred(old);
	return n;
}

cred *cred_alloc_blank(void)
{
	cred *n = cred_alloc(GFP_KERNEL | __GFP_ZERO);
	if (!n)
		return nullptr;
	memset(static_cast<void *>(n), 0, sizeof(cred));
	atomic_set(&n->usage, 1);
	if (security_cred_alloc_blank(n, GFP_KERNEL) < 0) {
		abort_creds(n);
		return nullptr;
	}
	return n;
}

int set_security_override(cred *n, u32 secid) { return security_kernel_act_as(n, secid); }

int set_security_override_from_ctx(cred *n, const char *secctx)
{
	u32 secid;
	int ret = security_secctx_to_secid(secctx, static_cast<u32>(strlen(secctx)), &secid);
	if (ret < 0)
		return ret;
	return set_security_override(n, secid);
}

// Shortcuts to the running task's credentials.
const cred *current_cred(void) { return current->cred; }
const cred *current_real_cred(void) { return current->real_cred; }
kuid_t current_uid(void) { return current->cred->uid; }
kgid_t current_gid(void) { return current->cred->gid; }
kuid_t current_euid(void) { return current->cred->euid; }
kgid_t current_egid(void) { return current->cred->egid; }
kuid_t current_fsuid(void) { return current->cred->fsuid; }
kgid_t current_fsgid(void) { return current->cred->fsgid; }
user_namespace *current_user_ns(void) { return current->cred->user_ns; }
const cred *__task_cred(const task_struct *t) { return rcu_dereference(t->real_cred); }
kuid_t task_uid(task_struct *t)
{
	rcu_read_lock();
	kuid_t u = __task_cred(t)->uid;
	rcu_read_unlock();
	return u;
}
kuid_t task_euid(task_struct *t)
{
	rcu_read_lock();
	kuid_t u = __task_cred(t)->euid;
	rcu_read_unlock();
	return u;
}
