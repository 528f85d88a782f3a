// Lock-guarded reference counts and dec-and-lock.
#include <korva/atomic.h>
#include <korva/ktest.h>
#include <korva/lockref.h>

namespace {
void lockref_init(lockref *l, int count)
{
	spin_lock_init(&l->lock);
	l->count = count;
}
} // namespace

KTEST(lockref, conditional_get_and_put)
{
	lockref l;
	lockref_init(&l, 0);
	KEXPECT_FALSE(lockref_get_not_zero(&l));
	KEXPECT_EQ(l.count, 0);
	lockref_get(&l);
	KEXPECT_TRUE(lockref_get_not_zero(&l));
	KEXPECT_EQ(l.count, 2);
	KEXPECT_TRUE(lockref_put_not_zero(&l));
	KEXPECT_FALSE(lockref_put_not_zero(&l)); // never drops the last reference
	KEXPECT_EQ(l.count, 1);
	KEXPECT_EQ(lockref_put_return(&l), -1);
	KEXPECT_FALSE(spin_is_locked(&l.lock));
}

KTEST(lockref, or_lock_variants_keep_the_lock_on_failure)
{
	lockref l;
	lockref_init(&l, 1);
	KEXPECT_EQ(lockref_put_or_lock(&l), 0);
	KEXPECT_TRUE(spin_is_locked(&l.lock));
	KEXPECT_EQ(l.count, 1);
	l.count--; // the caller finishes under the lock
	spin_unlock(&l.lock);

	KEXPECT_EQ(lockref_get_or_lock(&l), 0);
	KEXPECT_TRUE(spin_is_locked(&l.lock));
	spin_unlock(&l.lock);

	l.count = 2;
	KEXPECT_EQ(lockref_get_or_lock(&l), 1);
	KEXPECT_EQ(lockref_put_or_lock(&l), 1);
	KEXPECT_EQ(l.count, 2);
	KEXPECT_FALSE(spin_is_locked(&l.lock));
}

KTEST(lockref, dead_refuses_gets)
{
	lockref l;
	lockref_init(&l, 0);
	KEXPECT_TRUE(lockref_get_not_dead(&l)); // zero is not dead
	spin_lock(&l.lock);
	lockref_mark_dead(&l);
	spin_unlock(&l.lock);
	KEXPECT_EQ(l.count, -128);
	KEXPECT_FALSE(lockref_get_not_dead(&l));
	KEXPECT_FALSE(lockref_get_not_zero(&l));
	KEXPECT_EQ(lockref_get_or_lock(&l), 0);
	spin_unlock(&l.lock);
}

KTEST(lockref, atomic_dec_and_lock)
{
	spinlock_t lock;
	spin_lock_init(&lock);
	atomic_t a = ATOMIC_INIT(2);
	KEXPECT_EQ(_atomic_dec_and_lock(&a, &lock), 0);
	KEXPECT_FALSE(spin_is_locked(&lock));
	KEXPECT_EQ(atomic_read(&a), 1);
	KEXPECT_EQ(_atomic_dec_and_lock(&a, &lock), 1);
	KEXPECT_TRUE(spin_is_locked(&lock));
	KEXPECT_EQ(atomic_read(&a), 0);
	spin_unlock(&lock);

	unsigned long flags = 99;
	atomic_set(&a, 1);
	KEXPECT_EQ(atomic_dec_and_lock_irqsave(&a, &lock, flags), 1);
	KEXPECT_EQ(flags, 0ul);
	spin_unlock_irqrestore(&lock, flags);
}
