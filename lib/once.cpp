// The slow path of run-once sites.
#include <korva/bug.h>
#include <korva/once.h>
#include <korva/slab.h>
#include <korva/spinlock.h>
#ifndef KORVA_HOST
#include <korva/workqueue.h>
#endif

static DEFINE_SPINLOCK(once_lock);

bool __do_once_start(bool *done, unsigned long *flags)
{
	spin_lock(&once_lock);
	*flags = 0;
	if (*done) {
		spin_unlock(&once_lock);
		return false;
	}
	return true;
}

#ifndef KORVA_HOST
namespace {
struct once_work {
	work_struct work;
	static_key_true *key;
	module *mod;
};
} // namespace

// Patching the key's sites sleeps, so it cannot happen at the site.
static void once_deferred(work_struct *w)
{
	once_work *work = container_of(w, once_work, work);
	BUG_ON(!static_key_enabled(work->key));
	static_branch_disable(work->key);
	kfree(work);
}
#endif

static void once_disable_jump(static_key_true *key, module *mod)
{
#ifndef KORVA_HOST
	if (!system_wq)
		return;
	auto *w = static_cast<once_work *>(kmalloc(sizeof(once_work), GFP_ATOMIC));
	if (!w)
		return;
	INIT_WORK(&w->work, once_deferred);
	w->key = key;
	w->mod = mod;
	schedule_work(&w->work);
#else
	// The host has no patched sites: the key is a flag.
	(void)mod;
	atomic_set(&key->key.enabled, 0);
#endif
}

void __do_once_done(bool *done, static_key_true *once_key, unsigned long *flags, module *mod)
{
	*done = true;
	spin_unlock(&once_lock);
	once_disable_jump(once_key, mod);
}
