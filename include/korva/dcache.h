#pragma once
// Directory entries and open files, as far as the printf conversions %pd and
// %pD walk them.
//
// INTERIM (docs/interim.md): minimal stand-ins until the file-system core
// provides the real dentry, path and file records.
#include <korva/types.h>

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
};
