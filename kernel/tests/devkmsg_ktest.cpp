// /dev/kmsg's file operations called directly: records in the extended
// form, one per read, per-file positions, injected messages with their
// priority prefix, the write control and its sysctl.
#include "kmsg_reader.h"
#include <korva/errno.h>
#include <korva/ktest.h>
#include <korva/printk.h>
#include <korva/sysctl.h>
#include <korva/uio.h>

extern unsigned int devkmsg_log;
extern char devkmsg_log_str[];
int devkmsg_sysctl_set_loglvl(ctl_table *table, int write, user_ptr<void> buffer, size_t *lenp,
			      loff_t *ppos);

namespace {
ssize_t kmsg_write(file *f, const char *text, size_t len)
{
	kvec kv = {const_cast<char *>(text), len};
	iov_iter it;
	iov_iter_kvec(&it, ITER_KVEC | WRITE, &kv, 1, len);
	kiocb iocb = {f};
	return kmsg_fops.write_iter(&iocb, &it);
}
ssize_t kmsg_write(file *f, const char *text) { return kmsg_write(f, text, strlen(text)); }

// Saves and restores the write control around a case.
struct devkmsg_mode {
	unsigned int old = devkmsg_log;
	char old_str[10];
	devkmsg_mode(unsigned int mode)
	{
		memcpy(old_str, devkmsg_log_str, sizeof(old_str));
		devkmsg_log = mode;
	}
	~devkmsg_mode()
	{
		devkmsg_log = old;
		memcpy(devkmsg_log_str, old_str, sizeof(old_str));
	}
};
} // namespace

KTEST(devkmsg, reads_one_record_per_call_in_extended_form)
{
	kernel_ds_guard ds;
	kmsg_reader r;
	KASSERT_EQ(r.open(), 0);
	KEXPECT_EQ(r.next(), -EAGAIN); // nothing after the end yet
	KEXPECT_EQ(kmsg_fops.poll(&r.f, nullptr), 0u);

	printk(KERN_INFO "devkmsg-a\ttab\\slash\n");
	KEXPECT_EQ(kmsg_fops.poll(&r.f, nullptr), EPOLLIN | EPOLLRDNORM);
	KASSERT_TRUE(r.find("devkmsg-a"));
	KEXPECT_TRUE(!strncmp(r.rec, "6,", 2));
	const char *body = strchr(r.rec, ';');
	KASSERT_TRUE(body != nullptr);
	KEXPECT_STREQ(body, ";devkmsg-a\\x09tab\\x5cslash\n");
	KEXPECT_TRUE(strstr(r.rec, ",-;") != nullptr);

	// A buffer too small for the record: -EINVAL, and the record is gone.
	printk(KERN_INFO "devkmsg-b long enough not to fit\n");
	printk(KERN_INFO "devkmsg-c\n");
	KEXPECT_EQ(r.next(8), -EINVAL);
	KASSERT_TRUE(r.find("devkmsg-"));
	KEXPECT_TRUE(strstr(r.rec, "devkmsg-c") != nullptr);
	r.close();
}

KTEST(devkmsg, seek_and_missing_state)
{
	kernel_ds_guard ds;
	kmsg_reader r;
	KASSERT_EQ(r.open(), 0);
	KEXPECT_EQ(kmsg_fops.llseek(&r.f, 1, SEEK_SET), -ESPIPE);
	KEXPECT_EQ(kmsg_fops.llseek(&r.f, 0, SEEK_CUR), -EINVAL);
	printk(KERN_INFO "devkmsg-seek\n");
	KEXPECT_EQ(kmsg_fops.llseek(&r.f, 0, SEEK_END), 0);
	KEXPECT_EQ(r.next(), -EAGAIN);
	// From the oldest record the new one is found again.
	KEXPECT_EQ(kmsg_fops.llseek(&r.f, 0, SEEK_SET), 0);
	KEXPECT_TRUE(r.find("devkmsg-seek"));
	KEXPECT_EQ(kmsg_fops.llseek(&r.f, 0, SEEK_DATA), 0);
	KEXPECT_TRUE(r.find("devkmsg-seek"));
	r.close();

	file none{};
	loff_t pos = 0;
	char c;
	KEXPECT_EQ(kmsg_fops.read(&none, user_ptr<char>::from_addr(reinterpret_cast<unsigned long>(&c)), 1, &pos),
		   -EBADF);
	KEXPECT_EQ(kmsg_fops.llseek(&none, 0, SEEK_SET), -EBADF);
	KEXPECT_EQ(kmsg_fops.poll(&none, nullptr), EPOLLERR | EPOLLNVAL);
	KEXPECT_EQ(kmsg_write(&none, "x"), -EINVAL);
}

// Records pushed out of the ring: the reader hears of it once (-EPIPE),
// then goes on with the oldest record.
KTEST(devkmsg, reader_behind_gets_epipe_once)
{
	kernel_ds_guard ds;
	kmsg_reader r;
	KASSERT_EQ(r.open(), 0);
	printk(KERN_INFO "devkmsg-old\n");
	// Debug level stays off the console: only the ring fills, twice over.
	static char filler[901];
	memset(filler, 'f', sizeof(filler) - 1);
	for (unsigned long i = 0; i * 900 < 2ul * log_buf_len_get(); i++)
		printk(KERN_DEBUG "%lu %s\n", i, filler);
	KEXPECT_EQ(r.next(), -EPIPE);
	ssize_t n = r.next();
	KEXPECT_GT(n, 0);
	KEXPECT_TRUE(strstr(r.rec, "devkmsg-old") == nullptr);
	r.close();
}

KTEST(devkmsg, write_takes_the_priority_prefix)
{
	devkmsg_mode on(1);
	static const struct {
		const char *text;
		const char *prio; // the header's first field
		const char *body; // what the record holds after the header
	} cases[] = {
		{"<14>wr-a\n", "14,", ";wr-a\n"},   // facility 1, level 6
		{"<30>wr-b\n", "30,", ";wr-b\n"},   // facility 3, level 6
		{"<6>wr-c\n", "14,", ";wr-c\n"},    // facility 0 becomes 1
		{"wr-d\n", "12,", ";wr-d\n"},       // default level 4, user facility
		{"<13wr-e\n", "12,", ";<13wr-e\n"}, // no '>': logged as it stands
	};
	kernel_ds_guard ds;
	kmsg_reader w, r;
	KASSERT_EQ(w.open(O_WRONLY), 0);
	KASSERT_EQ(r.open(), 0);
	for (auto &c : cases) {
		KEXPECT_EQ(kmsg_write(&w.f, c.text), static_cast<ssize_t>(strlen(c.text)));
		KASSERT_TRUE(r.find(c.body));
		KEXPECT_TRUE(!strncmp(r.rec, c.prio, strlen(c.prio)));
		KEXPECT_STREQ(strchr(r.rec, ';'), c.body);
	}

	char big[993];
	memset(big, 'x', sizeof(big));
	KEXPECT_EQ(kmsg_write(&w.f, big, sizeof(big)), -EINVAL);
	big[sizeof(big) - 2] = '\n';
	KEXPECT_EQ(kmsg_write(&w.f, big, sizeof(big) - 1), 992);
	w.close();
	r.close();
}

KTEST(devkmsg, off_drops_writes_and_refuses_opens)
{
	kernel_ds_guard ds;
	kmsg_reader w, r;
	KASSERT_EQ(w.open(O_WRONLY), 0);
	KASSERT_EQ(r.open(), 0);
	{
		devkmsg_mode off(2);
		KEXPECT_EQ(kmsg_write(&w.f, "wr-dropped\n"), 11);
		kmsg_reader again;
		KEXPECT_EQ(again.open(), -EPERM);
		KEXPECT_EQ(again.open(O_WRONLY), -EPERM);
	}
	KEXPECT_FALSE(r.find("wr-dropped"));
	w.close();
	r.close();
}

// Rate-limited writes: ten pass, the rest are counted and reported when
// the file is released.
KTEST(devkmsg, ratelimit_reports_suppressed_lines_on_release)
{
	devkmsg_mode limited(0);
	kernel_ds_guard ds;
	kmsg_reader w, r;
	KASSERT_EQ(w.open(O_WRONLY), 0);
	KASSERT_EQ(r.open(), 0);
	for (int i = 0; i < 13; i++)
		KEXPECT_EQ(kmsg_write(&w.f, "wr-limited\n"), 11);
	int passed = 0;
	while (r.find("wr-limited"))
		passed++;
	KEXPECT_EQ(passed, 10);
	w.close();
	KEXPECT_TRUE(r.find(": 3 output lines suppressed due to ratelimiting"));
	r.close();
}

KTEST(devkmsg, sysctl_takes_a_keyword_and_its_newline)
{
	devkmsg_mode keep(0);
	strcpy(devkmsg_log_str, "ratelimit");
	ctl_table t = {"printk_devkmsg", devkmsg_log_str, 10, 0644, nullptr, devkmsg_sysctl_set_loglvl,
		       nullptr, nullptr, nullptr};
	kernel_ds_guard ds;
	auto wr = [&](const char *text) {
		size_t len = strlen(text);
		loff_t pos = 0;
		return t.proc_handler(&t, 1, user_ptr<void>::from_addr(reinterpret_cast<unsigned long>(text)),
				      &len, &pos);
	};
	KEXPECT_EQ(wr("on\n"), 0);
	KEXPECT_EQ(devkmsg_log, 1u);
	KEXPECT_STREQ(devkmsg_log_str, "on");
	KEXPECT_EQ(wr("off"), -EINVAL); // no newline: the old setting stays
	KEXPECT_EQ(devkmsg_log, 1u);
	KEXPECT_STREQ(devkmsg_log_str, "on");
	KEXPECT_EQ(wr("bogus\n"), -EINVAL);
	KEXPECT_STREQ(devkmsg_log_str, "on");
	KEXPECT_EQ(wr("ratelimit\n"), 0);
	KEXPECT_EQ(devkmsg_log, 0u);
	// Set from the command line: locked.
	devkmsg_log = 2 | 4;
	KEXPECT_EQ(wr("on\n"), -EINVAL);
	KEXPECT_EQ(devkmsg_log, 6u);
}

// "printk.devkmsg=" on the command line: its value, locked against the
// sysctl. Without the option the default stands.
KTEST(devkmsg_cmdline, setting_from_the_command_line)
{
	if (!(devkmsg_log & 4)) {
		KEXPECT_EQ(devkmsg_log, 0u);
		KEXPECT_STREQ(devkmsg_log_str, "ratelimit");
		return;
	}
	KEXPECT_EQ(devkmsg_log, 2u | 4u);
	KEXPECT_STREQ(devkmsg_log_str, "off");
	kernel_ds_guard ds;
	kmsg_reader r;
	KEXPECT_EQ(r.open(), -EPERM);
	ctl_table t = {"printk_devkmsg", devkmsg_log_str, 10, 0644, nullptr, devkmsg_sysctl_set_loglvl,
		       nullptr, nullptr, nullptr};
	size_t len = 3;
	loff_t pos = 0;
	KEXPECT_EQ(t.proc_handler(&t, 1, user_ptr<void>::from_addr(reinterpret_cast<unsigned long>("on\n")),
				  &len, &pos),
		   -EINVAL);
	KEXPECT_STREQ(devkmsg_log_str, "off");
}
