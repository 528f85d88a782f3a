// INTERIM (docs/interim.md): least forms of what credentials call in
// neighbours not built yet: the security framework's decisions, keyrings,
// per-user records and the initial user namespace. Each is weak: the
// owner's definition wins. Host tests link this file.
#include <korva/cred.h>
#include <korva/errno.h>
#include <korva/gfp.h>
#include <korva/rcupdate.h>
#include <korva/sched/mm.h>
#include <korva/sched.h>
#include <korva/sched/signal.h>
#include <korva/slab.h>
#include <korva/spinlock.h>

// Security framework: decisions from the credentials alone (the
// capability module's rule, in the one user namespace).
__weak int security_capable(const cred *c, user_namespace *ns, int cap, unsigned)
{
	for (;;) {
		if (ns == c->user_ns)
			return cap_raised(c->cap_effective, cap) ? 0 : -EPERM;
		if (ns->level <= c->user_ns->level)
			return -EPERM;
		if (ns->parent == c->user_ns && uid_eq(ns->owner, c->euid))
			return 0;
		ns = ns->parent;
	}
}
__weak int security_prepare_creds(cred *, const cred *, gfp_t) { return 0; }
__weak void security_cred_free(cred *) {}
__weak int security_cred_alloc_blank(cred *, gfp_t) { return 0; }
__weak int security_task_fix_setuid(cred *, const cred *, int) { return 0; }
__weak int security_capget(task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
			   kernel_cap_t *permitted)
{
	rcu_read_lock();
	const cred *c = __task_cred(target);
	*effective = c->cap_effective;
	*inheritable = c->cap_inheritable;
	*permitted = c->cap_permitted;
	rcu_read_unlock();
	return 0;
}
// The capability module's capset rules.
__weak int security_capset(cred *n, const cred *old, const kernel_cap_t *effective,
			   const kernel_cap_t *inheritable, const kernel_cap_t *permitted)
{
	if (security_capable(old, old->user_ns, CAP_SETPCAP, CAP_OPT_NOAUDIT) != 0 &&
	    !cap_issubset(*inheritable, cap_combine(old->cap_inheritable, old->cap_permitted)))
		return -EPERM;
	if (!cap_issubset(*inheritable, cap_combine(old->cap_inheritable, old->cap_bset)))
		return -EPERM;
	if (!cap_issubset(*permitted, old->cap_permitted))
		return -EPERM;
	if (!cap_issubset(*effective, *permitted))
		return -EPERM;
	n->cap_effective = *effective;
	n->cap_inheritable = *inheritable;
	n->cap_permitted = *permitted;
	n->cap_ambient = cap_intersect(n->cap_ambient, cap_intersect(*permitted, *inheritable));
	return 0;
}
__weak int security_kernel_act_as(cred *, u32) { return 0; }
__weak int security_secctx_to_secid(const char *, u32, u32 *) { return -EOPNOTSUPP; }
__weak int security_kernel_create_files_as(cred *, inode *) { return 0; }
__weak int security_task_alloc(task_struct *, unsigned long) { return 0; }
__weak void security_task_free(task_struct *) {}
__weak int security_task_prctl(int, unsigned long, unsigned long, unsigned long, unsigned long) { return -ENOSYS; }
__weak int security_task_setnice(task_struct *, int) { return 0; }
__weak int security_task_setrlimit(task_struct *, unsigned int, struct rlimit *) { return 0; }
__weak int security_task_prlimit(const cred *, const cred *, unsigned int) { return 0; }
__weak int security_task_setpgid(task_struct *, int) { return 0; }
__weak int security_task_getpgid(task_struct *) { return 0; }
__weak int security_task_getsid(task_struct *) { return 0; }

// Keys: no keyrings exist.
__weak void key_fsuid_changed(cred *) {}
__weak void key_fsgid_changed(cred *) {}
__weak void key_put(key *) {}
__weak key *key_get(key *k) { return k; }
__weak int install_thread_keyring_to_cred(cred *) { return 0; }

// Per-user records: a short list of user records, root's static.
user_struct root_user = {.__count = REFCOUNT_INIT(1), .processes = ATOMIC_INIT(1), .sigpending = ATOMIC_INIT(0),
			 .uid = GLOBAL_ROOT_UID, .next = nullptr};
static DEFINE_RAW_SPINLOCK(uidhash_lock);
__weak user_struct *find_user(kuid_t uid)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&uidhash_lock, flags);
	user_struct *u = &root_user;
	for (; u; u = u->next)
		if (uid_eq(u->uid, uid)) {
			get_uid(u);
			break;
		}
	raw_spin_unlock_irqrestore(&uidhash_lock, flags);
	return u;
}
__weak user_struct *alloc_uid(kuid_t uid)
{
	user_struct *u = find_user(uid);
	if (u)
		return u;
	auto *n = static_cast<user_struct *>(kzalloc(sizeof(user_struct), GFP_KERNEL));
	if (!n)
		return nullptr;
	n->uid = uid;
	refcount_set(&n->__count, 1);
	unsigned long flags;
	raw_spin_lock_irqsave(&uidhash_lock, flags);
	for (u = &root_user; u; u = u->next)
		if (uid_eq(u->uid, uid)) {
			get_uid(u);
			break;
		}
	if (!u) {
		n->next = root_user.next;
		root_user.next = n;
	}
	raw_spin_unlock_irqrestore(&uidhash_lock, flags);
	if (u) {
		kfree(n);
		return u;
	}
	return n;
}
__weak void free_uid(user_struct *up)
{
	if (!up)
		return;
	unsigned long flags;
	raw_spin_lock_irqsave(&uidhash_lock, flags);
	if (!refcount_dec_and_test(&up->__count) || up == &root_user) {
		raw_spin_unlock_irqrestore(&uidhash_lock, flags);
		return;
	}
	for (user_struct **pp = &root_user.next; *pp; pp = &(*pp)->next)
		if (*pp == up) {
			*pp = up->next;
			break;
		}
	raw_spin_unlock_irqrestore(&uidhash_lock, flags);
	kfree(up);
}

// User namespaces: the initial one with the identity map.
user_namespace init_user_ns = {.count = ATOMIC_INIT(3), .level = 0, .parent = nullptr, .owner = GLOBAL_ROOT_UID,
			       .group = GLOBAL_ROOT_GID, .setgroups_allowed = true};
__weak void put_user_ns(user_namespace *) {}
__weak kuid_t make_kuid(user_namespace *, u32 uid) { return {uid}; }
__weak kgid_t make_kgid(user_namespace *, u32 gid) { return {gid}; }
__weak u32 from_kuid(user_namespace *, kuid_t uid) { return uid.val; }
__weak u32 from_kgid(user_namespace *, kgid_t gid) { return gid.val; }
__weak u32 from_kuid_munged(user_namespace *ns, kuid_t uid)
{
	u32 v = from_kuid(ns, uid);
	return v == ~0u ? overflowuid : v;
}
__weak u32 from_kgid_munged(user_namespace *ns, kgid_t gid)
{
	u32 v = from_kgid(ns, gid);
	return v == ~0u ? overflowgid : v;
}
__weak bool kuid_has_mapping(user_namespace *ns, kuid_t uid) { return from_kuid(ns, uid) != ~0u; }
__weak bool kgid_has_mapping(user_namespace *ns, kgid_t gid) { return from_kgid(ns, gid) != ~0u; }
__weak bool userns_may_setgroups(const user_namespace *ns) { return ns->setgroups_allowed; }


// Exec: dumpability kept in the address-space flags' low bits.
__weak int suid_dumpable = 0;
__weak void set_dumpable(mm_struct *mm, int value)
{
	if (value >= 0 && value <= 2)
		mm->flags = (mm->flags & ~3ul) | static_cast<unsigned long>(value);
}
__weak int get_dumpable(mm_struct *mm) { return static_cast<int>(mm->flags & 3); }

