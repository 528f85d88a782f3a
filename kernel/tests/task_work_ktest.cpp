// Task work: last queued runs first, work queued by work runs in the same
// pass, cancel takes the most recent match, and a task past its exit takes
// no more.
#include <korva/completion.h>
#include <korva/errno.h>
#include <korva/ktest.h>
#include <korva/sched/task.h>
#include <korva/task_work.h>

namespace {
struct record {
	callback_head cb;
	int id;
};
int order[8];
int ran;
void note(callback_head *cb) { order[ran++] = container_of(cb, record, cb)->id; }
record chained = {{}, 3};
void queue_more(callback_head *cb)
{
	note(cb);
	init_task_work(&chained.cb, note);
	task_work_add(current, &chained.cb, false);
}

struct exiting {
	completion done;
	int result;
};
int add_after_exit_fn(void *p)
{
	auto *e = static_cast<exiting *>(p);
	// Run the exit-time pass by hand: once the task is exiting, an empty
	// queue is closed for good.
	current->flags |= PF_EXITING;
	task_work_run();
	record late = {{}, 9};
	init_task_work(&late.cb, note);
	e->result = task_work_add(current, &late.cb, false);
	current->flags &= ~PF_EXITING;
	complete(&e->done);
	return 0;
}
} // namespace

KTEST(task_work, order_chaining_and_cancel)
{
	ran = 0;
	record a = {{}, 1}, b = {{}, 2}, c = {{}, 4};
	init_task_work(&a.cb, queue_more);
	init_task_work(&b.cb, note);
	init_task_work(&c.cb, note);
	KEXPECT_EQ(task_work_add(current, &a.cb, false), 0);
	KEXPECT_EQ(task_work_add(current, &b.cb, true), 0);
	task_work_run();
	KEXPECT_EQ(ran, 3);
	KEXPECT_EQ(order[0], 2);
	KEXPECT_EQ(order[1], 1);
	KEXPECT_EQ(order[2], 3);

	// Two records with one function: cancel takes the later one.
	ran = 0;
	KEXPECT_EQ(task_work_add(current, &b.cb, false), 0);
	KEXPECT_EQ(task_work_add(current, &c.cb, false), 0);
	KEXPECT_EQ(task_work_cancel(current, note), &c.cb);
	task_work_run();
	KEXPECT_EQ(ran, 1);
	KEXPECT_EQ(order[0], 2);
	KEXPECT_TRUE(task_work_cancel(current, note) == nullptr);
}

KTEST(task_work, closed_after_the_exit_pass)
{
	exiting e;
	init_completion(&e.done);
	e.result = 0;
	KASSERT_GT(kernel_thread(add_after_exit_fn, &e, SIGCHLD), 0);
	wait_for_completion(&e.done);
	KEXPECT_EQ(e.result, -ESRCH);
}
