#pragma once
// Completions: wait until another context says something is done. A count
// keeps a completion signalled before the wait from being lost.
#include <korva/swait.h>

struct completion {
	unsigned int done; // all ones: completed for every waiter, never consumed
	swait_queue_head wait;
};

#define COMPLETION_INITIALIZER(work) {0, __SWAIT_QUEUE_HEAD_INITIALIZER((work).wait)}
#define DECLARE_COMPLETION(work) completion work = COMPLETION_INITIALIZER(work)
inline void init_completion(completion *x)
{
	x->done = 0;
	init_swait_queue_head(&x->wait);
}
inline void reinit_completion(completion *x) { x->done = 0; }

void complete(completion *x);
void complete_all(completion *x);
void wait_for_completion(completion *x);
unsigned long wait_for_completion_timeout(completion *x, unsigned long timeout);
void wait_for_completion_io(completion *x);
unsigned long wait_for_completion_io_timeout(completion *x, unsigned long timeout);
int wait_for_completion_interruptible(completion *x);
long wait_for_completion_interruptible_timeout(completion *x, unsigned long timeout);
int wait_for_completion_killable(completion *x);
long wait_for_completion_killable_timeout(completion *x, unsigned long timeout);
bool try_wait_for_completion(completion *x);
bool completion_done(completion *x);
