// /dev/kmsg: every open file reads the log from its own position, one
// record per read in the extended form, and writes inject messages with an
// optional "<prio>" prefix. "printk.devkmsg" decides whether such writes are
// taken, rate-limited or dropped.
#include "internal.h"
#include <korva/dcache.h>
#include <korva/errno.h>
#include <korva/init.h>
#include <korva/kstrtox.h>
#include <korva/mutex.h>
#include <korva/ratelimit.h>
#include <korva/sched.h>
#include <korva/slab.h>
#include <korva/string.h>
#include <korva/sysctl.h>
#include <korva/uio.h>
#include <korva/wait.h>

constexpr unsigned DEVKMSG_LOG_MASK_ON = 1u << 0;
constexpr unsigned DEVKMSG_LOG_MASK_OFF = 1u << 1;
constexpr unsigned DEVKMSG_LOG_MASK_LOCK = 1u << 2;

unsigned int devkmsg_log;
constexpr size_t DEVKMSG_STR_MAX_SIZE = 10;
char devkmsg_log_str[DEVKMSG_STR_MAX_SIZE] = "ratelimit";

int check_syslog_permissions(int type, int source);
constexpr int SYSLOG_ACTION_READ_ALL = 3, SYSLOG_FROM_READER = 0;

struct devkmsg_user {
	u64 seq;
	u32 idx;
	ratelimit_state rs;
	mutex lock;
	char buf[CONSOLE_EXT_LOG_MAX];
};

// Returns the keyword's length, or -EINVAL; sets devkmsg_log's mode bits.
static int __control_devkmsg(const char *str)
{
	if (!str)
		return -EINVAL;
	if (!strncmp(str, "on", 2)) {
		devkmsg_log = DEVKMSG_LOG_MASK_ON;
		return 2;
	}
	if (!strncmp(str, "off", 3)) {
		devkmsg_log = DEVKMSG_LOG_MASK_OFF;
		return 3;
	}
	if (!strncmp(str, "ratelimit", 9)) {
		devkmsg_log = 0;
		return 9;
	}
	return -EINVAL;
}

static int __init control_devkmsg(char *str)
{
	if (__control_devkmsg(str) < 0)
		return 1;
	// Keep the text form in step with the value the command line chose.
	if (devkmsg_log == DEVKMSG_LOG_MASK_ON)
		strcpy(devkmsg_log_str, "on");
	else if (devkmsg_log == DEVKMSG_LOG_MASK_OFF)
		strcpy(devkmsg_log_str, "off");
	// Set from the command line: the sysctl may no longer change it.
	devkmsg_log |= DEVKMSG_LOG_MASK_LOCK;
	return 1;
}
__setup("printk.devkmsg=", control_devkmsg);

int devkmsg_sysctl_set_loglvl(ctl_table *table, int write, user_ptr<void> buffer, size_t *lenp,
			      loff_t *ppos)
{
	char old_str[DEVKMSG_STR_MAX_SIZE];
	unsigned int old = 0;
	if (write) {
		if (devkmsg_log & DEVKMSG_LOG_MASK_LOCK)
			return -EINVAL;
		old = devkmsg_log;
		strncpy(old_str, devkmsg_log_str, DEVKMSG_STR_MAX_SIZE);
	}
	int err = proc_dostring(table, write, buffer, lenp, ppos);
	if (err)
		return err;
	if (write) {
		err = __control_devkmsg(devkmsg_log_str);
		// The keyword and exactly one more byte (its newline) were written.
		if (err < 0 || static_cast<size_t>(err + 1) != *lenp) {
			devkmsg_log = old;
			strncpy(devkmsg_log_str, old_str, DEVKMSG_STR_MAX_SIZE);
			return -EINVAL;
		}
	}
	return 0;
}

ssize_t devkmsg_write(kiocb *iocb, iov_iter *from)
{
	devkmsg_user *user = static_cast<devkmsg_user *>(iocb->ki_filp->private_data);
	size_t len = iov_iter_count(from);
	ssize_t ret = static_cast<ssize_t>(len);

	if (!user || len > LOG_LINE_MAX)
		return -EINVAL;
	// Dropped writes still report success: the writer is not at fault.
	if (devkmsg_log & DEVKMSG_LOG_MASK_OFF)
		return ret;
	if (!(devkmsg_log & DEVKMSG_LOG_MASK_ON)) {
		if (!___ratelimit(&user->rs, current->comm))
			return ret;
	}

	char *buf = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	buf[len] = '\0';
	if (!copy_from_iter_full(buf, len, from)) {
		kfree(buf);
		return -EFAULT;
	}

	int level = default_message_loglevel;
	int facility = 1; // user
	char *line = buf;
	if (line[0] == '<') {
		char *endp = nullptr;
		unsigned long u = simple_strtoul(line + 1, &endp, 10);
		if (endp && endp[0] == '>') {
			level = static_cast<int>(u & 7);
			if ((u >> 3) & 0xff)
				facility = static_cast<int>((u >> 3) & 0xff);
			endp++;
			line = endp;
		}
	}
	printk_emit(facility, level, nullptr, 0, "%s", line);
	kfree(buf);
	return ret;
}

ssize_t devkmsg_read(file *file, user_ptr<char> buf, size_t count, loff_t *)
{
	devkmsg_user *user = static_cast<devkmsg_user *>(file->private_data);
	if (!user)
		return -EBADF;
	ssize_t ret = mutex_lock_interruptible(&user->lock);
	if (ret)
		return ret;

	size_t len;
	{
		unsigned long flags;
		logbuf_lock_irqsave(flags);
		while (user->seq == log_next_seq) {
			if (file->f_flags & O_NONBLOCK) {
				ret = -EAGAIN;
				logbuf_unlock_irqrestore(flags);
				goto out;
			}
			logbuf_unlock_irqrestore(flags);
			ret = wait_event_interruptible(log_wait, READ_ONCE(user->seq) != READ_ONCE(log_next_seq));
			if (ret)
				goto out;
			logbuf_lock_irqsave(flags);
		}
		if (user->seq < log_first_seq) {
			// Our record was overwritten: say so once, then go on
			// with the oldest.
			user->idx = log_first_idx;
			user->seq = log_first_seq;
			ret = -EPIPE;
			logbuf_unlock_irqrestore(flags);
			goto out;
		}
		const printk_log *msg = log_from_idx(user->idx);
		len = msg_print_ext_header(user->buf, sizeof(user->buf), msg, user->seq);
		len += msg_print_ext_body(user->buf + len, sizeof(user->buf) - len, log_dict(msg),
					  msg->dict_len, log_text(msg), msg->text_len);
		user->idx = log_next(user->idx);
		user->seq++;
		logbuf_unlock_irqrestore(flags);
	}

	if (len > count) {
		ret = -EINVAL;
		goto out;
	}
	if (copy_to_user(buf, user->buf, len)) {
		ret = -EFAULT;
		goto out;
	}
	ret = static_cast<ssize_t>(len);
out:
	mutex_unlock(&user->lock);
	return ret;
}

loff_t devkmsg_llseek(file *file, loff_t offset, int whence)
{
	devkmsg_user *user = static_cast<devkmsg_user *>(file->private_data);
	if (!user)
		return -EBADF;
	if (offset)
		return -ESPIPE;

	logbuf_guard g;
	switch (whence) {
	case SEEK_SET:
		user->idx = log_first_idx;
		user->seq = log_first_seq;
		return 0;
	case SEEK_DATA:
		// Where reading all records (syslog action 3) would start.
		user->idx = clear_idx;
		user->seq = clear_seq;
		return 0;
	case SEEK_END:
		user->idx = log_next_idx;
		user->seq = log_next_seq;
		return 0;
	default:
		return -EINVAL;
	}
}

__poll_t devkmsg_poll(file *file, poll_table_struct *wait)
{
	devkmsg_user *user = static_cast<devkmsg_user *>(file->private_data);
	if (!user)
		return EPOLLERR | EPOLLNVAL;

	poll_wait(file, &log_wait, wait);
	logbuf_guard g;
	__poll_t ret = 0;
	if (user->seq < log_next_seq) {
		if (user->seq < log_first_seq)
			ret = EPOLLIN | EPOLLRDNORM | EPOLLERR | EPOLLPRI;
		else
			ret = EPOLLIN | EPOLLRDNORM;
	}
	return ret;
}

int devkmsg_open(inode *, file *file)
{
	if (devkmsg_log & DEVKMSG_LOG_MASK_OFF)
		return -EPERM;
	// A writer needs no read permission.
	if ((file->f_flags & O_ACCMODE) != O_WRONLY) {
		int err = check_syslog_permissions(SYSLOG_ACTION_READ_ALL, SYSLOG_FROM_READER);
		if (err)
			return err;
	}

	auto *user = static_cast<devkmsg_user *>(kmalloc(sizeof(devkmsg_user), GFP_KERNEL));
	if (!user)
		return -ENOMEM;
	ratelimit_state_init(&user->rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
	user->rs.flags |= RATELIMIT_MSG_ON_RELEASE;
	mutex_init(&user->lock);
	{
		logbuf_guard g;
		user->idx = log_first_idx;
		user->seq = log_first_seq;
	}
	file->private_data = user;
	return 0;
}

int devkmsg_release(inode *, file *file)
{
	devkmsg_user *user = static_cast<devkmsg_user *>(file->private_data);
	if (!user)
		return 0;
	if (user->rs.missed)
		pr_warn("%s: %d output lines suppressed due to ratelimiting\n", current->comm,
			user->rs.missed);
	mutex_destroy(&user->lock);
	kfree(user);
	file->private_data = nullptr;
	return 0;
}

// INTERIM (docs/interim.md): the character-device node "kmsg" that opens
// through this table comes with the memory devices.
extern const file_operations kmsg_fops;
const file_operations kmsg_fops = {
	devkmsg_llseek, devkmsg_read, devkmsg_write, devkmsg_poll, devkmsg_open, devkmsg_release,
};
