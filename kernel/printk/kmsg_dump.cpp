// Message dumpers and the lock-only iterators they read the log with; they
// never sleep, so they work while the system is going down.
#include "internal.h"
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/kmsg_dump.h>
#include <korva/rculist.h>
#include <korva/rcupdate.h>
#include <korva/string.h>

static LIST_HEAD(dump_list);
static DEFINE_SPINLOCK(dump_list_lock);
bool always_kmsg_dump;

int kmsg_dump_register(kmsg_dumper *dumper)
{
	if (!dumper->dump)
		return -EINVAL;
	unsigned long flags;
	int err = -EBUSY;
	spin_lock_irqsave(&dump_list_lock, flags);
	if (!dumper->registered) {
		dumper->registered = true;
		list_add_tail_rcu(&dumper->list, &dump_list);
		err = 0;
	}
	spin_unlock_irqrestore(&dump_list_lock, flags);
	return err;
}

int kmsg_dump_unregister(kmsg_dumper *dumper)
{
	unsigned long flags;
	int err = -EINVAL;
	spin_lock_irqsave(&dump_list_lock, flags);
	if (dumper->registered) {
		dumper->registered = false;
		list_del_rcu(&dumper->list);
		err = 0;
	}
	spin_unlock_irqrestore(&dump_list_lock, flags);
	synchronize_rcu();
	return err;
}

void kmsg_dump(kmsg_dump_reason reason)
{
	if (reason > KMSG_DUMP_OOPS && !always_kmsg_dump)
		return;

	rcu_read_lock();
	kmsg_dumper *dumper;
	list_for_each_entry_rcu(dumper, &dump_list, &kmsg_dumper::list) {
		if (dumper->max_reason && reason > dumper->max_reason)
			continue;
		dumper->active = true;
		{
			logbuf_guard g;
			dumper->cur_seq = clear_seq;
			dumper->cur_idx = clear_idx;
			dumper->next_seq = log_next_seq;
			dumper->next_idx = log_next_idx;
		}
		dumper->dump(dumper, reason);
		dumper->active = false;
	}
	rcu_read_unlock();
}

bool kmsg_dump_get_line_nolock(kmsg_dumper *dumper, bool syslog, char *line, size_t size,
			       size_t *len)
{
	size_t l = 0;
	bool ret = false;

	if (!dumper->active)
		goto out;
	if (dumper->cur_seq < log_first_seq) {
		dumper->cur_seq = log_first_seq;
		dumper->cur_idx = log_first_idx;
	}
	// The live end of the log, not the end seen when the dump began.
	if (dumper->cur_seq >= log_next_seq)
		goto out;

	l = msg_print_text(log_from_idx(dumper->cur_idx), syslog, line, size);
	dumper->cur_idx = log_next(dumper->cur_idx);
	dumper->cur_seq++;
	ret = true;
out:
	if (len)
		*len = l;
	return ret;
}

bool kmsg_dump_get_line(kmsg_dumper *dumper, bool syslog, char *line, size_t size, size_t *len)
{
	logbuf_guard g;
	return kmsg_dump_get_line_nolock(dumper, syslog, line, size, len);
}

// Fills buf with the newest records that fit, oldest first; repeated calls
// walk from the newest towards the oldest.
bool kmsg_dump_get_buffer(kmsg_dumper *dumper, bool syslog, char *buf, size_t size, size_t *len)
{
	size_t l = 0;
	bool ret = false;
	logbuf_guard g;

	if (!dumper->active)
		goto out;
	if (dumper->cur_seq < log_first_seq) {
		dumper->cur_seq = log_first_seq;
		dumper->cur_idx = log_first_idx;
	}
	if (dumper->cur_seq >= dumper->next_seq)
		goto out;

	{
		u64 seq = dumper->cur_seq;
		u32 idx = dumper->cur_idx;
		while (seq < dumper->next_seq) {
			l += msg_print_text(log_from_idx(idx), true, nullptr, 0);
			idx = log_next(idx);
			seq++;
		}

		seq = dumper->cur_seq;
		idx = dumper->cur_idx;
		while (l >= size && seq < dumper->next_seq) {
			l -= msg_print_text(log_from_idx(idx), true, nullptr, 0);
			idx = log_next(idx);
			seq++;
		}

		// Not even the newest record fits: no progress can be made.
		if (seq >= dumper->next_seq) {
			l = 0;
			goto out;
		}

		u64 next_seq = seq;
		u32 next_idx = idx;
		l = 0;
		while (seq < dumper->next_seq) {
			l += msg_print_text(log_from_idx(idx), syslog, buf + l, size - l);
			idx = log_next(idx);
			seq++;
		}
		dumper->next_seq = next_seq;
		dumper->next_idx = next_idx;
		ret = true;
	}
out:
	if (len)
		*len = l;
	return ret;
}

void kmsg_dump_rewind_nolock(kmsg_dumper *dumper)
{
	dumper->cur_seq = clear_seq;
	dumper->cur_idx = clear_idx;
	dumper->next_seq = log_next_seq;
	dumper->next_idx = log_next_idx;
}

void kmsg_dump_rewind(kmsg_dumper *dumper)
{
	logbuf_guard g;
	kmsg_dump_rewind_nolock(dumper);
}
