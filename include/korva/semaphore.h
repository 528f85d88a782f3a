#pragma once
// Counting semaphores: a sleeping counter under a raw spinlock. A unit
// released while tasks wait passes straight to the longest waiter, so a
// task arriving later cannot take it first. up() never sleeps and may be
// called from any context.
#include <korva/list.h>
#include <korva/spinlock.h>

struct semaphore {
	raw_spinlock_t lock;
	unsigned int count;
	list_head wait_list;
};

#define __SEMAPHORE_INITIALIZER(name, n)                                                         \
	{__RAW_SPIN_LOCK_UNLOCKED(name.lock), (n), LIST_HEAD_INIT((name).wait_list)}
#define DEFINE_SEMAPHORE(name) semaphore name = __SEMAPHORE_INITIALIZER(name, 1)

inline void sema_init(semaphore *sem, int val)
{
	raw_spin_lock_init(&sem->lock);
	sem->count = static_cast<unsigned int>(val);
	INIT_LIST_HEAD(&sem->wait_list);
}

void down(semaphore *sem);
int down_interruptible(semaphore *sem);
int down_killable(semaphore *sem);
// 0 if a unit was taken, 1 if none was available.
int down_timeout(semaphore *sem, long timeout);
int down_trylock(semaphore *sem);
void up(semaphore *sem);
