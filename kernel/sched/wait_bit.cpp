// Waiting for a bit in any word, or for any variable, through a fixed table
// of shared wait queues chosen by hashing the address.
#include <korva/bitops.h>
#include <korva/init.h>
#include <korva/jiffies.h>
#include <korva/wait.h>
#include "sched.h"

constexpr int WAIT_TABLE_BITS = 8, WAIT_TABLE_SIZE = 1 << WAIT_TABLE_BITS;
static wait_queue_head bit_wait_table[WAIT_TABLE_SIZE];
constexpr u64 GOLDEN_RATIO_64 = 0x61C8864680B583EBull;

static inline unsigned hash_long_bits(unsigned long val) { return static_cast<unsigned>((val * GOLDEN_RATIO_64) >> (64 - WAIT_TABLE_BITS)); }

wait_queue_head *bit_waitqueue(void *word, int bit)
{
	unsigned long val = reinterpret_cast<unsigned long>(word) << 6 | static_cast<unsigned long>(bit);
	return bit_wait_table + hash_long_bits(val);
}

wait_queue_head *__var_waitqueue(void *p) { return bit_wait_table + hash_long_bits(reinterpret_cast<unsigned long>(p)); }

int wake_bit_function(wait_queue_entry *wq_entry, unsigned mode, int sync, void *arg)
{
	auto *key = static_cast<wait_bit_key *>(arg);
	auto *wait_bit = container_of(wq_entry, wait_bit_queue_entry, wq_entry);
	if (wait_bit->key.flags != key->flags || wait_bit->key.bit_nr != key->bit_nr ||
	    test_bit(static_cast<unsigned long>(key->bit_nr), static_cast<unsigned long *>(key->flags)))
		return 0;
	return autoremove_wake_function(wq_entry, mode, sync, key);
}

static int var_wake_function(wait_queue_entry *wq_entry, unsigned mode, int sync, void *arg)
{
	auto *key = static_cast<wait_bit_key *>(arg);
	auto *wbq_entry = container_of(wq_entry, wait_bit_queue_entry, wq_entry);
	if (wbq_entry->key.flags != key->flags || wbq_entry->key.bit_nr != key->bit_nr)
		return 0;
	return autoremove_wake_function(wq_entry, mode, sync, key);
}

int __wait_on_bit(wait_queue_head *wq_head, wait_bit_queue_entry *wbq_entry, wait_bit_action_f *action,
		  unsigned mode)
{
	int ret = 0;
	auto *word = static_cast<unsigned long *>(wbq_entry->key.flags);
	unsigned long bit = static_cast<unsigned long>(wbq_entry->key.bit_nr);
	do {
		prepare_to_wait(wq_head, &wbq_entry->wq_entry, static_cast<int>(mode));
		if (test_bit(bit, word))
			ret = (*action)(&wbq_entry->key, static_cast<int>(mode));
	} while (test_bit(bit, word) && !ret);
	finish_wait(wq_head, &wbq_entry->wq_entry);
	return ret;
}

int __wait_on_bit_lock(wait_queue_head *wq_head, wait_bit_queue_entry *wbq_entry, wait_bit_action_f *action,
		       unsigned mode)
{
	auto *word = static_cast<unsigned long *>(wbq_entry->key.flags);
	unsigned long bit = static_cast<unsigned long>(wbq_entry->key.bit_nr);
	for (;;) {
		int ret = 0;
		bool finished = false;
		prepare_to_wait_exclusive(wq_head, &wbq_entry->wq_entry, static_cast<int>(mode));
		if (test_bit(bit, word)) {
			ret = action(&wbq_entry->key, static_cast<int>(mode));
			if (ret) {
				finish_wait(wq_head, &wbq_entry->wq_entry);
				finished = true;
			}
		}
		if (!test_and_set_bit(bit, word)) {
			if (!finished)
				finish_wait(wq_head, &wbq_entry->wq_entry);
			return 0;
		}
		if (ret)
			return ret;
	}
}

static void init_wait_bit_entry(wait_bit_queue_entry *e, void *word, int bit, wait_queue_func_t fn)
{
	e->key.flags = word;
	e->key.bit_nr = bit;
	e->key.timeout = 0;
	e->wq_entry.flags = 0;
	e->wq_entry.private_ = current;
	e->wq_entry.func = fn;
	INIT_LIST_HEAD(&e->wq_entry.entry);
}

int out_of_line_wait_on_bit(void *word, int bit, wait_bit_action_f *action, unsigned mode)
{
	wait_bit_queue_entry wq_entry;
	init_wait_bit_entry(&wq_entry, word, bit, wake_bit_function);
	return __wait_on_bit(bit_waitqueue(word, bit), &wq_entry, action, mode);
}

int out_of_line_wait_on_bit_timeout(void *word, int bit, wait_bit_action_f *action, unsigned mode,
				    unsigned long timeout)
{
	wait_bit_queue_entry wq_entry;
	init_wait_bit_entry(&wq_entry, word, bit, wake_bit_function);
	wq_entry.key.timeout = jiffies + timeout;
	return __wait_on_bit(bit_waitqueue(word, bit), &wq_entry, action, mode);
}

int out_of_line_wait_on_bit_lock(void *word, int bit, wait_bit_action_f *action, unsigned mode)
{
	wait_bit_queue_entry wq_entry;
	init_wait_bit_entry(&wq_entry, word, bit, wake_bit_function);
	return __wait_on_bit_lock(bit_waitqueue(word, bit), &wq_entry, action, mode);
}

void __wake_up_bit(wait_queue_head *wq_head, void *word, int bit)
{
	wait_bit_key key = {word, bit, 0};
	if (waitqueue_active(wq_head))
		__wake_up(wq_head, TASK_NORMAL, 1, &key);
}

void wake_up_bit(void *word, int bit) { __wake_up_bit(bit_waitqueue(word, bit), word, bit); }
void wake_up_var(void *var) { __wake_up_bit(__var_waitqueue(var), var, -1); }

void init_wait_var_entry(wait_bit_queue_entry *wbq_entry, void *var, int flags)
{
	init_wait_bit_entry(wbq_entry, var, -1, var_wake_function);
	wbq_entry->wq_entry.flags = static_cast<unsigned>(flags);
}

static int bit_wait_end(int mode)
{
	return signal_pending_state(mode, current) ? -4 : 0;
}

int bit_wait(wait_bit_key *, int mode)
{
	schedule();
	return bit_wait_end(mode);
}

int bit_wait_io(wait_bit_key *, int mode)
{
	schedule();
	return bit_wait_end(mode);
}

int bit_wait_timeout(wait_bit_key *word, int mode)
{
	unsigned long now = READ_ONCE(jiffies);
	if (!time_before(now, word->timeout))
		return -11;
	schedule_timeout(static_cast<long>(word->timeout - now));
	return bit_wait_end(mode);
}

int bit_wait_io_timeout(wait_bit_key *word, int mode) { return bit_wait_timeout(word, mode); }

void __init wait_bit_init(void)
{
	for (auto &head : bit_wait_table)
		init_waitqueue_head(&head);
}
