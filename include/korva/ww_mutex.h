#pragma once
// Wait/wound mutexes: a set of locks taken under one acquire context; when
// two contexts contend, the younger one backs off with -EDEADLK.
#include <korva/mutex.h>

struct task_struct;

struct ww_acquire_ctx {
	task_struct *task;
	unsigned long stamp; // the smaller, in wrapping order, is the older
	unsigned int acquired;
	unsigned short wounded;
	unsigned short is_wait_die;
};

struct ww_mutex {
	mutex base;
	ww_acquire_ctx *ctx;
};

#define __WW_MUTEX_INITIALIZER(name) {__MUTEX_INITIALIZER(name.base), nullptr}
#define DEFINE_WW_MUTEX(name) ww_mutex name = __WW_MUTEX_INITIALIZER(name)

int ww_mutex_lock(ww_mutex *lock, ww_acquire_ctx *ctx);
int ww_mutex_lock_interruptible(ww_mutex *lock, ww_acquire_ctx *ctx);
void ww_mutex_unlock(ww_mutex *lock);
