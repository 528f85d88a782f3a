#pragma once
// Tests read what the kernel logged through /dev/kmsg's operations: a
// reader opened at the end of the log sees only what follows.
#include <asm/uaccess.h>
#include <korva/dcache.h>
#include <korva/string.h>
#include <korva/user_ptr.h>

extern const file_operations kmsg_fops;

namespace {
// Kernel buffers stand in for user ones while it lives.
struct [[nodiscard]] kernel_ds_guard {
	mm_segment_t old = get_fs();
	kernel_ds_guard() { set_fs(KERNEL_DS); }
	~kernel_ds_guard() { set_fs(old); }
};

struct kmsg_reader {
	file f{};
	char rec[1024];

	// Opens non-blocking, positioned after the newest record. The caller
	// holds a kernel_ds_guard.
	int open(unsigned int flags = O_RDONLY | O_NONBLOCK)
	{
		f.f_flags = flags;
		int err = kmsg_fops.open(nullptr, &f);
		if (!err)
			kmsg_fops.llseek(&f, 0, SEEK_END);
		return err;
	}
	void close()
	{
		if (f.private_data)
			kmsg_fops.release(nullptr, &f);
	}
	// The next record into rec (NUL-terminated); the read's result.
	ssize_t next(size_t count = sizeof(rec) - 1)
	{
		loff_t pos = 0;
		ssize_t n = kmsg_fops.read(&f, user_ptr<char>::from_addr(reinterpret_cast<unsigned long>(rec)),
					   count, &pos);
		rec[n > 0 ? n : 0] = '\0';
		return n;
	}
	// Reads records until one contains text; false when the log runs out.
	bool find(const char *text)
	{
		for (;;) {
			ssize_t n = next();
			if (n == -EPIPE)
				continue;
			if (n <= 0)
				return false;
			if (strstr(rec, text))
				return true;
		}
	}
};
} // namespace
