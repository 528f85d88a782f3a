// Reference counts guarded by their own (sleeping) lock.
#include <korva/bug.h>
#include <korva/lockref.h>

void lockref_get(lockref *lockref)
{
	spin_guard g(&lockref->lock);
	lockref->count++;
}

bool lockref_get_not_zero(lockref *lockref)
{
	spin_guard g(&lockref->lock);
	if (lockref->count <= 0)
		return false;
	lockref->count++;
	return true;
}

bool lockref_put_not_zero(lockref *lockref)
{
	spin_guard g(&lockref->lock);
	if (lockref->count <= 1)
		return false;
	lockref->count--;
	return true;
}

int lockref_get_or_lock(lockref *lockref)
{
	spin_lock(&lockref->lock);
	if (lockref->count <= 0)
		return 0;
	lockref->count++;
	spin_unlock(&lockref->lock);
	return 1;
}

int lockref_put_or_lock(lockref *lockref)
{
	spin_lock(&lockref->lock);
	if (lockref->count <= 1)
		return 0;
	lockref->count--;
	spin_unlock(&lockref->lock);
	return 1;
}

bool lockref_get_not_dead(lockref *lockref)
{
	spin_guard g(&lockref->lock);
	if (lockref->count < 0)
		return false;
	lockref->count++;
	return true;
}

int lockref_put_return(lockref *) { return -1; }

void lockref_mark_dead(lockref *lockref)
{
	BUG_ON(!spin_is_locked(&lockref->lock));
	lockref->count = LOCKREF_DEAD_COUNT;
}

// Decrements that cannot reach zero need no lock; the final one happens under
// the lock so that a lookup which takes the lock before a reference never
// sees a zero count the releaser does not hold the lock for.
int _atomic_dec_and_lock(atomic_t *atomic, spinlock_t *lock)
{
	if (atomic_add_unless(atomic, -1, 1))
		return 0;
	spin_lock(lock);
	if (atomic_dec_and_test(atomic))
		return 1;
	spin_unlock(lock);
	return 0;
}

int _atomic_dec_and_lock_irqsave(atomic_t *atomic, spinlock_t *lock, unsigned long *flags)
{
	*flags = 0;
	return _atomic_dec_and_lock(atomic, lock);
}
