// syslog(2): reading the log with the "<level>" prefix from one shared
// position, clearing it, and the console level controls.
#include "internal.h"
#include <korva/errno.h>
#include <korva/slab.h>
#include <korva/uaccess.h>
#include <korva/user_ptr.h>

enum {
	SYSLOG_ACTION_CLOSE,
	SYSLOG_ACTION_OPEN,
	SYSLOG_ACTION_READ,
	SYSLOG_ACTION_READ_ALL,
	SYSLOG_ACTION_READ_CLEAR,
	SYSLOG_ACTION_CLEAR,
	SYSLOG_ACTION_CONSOLE_OFF,
	SYSLOG_ACTION_CONSOLE_ON,
	SYSLOG_ACTION_CONSOLE_LEVEL,
	SYSLOG_ACTION_SIZE_UNREAD,
	SYSLOG_ACTION_SIZE_BUFFER,
};
constexpr int SYSLOG_FROM_READER = 0, SYSLOG_FROM_PROC = 1;

int dmesg_restrict;
static int saved_console_loglevel = -1;

#ifdef KORVA_HOST
// Host programs are one privileged caller.
static bool syslog_capable_interim(void) { return true; }
static bool sys_admin_capable_interim(void) { return true; }
static const char *caller_comm(void) { return "host"; }
static int caller_pid(void) { return 0; }
#else
#include <korva/cred.h>
#include <korva/sched.h>
// INTERIM (docs/interim.md): no security module is asked.
static bool syslog_capable_interim(void) { return capable(CAP_SYSLOG); }
static bool sys_admin_capable_interim(void) { return capable(CAP_SYS_ADMIN); }
static const char *caller_comm(void) { return current->comm; }
static int caller_pid(void) { return current->pid; }
#endif

int check_syslog_permissions(int type, int source)
{
	if (source == SYSLOG_FROM_PROC && type != SYSLOG_ACTION_OPEN)
		return 0;
	bool restricted = dmesg_restrict ||
			  (type != SYSLOG_ACTION_READ_ALL && type != SYSLOG_ACTION_SIZE_BUFFER);
	if (restricted && !syslog_capable_interim()) {
		if (!sys_admin_capable_interim())
			return -EPERM;
		// The old capability still works, with a nudge towards the new one.
		static bool warned;
		if (!warned) {
			warned = true;
			pr_warn("%s (%d): Attempt to access syslog with CAP_SYS_ADMIN but no CAP_SYSLOG (deprecated).\n",
				caller_comm(), caller_pid());
		}
	}
	return 0;
}

static void syslog_fix_position(void)
{
	if (syslog_seq < log_first_seq) {
		syslog_seq = log_first_seq;
		syslog_idx = log_first_idx;
		syslog_partial = 0;
	}
}

static int syslog_print(user_ptr<char> buf, int size)
{
	char *text = static_cast<char *>(kmalloc(LOG_LINE_MAX + PREFIX_MAX, GFP_KERNEL));
	if (!text)
		return -ENOMEM;
	int len = 0;
	while (size > 0) {
		size_t n, skip;
		{
			logbuf_guard g;
			syslog_fix_position();
			if (syslog_seq == log_next_seq)
				break;
			const printk_log *msg = log_from_idx(syslog_idx);
			n = msg_print_text(msg, true, text, LOG_LINE_MAX + PREFIX_MAX);
			if (n - syslog_partial <= static_cast<size_t>(size)) {
				// The rest of the record fits: consume it.
				n -= syslog_partial;
				syslog_idx = log_next(syslog_idx);
				syslog_seq++;
				skip = syslog_partial;
				syslog_partial = 0;
			} else if (!len) {
				// Part of the record; the next read continues in it.
				n = size;
				skip = syslog_partial;
				syslog_partial += n;
			} else {
				n = 0;
				skip = 0;
			}
		}
		if (!n)
			break;
		if (copy_to_user(buf, text + skip, n)) {
			if (!len)
				len = -EFAULT;
			break;
		}
		len += static_cast<int>(n);
		size -= static_cast<int>(n);
		buf = buf + static_cast<long>(n);
	}
	kfree(text);
	return len;
}

static int syslog_print_all(user_ptr<char> buf, int size, bool clear)
{
	char *text = static_cast<char *>(kmalloc(LOG_LINE_MAX + PREFIX_MAX, GFP_KERNEL));
	if (!text)
		return -ENOMEM;
	int len = 0;
	unsigned long flags;
	logbuf_lock_irqsave(flags);

	// Only the newest records that fit, oldest first.
	u64 seq = clear_seq;
	u32 idx = clear_idx;
	while (seq < log_next_seq) {
		len += static_cast<int>(msg_print_text(log_from_idx(idx), true, nullptr, 0));
		idx = log_next(idx);
		seq++;
	}
	seq = clear_seq;
	idx = clear_idx;
	while (len > size && seq < log_next_seq) {
		len -= static_cast<int>(msg_print_text(log_from_idx(idx), true, nullptr, 0));
		idx = log_next(idx);
		seq++;
	}

	u64 next_seq = log_next_seq;
	len = 0;
	while (len >= 0 && seq < next_seq) {
		int textlen = static_cast<int>(
			msg_print_text(log_from_idx(idx), true, text, LOG_LINE_MAX + PREFIX_MAX));
		idx = log_next(idx);
		seq++;

		logbuf_unlock_irqrestore(flags);
		if (copy_to_user(buf + static_cast<long>(len), text, textlen))
			len = -EFAULT;
		else
			len += textlen;
		logbuf_lock_irqsave(flags);

		if (seq < log_first_seq) {
			// The oldest ones were overwritten meanwhile.
			seq = log_first_seq;
			idx = log_first_idx;
		}
	}
	if (clear) {
		clear_seq = log_next_seq;
		clear_idx = log_next_idx;
	}
	logbuf_unlock_irqrestore(flags);
	kfree(text);
	return len;
}

static bool user_range_bad(user_ptr<char> buf, int len)
{
	unsigned long a = buf.addr();
	return a + static_cast<unsigned long>(len) < a || !access_ok(buf, len);
}

int do_syslog(int type, user_ptr<char> buf, int len, int source)
{
	int error = check_syslog_permissions(type, source);
	if (error)
		return error;

	switch (type) {
	case SYSLOG_ACTION_CLOSE:
	case SYSLOG_ACTION_OPEN:
		return 0;
	case SYSLOG_ACTION_READ:
		if (!buf || len < 0)
			return -EINVAL;
		if (!len)
			return 0;
		if (user_range_bad(buf, len))
			return -EFAULT;
		error = wait_event_interruptible(log_wait, READ_ONCE(syslog_seq) != READ_ONCE(log_next_seq));
		if (error)
			return error;
		return syslog_print(buf, len);
	case SYSLOG_ACTION_READ_CLEAR:
	case SYSLOG_ACTION_READ_ALL:
		if (!buf || len < 0)
			return -EINVAL;
		if (!len)
			return 0;
		if (user_range_bad(buf, len))
			return -EFAULT;
		return syslog_print_all(buf, len, type == SYSLOG_ACTION_READ_CLEAR);
	case SYSLOG_ACTION_CLEAR: {
		logbuf_guard g;
		clear_seq = log_next_seq;
		clear_idx = log_next_idx;
		return 0;
	}
	case SYSLOG_ACTION_CONSOLE_OFF:
		if (saved_console_loglevel == -1)
			saved_console_loglevel = console_loglevel;
		console_loglevel = minimum_console_loglevel;
		return 0;
	case SYSLOG_ACTION_CONSOLE_ON:
		if (saved_console_loglevel != -1) {
			console_loglevel = saved_console_loglevel;
			saved_console_loglevel = -1;
		}
		return 0;
	case SYSLOG_ACTION_CONSOLE_LEVEL:
		if (len < 1 || len > 8)
			return -EINVAL;
		if (len < minimum_console_loglevel)
			len = minimum_console_loglevel;
		console_loglevel = len;
		saved_console_loglevel = -1;
		return 0;
	case SYSLOG_ACTION_SIZE_UNREAD: {
		logbuf_guard g;
		syslog_fix_position();
		if (source == SYSLOG_FROM_PROC)
			return static_cast<int>(log_next_seq - syslog_seq);
		u64 seq = syslog_seq;
		u32 idx = syslog_idx;
		int n = 0;
		while (seq < log_next_seq) {
			n += static_cast<int>(msg_print_text(log_from_idx(idx), true, nullptr, 0));
			idx = log_next(idx);
			seq++;
		}
		return n - static_cast<int>(syslog_partial);
	}
	case SYSLOG_ACTION_SIZE_BUFFER:
		return static_cast<int>(log_buf_len);
	default:
		return -EINVAL;
	}
}

#include <asm/ptrace.h>

extern "C" long __x64_sys_syslog(const pt_regs *regs)
{
	return do_syslog(static_cast<int>(regs->di), user_ptr<char>::from_addr(regs->si),
			 static_cast<int>(regs->dx), SYSLOG_FROM_READER);
}
