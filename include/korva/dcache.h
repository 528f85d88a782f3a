#pragma once
// Directory entries and open files, as far as the printf conversions %pd and
// %pD walk them.
//
// INTERIM (docs/interim.md): minimal stand-ins until the file-system core
// provides the real dentry, path and file records.
#include <korva/types.h>
#include <korva/user_ptr.h>

struct qstr {
	u32 hash;
	u32 len;
	const char *name;
};

struct dentry {
	dentry *d_parent; // the root is its own parent
	qstr d_name;
};

struct vfsmount;
struct path {
	struct vfsmount *mnt;
	struct dentry *dentry;
};

struct file {
	struct path f_path;
	unsigned int f_flags; // O_* flags given at open
	void *private_data;   // the driver's per-open state
};

// INTERIM (docs/interim.md): the open flags, poll bits and file-operation
// table that character devices need, until the file-system core and the
// user ABI's fcntl header bring the real ones.
constexpr unsigned int O_ACCMODE = 3, O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2;
constexpr unsigned int O_NONBLOCK = 04000;
constexpr int SEEK_SET = 0, SEEK_CUR = 1, SEEK_END = 2, SEEK_DATA = 3;

typedef unsigned int __poll_t;
constexpr __poll_t EPOLLIN = 0x01, EPOLLPRI = 0x02, EPOLLERR = 0x08, EPOLLNVAL = 0x20,
		   EPOLLRDNORM = 0x40;

struct wait_queue_head;
struct poll_table_struct {
	void (*qproc)(struct file *, struct wait_queue_head *, struct poll_table_struct *);
};
inline void poll_wait(struct file *f, struct wait_queue_head *q, struct poll_table_struct *p)
{
	if (p && p->qproc && q)
		p->qproc(f, q, p);
}

struct kiocb {
	struct file *ki_filp;
};
struct inode;
struct iov_iter;
struct file_operations {
	loff_t (*llseek)(struct file *, loff_t, int);
	ssize_t (*read)(struct file *, user_ptr<char>, size_t, loff_t *);
	ssize_t (*write_iter)(struct kiocb *, struct iov_iter *);
	__poll_t (*poll)(struct file *, struct poll_table_struct *);
	int (*open)(struct inode *, struct file *);
	int (*release)(struct inode *, struct file *);
};
