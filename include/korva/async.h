#pragma once
// Asynchronous function calls: slow start-up work run in parallel on the
// unbound workqueue, each call numbered by a cookie so that callers can
// wait for everything scheduled before a given point.
#include <korva/list.h>
#include <korva/types.h>

typedef u64 async_cookie_t;
typedef void (*async_func_t)(void *data, async_cookie_t cookie);

struct async_domain {
	list_head pending;
	unsigned registered : 1;
};

#define ASYNC_DOMAIN(name) async_domain name = {{&(name).pending, &(name).pending}, 1}
#define ASYNC_DOMAIN_EXCLUSIVE(name) async_domain name = {{&(name).pending, &(name).pending}, 0}

// Task flag: the task scheduled asynchronous work.
constexpr unsigned int PF_USED_ASYNC = 0x00004000;
// While more calls than this are unfinished, new ones run at once.
constexpr int MAX_WORK = 32768;

async_cookie_t async_schedule(async_func_t func, void *data);
async_cookie_t async_schedule_domain(async_func_t func, void *data, async_domain *domain);
void async_unregister_domain(async_domain *domain);
void async_synchronize_full(void);
void async_synchronize_full_domain(async_domain *domain);
void async_synchronize_cookie(async_cookie_t cookie);
void async_synchronize_cookie_domain(async_cookie_t cookie, async_domain *domain);
bool current_is_async(void);
